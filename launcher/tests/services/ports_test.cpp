/*
 * Checks how listening ports are found and how a start settles on its ports. Some tests feed
 * kernel table text to the parser; others hold real sockets or run a real child process, so the
 * answers come from the running system. The port checks share one pattern: build a Studio, change
 * its settings or occupy a port, then call check and read the endpoints or the error. In these
 * setups Ollama sits at st.base, ComfyUI at base + 2 and Open WebUI at base + 4.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "services/ports.hpp"
#include "support/studio.hpp"

using namespace tavro;
using namespace fakes;

namespace {

// A socket of this test process bound to 127.0.0.1:port, listening or only bound.
struct Bound {
  int fd;
  Bound(int port, bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    // A listening socket takes the port on every address, one that is only bound takes it on
    // loopback alone.
    a.sin_addr.s_addr = htonl(listening ? INADDR_ANY : INADDR_LOOPBACK);
    // A bound socket that never listens has no listening row in the kernel table, yet it still
    // keeps others from binding the port. Tests must look at ok first, since the port may already
    // be taken.
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && (!listening || ::listen(fd, 4) == 0);
  }
  ~Bound() { ::close(fd); }
  bool ok = false;
};

// Swaps in a new config made from the current one plus the given values. It has to come before
// check, which reads the config at the moment of the call.
void setPorts(Studio& st, const EnvMap& m) {
  st.app->setConfig(std::make_shared<const Config>(st.app->config()->with(m)));
}

Result<Endpoints> check(Studio& st) { return checkPorts(st.app->p, *st.app->config(), st.app->selfPid, st.app->log); }

}  // namespace

TEST(Listeners, ParsesOnlyListeningRowsOfTheKernelTable) {
  std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:2AF8 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4242 1 0 100 0 0 10 0\n"
      "   1: 0100007F:2AF8 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 777 1 0 20 4 30 10 -1\n"
      "   2: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 99 1 0 100 0 0 10 0\n";
  // Each pair is port and inode, with the port in hex: 2AF8 is 11000 and 1F90 is 8080. State 0A
  // means listening; row 1 is an established connection (01) on the same port 11000 and must not
  // add inode 777.
  auto rows = platform::parseListenRows(table);
  EXPECT_EQ(rows, (std::vector<std::pair<int, unsigned long>>{{11000, 4242}, {8080, 99}}));
  std::string v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when "
      "retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:2E8C 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 "
      "00000000     0        0 5 1 0 100 0 0 10 0\n";
  // IPv6 rows have longer addresses, so the port has to be found by its colon and not by a fixed
  // column: 2E8C is 11916.
  EXPECT_EQ(platform::parseListenRows(v6), (std::vector<std::pair<int, unsigned long>>{{11916, 5}}));
}

TEST(Listeners, SeesOurOwnListenerWithOurProcess) {
  int port = freePorts(1);
  Bound b(port, true);
  ASSERT_TRUE(b.ok);
  auto t = platform::tcpListeners();
  ASSERT_TRUE(t.count(port));
  EXPECT_EQ(t[port], ::getpid());
  EXPECT_FALSE(platform::canListen("127.0.0.1", port));
  EXPECT_FALSE(portFree(port, "127.0.0.1", t));
  EXPECT_EQ(processPath(::getpid()), platform::processExe(::getpid()));
  // A process whose program path cannot be read is shown by its number instead.
  EXPECT_EQ(processPath(999999999), "PID 999999999");
}

TEST(CheckPorts, ShippedPortsFreeMoveNothing) {
  Studio st(false);
  auto at = check(st);
  ASSERT_TRUE(at.ok()) << at.err.message();
  EXPECT_TRUE(at.value.moved().empty());
  EXPECT_EQ(at.value.comfyui.url("/x"), "http://127.0.0.1:" + std::to_string(st.base + 2) + "/x");
  EXPECT_EQ(st.launcherLog().find("порт "), std::string::npos);
}

struct BadPort {
  std::string value;
};
// A value that is no port ends the check with an error naming the setting and the value; no other
// port is picked in its place.
class CheckPortsBad : public ::testing::TestWithParam<BadPort> {};
TEST_P(CheckPortsBad, RefusesAValueThatIsNoPort) {
  Studio st(false);
  setPorts(st, {{"OLLAMA_PORT", GetParam().value}});
  Error e = check(st).err;
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "OLLAMA_PORT: неверный порт " + quote(GetParam().value) + " в settings.env");
}
// 0 and 70000 fall outside 1 to 65535, "80 80" begins with a good number but must be read whole,
// and the last value does not fit 64 bits.
INSTANTIATE_TEST_SUITE_P(Values, CheckPortsBad,
                         ::testing::Values(BadPort{"0"}, BadPort{"70000"}, BadPort{"abc"}, BadPort{""}, BadPort{"80 80"},
                                           BadPort{"-8080"}, BadPort{"99999999999999999999"}));

TEST(CheckPorts, LeadingZerosAndASignReadAsTheNumber) {
  Studio st(false);
  // The digits are decimal in spite of the leading zeros, and a port counts as moved by its
  // number, not by how it is spelled.
  setPorts(st, {{"OLLAMA_PORT", "0000" + std::to_string(st.base)}, {"COMFYUI_PORT", "+" + std::to_string(st.base + 2)}});
  auto at = check(st);
  ASSERT_TRUE(at.ok()) << at.err.message();
  EXPECT_TRUE(at.value.moved().empty()) << "the same ports, nothing moved";
  EXPECT_EQ(at.value.ollama.port, st.base);
  EXPECT_EQ(at.value.comfyui.port, st.base + 2);
}

TEST(CheckPorts, TheSamePortTwiceMovesTheSecondAsUnavailable) {
  Studio st(false);
  std::string p = std::to_string(st.base);
  // Ollama keeps the port and ComfyUI gets the next free one, base + 1. Nobody listens on the
  // shared port yet, so the log has no process to name and calls it reserved or unavailable.
  setPorts(st, {{"OLLAMA_PORT", p}, {"COMFYUI_PORT", p}});
  auto at = check(st);
  ASSERT_TRUE(at.ok()) << at.err.message();
  EXPECT_EQ(at.value.ollama.port, st.base);
  EXPECT_FALSE(at.value.ollama.moved);
  EXPECT_EQ(at.value.comfyui.port, st.base + 1);
  EXPECT_TRUE(at.value.comfyui.moved);
  EXPECT_NE(st.launcherLog().find("для ComfyUI зарезервирован системой или недоступен — беру " + std::to_string(st.base + 1)),
            std::string::npos);
}

TEST(CheckPorts, ABoundPortThatNobodyListensOnCountsAsUnavailable) {
  Studio st(false);
  Bound b(st.base + 4, false);
  ASSERT_TRUE(b.ok);
  auto at = check(st);
  ASSERT_TRUE(at.ok()) << at.err.message();
  // The map goes from setting name to new port as text and holds only what moved: base + 4 is
  // bound, so Open WebUI gets base + 5.
  EXPECT_EQ(at.value.moved(), (std::map<std::string, std::string>{{"OPENWEBUI_PORT", std::to_string(st.base + 5)}}));
}

TEST(CheckPorts, NoFreePortNearbyStopsTheStart) {
  Studio st(false);
  // 65535 is the highest port, so there is no higher one to move to. The socket listens, which
  // lets the message name its owner, this test process.
  Bound b(65535, true);
  if (!b.ok) GTEST_SKIP() << "port 65535 is in use here";
  setPorts(st, {{"OPENWEBUI_PORT", "65535"}});
  Error e = check(st).err;
  ASSERT_TRUE(e);
  std::string self = fs::path(platform::processExe(::getpid())).filename().string();
  EXPECT_EQ(e.message(), format("порт 65535 для Open WebUI занят: %s (PID %d), и рядом нет свободного: укажите другой в "
                                "«Настройки → Сеть и доступ»",
                                self, ::getpid()));
}

TEST(CheckPorts, StudioServiceNeedsTheLauncherBesideItsRuntime) {
  testutil::TempDir d;
  fs::path exe = d / "inst/runtime/ollama/bin/ollama";
  testutil::put(exe, "");
  EXPECT_FALSE(isStudioService(exe.string()));
  // The same path turns into a studio service once the launcher file stands in the folder above
  // runtime. Below, a path outside runtime fails even with the launcher there.
  testutil::put(d / "inst" / platformNames().launcher, "");
  EXPECT_TRUE(isStudioService(exe.string()));
  EXPECT_FALSE(isStudioService((d / "inst/bin/ollama").string()));
  EXPECT_FALSE(isStudioService("PID 12"));
}

TEST(CheckPorts, EnglishMessages) {
  Studio st(false);
  setLang("en");
  setPorts(st, {{"COMFYUI_PORT", "x"}});
  EXPECT_EQ(check(st).err.message(), "COMFYUI_PORT: invalid port \"x\" in settings.env");
  // The language is shared by the whole process, and other tests here compare Russian messages.
  setLang("ru");
}

// The kernel names a program by its resolved path: a root given through a link still finds
// this installation's services left running.
TEST(CheckPorts, ServicesOfARootGivenThroughALinkAreFound) {
  testutil::TempDir d;
  fs::path real = d / "real", exe = real / "runtime/ollama/bin/python";
  fs::create_directories(exe.parent_path());
  // A copy of sleep gives a real process whose program lies inside the root under test.
  fs::copy_file("/bin/sleep", exe);
  fs::create_directory_symlink(real, d / "link");
  auto c = platform::spawnChild({exe.string(), {"30"}, {"PATH=/usr/bin:/bin"}, d.path.string(), -1, ""});
  ASSERT_TRUE(c.ok()) << c.err.message();
  std::string shown = fs::canonical(exe).string();
  // Until the child has started its new program, the kernel still shows the test's own path for
  // it.
  ASSERT_TRUE(testutil::waitFor([&] { return platform::processExe(c.value->pid()) == shown; }));
  EXPECT_EQ(studioProcesses(newPaths(d / "link"), ::getpid()),
            (std::vector<std::string>{format("%s (PID %d)", shown, c.value->pid())}));
  EXPECT_EQ(studioProcesses(newPaths(real), ::getpid()).size(), 1u);
  // The child is stopped and reaped before the temporary folder holding its program goes away.
  c.value->killTree();
  c.value->wait();
}
