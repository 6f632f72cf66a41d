#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <thread>

#include "panel/server.hpp"
#include "services/cmdlines.hpp"
#include "services/service.hpp"
#include "start/start.hpp"
#include "support/ports.hpp"
#include "support/studio.hpp"
#include "tavro/platform/local_socket.hpp"
#include "tavro/platform/spawner.hpp"

using namespace tavro;
using namespace fakes;

namespace {

std::shared_ptr<Service> service(Studio& st, size_t i) {
  st.app->setServices(buildServices(*st.launcher));
  return (*st.app->services())[i];
}

// Answers every connection on port with one fixed HTTP status until destroyed.
struct Responder {
  int fd = -1;
  std::thread th;
  std::atomic<bool> stop{false};
  Responder(int port, int status) {
    fd = fakes::listenLoopback(port);
    EXPECT_GE(fd, 0);
    th = std::thread([this, status] {
      while (!stop) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) break;
        char buf[4096];
        ssize_t n = ::read(c, buf, sizeof buf);
        (void)n;
        std::string r = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        ssize_t w = ::write(c, r.data(), r.size());
        (void)w;
        ::close(c);
      }
    });
  }
  ~Responder() {
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    th.join();
  }
};

}  // namespace

TEST(Service, StartsEachFakeInItsOwnGroupAndStopsTheWholeTree) {
  ScopedEnv env;
  env.set("TAVRO_FAKE_OPENWEBUI_CHILD", "1");  // a helper in a session of its own
  Studio st;
  st.app->setServices(buildServices(*st.launcher));
  auto svcs = *st.app->services();
  for (auto& s : svcs) {
    ASSERT_FALSE(s->Start(st.app->p.Logs)) << s->Name;
    EXPECT_TRUE(s->Running());
    EXPECT_TRUE(s->Answers()) << s->Name;
    EXPECT_EQ(::getpgid(s->pid()), s->pid()) << s->Name << ": own process group";
  }
  // a second start of a running service leaves it alone
  int pid = svcs[0]->pid();
  EXPECT_FALSE(svcs[0]->Start(st.app->p.Logs));
  EXPECT_EQ(svcs[0]->pid(), pid);
  // the log holds the service's own output
  EXPECT_NE(testutil::get(st.app->p.Logs / "ollama.log").find("Listening on 127.0.0.1:" + std::to_string(st.base)),
            std::string::npos);
  std::vector<int> tree;
  for (auto& s : svcs) {
    tree.push_back(s->pid());
    for (int c : platform::descendants(s->pid())) tree.push_back(c);
  }
  ASSERT_GT(tree.size(), svcs.size()) << "the helper process is missing";
  for (auto it = svcs.rbegin(); it != svcs.rend(); ++it) (*it)->Stop();
  for (auto& s : svcs) {
    EXPECT_FALSE(s->Running());
    EXPECT_FALSE(groupAlive(s->pid())) << s->Name;
  }
  // the keeper ends orphans as it finds them; a loaded machine may take it a while
  for (int p : tree) EXPECT_TRUE(waitFor([&] { return !alive(p); }, 15s)) << "pid " << p << " survived";
  // stopping again only waits on the fired signal
  svcs[0]->Stop();
}

TEST(Service, ExitAtStartQuotesTheLastLogLinesOfThisStartOnly) {
  ScopedEnv env;
  env.set("TAVRO_FAKE_COMFYUI", "fail");
  Studio st;
  auto s = service(st, 1);
  testutil::put(st.app->p.Logs / "comfyui.log", "old run line\n");
  Error e = s->Start(st.app->p.Logs);
  ASSERT_TRUE(e);
  std::string m = e.message();
  EXPECT_EQ(m.rfind("comfyui завершился при запуске:\n", 0), 0u) << m;
  EXPECT_NE(m.find("comfyui: error: cannot start: fake failure"), std::string::npos) << m;
  EXPECT_EQ(m.find("old run line"), std::string::npos) << m;
  // at most the last 6 lines
  EXPECT_LE(std::count(m.begin(), m.end(), '\n'), 6);
  EXPECT_FALSE(s->Running());
  EXPECT_EQ(testutil::get(st.app->p.Logs / "comfyui.log").find("old run line"), std::string::npos);
}

TEST(Service, NoAnswerWithinTheTimeOutStopsIt) {
  ScopedEnv env;
  env.set("TAVRO_FAKE_OLLAMA", "hang");
  Studio st;
  SpeedClock fast(60);  // the minute of Ollama passes in a second
  st.app->clock = &fast;
  auto s = service(st, 0);
  auto t0 = std::chrono::steady_clock::now();
  Error e = s->Start(st.app->p.Logs);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "ollama не ответил за 1m0s, см. data/logs/ollama.log");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_FALSE(s->Running());
  EXPECT_FALSE(groupAlive(s->pid()));
}

TEST(Service, DeathAfterTheStartShowsInRunning) {
  ScopedEnv env;
  env.set("TAVRO_FAKE_OLLAMA", "die:1");
  Studio st;
  auto s = service(st, 0);
  ASSERT_FALSE(s->Start(st.app->p.Logs));
  EXPECT_TRUE(s->Running());
  EXPECT_TRUE(waitFor([&] { return !s->Running(); }, 8s));
  EXPECT_NE(testutil::get(st.app->p.Logs / "ollama.log").find("fatal: fake crash"), std::string::npos);
  // its keeper ended the group with it; a stop then signals no one (the id may be another's by
  // now: common's SpawnerIds shows that) and returns at once
  EXPECT_TRUE(waitFor([&] { return !groupAlive(s->pid()); }, 5s)) << "the ended process's group goes too";
  auto t0 = std::chrono::steady_clock::now();
  s->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_FALSE(s->Running());
}

TEST(Service, NeverStartedStopsAtOnceAndIsNotRunning) {
  Studio st(false);
  auto s = service(st, 2);
  EXPECT_FALSE(s->Running());
  auto t0 = std::chrono::steady_clock::now();
  s->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
}

struct ForeignCase {
  int status;
  bool blocks;
};
class ServiceForeign : public ::testing::TestWithParam<ForeignCase> {};

TEST_P(ServiceForeign, AProgramAnsweringTheHealthPathBlocksTheStart) {
  Studio st;
  auto s = service(st, 0);
  Responder r(st.base, GetParam().status);
  Error e = s->Start(st.app->p.Logs);
  ASSERT_TRUE(e);
  if (GetParam().blocks) {
    EXPECT_EQ(e.message(), "порт " + std::to_string(st.base) + " занят другой программой");
    EXPECT_EQ(s->pid(), 0) << "nothing is started";
  } else {
    // not taken for a service: the fake starts, cannot listen and says so
    EXPECT_NE(e.message().find("ollama завершился при запуске:"), std::string::npos) << e.message();
  }
}
INSTANTIATE_TEST_SUITE_P(Statuses, ServiceForeign,
                         ::testing::Values(ForeignCase{200, true}, ForeignCase{404, true}, ForeignCase{499, true},
                                           ForeignCase{500, false}, ForeignCase{503, false}));

TEST(Service, BuilderAndLaunchFailuresStartNothing) {
  Studio st(false);
  auto s = service(st, 0);
  EXPECT_EQ(s->Start("/nonexistent/logs").message(), "open /nonexistent/logs/ollama.log: No such file or directory");
  Error e = s->Start(st.app->p.Logs);  // no Ollama program laid
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("fork/exec " + st.app->p.OllamaExe.string() + ": No such file or directory"),
            std::string::npos)
      << e.message();
  EXPECT_FALSE(s->Running());
  s->build = [] { return Result<Command>{{}, Error::make("builder failed")}; };
  EXPECT_EQ(s->Start(st.app->p.Logs).message(), "builder failed");
}

// The watch loops ask the states while a start replaces the list: each asks a list it holds.
TEST(Service, StatesStayReadableWhileTheListIsReplaced) {
  Studio st(true);
  st.app->setServices(buildServices(*st.launcher));
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) st.app->setServices(buildServices(*st.launcher));
  });
  size_t asked = 0;
  for (int i = 0; i < 100000; ++i) {
    auto states = serviceStates(*st.app);
    if (states.size() != 4 || states[3].first != "openwebui") {
      ADD_FAILURE() << states.size() << (states.empty() ? "" : " " + states.back().first);
      break;
    }
    asked += states.size();
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(asked, 400000u);
}

// What the chat server keeps in its Redis (the ended sign-ins) is on disk before it is answered,
// so a kill of the server, as Stop gives it, keeps it; the server has no TCP port.
TEST(Redis, AWriteOutlivesAKilledServerAndNoPortIsOpen) {
  Studio st(false);
  auto s = service(st, 2);
  ASSERT_EQ(s->Name, "redis");
  ASSERT_FALSE(s->Start(st.app->p.Logs)) << testutil::get(st.app->p.Logs / "redis.log");
  fs::path sock = st.root / "data/redis/redis.sock";
  auto ask = [&](const std::string& cmd) { return platform::askLocalSocket(sock, cmd + "\r\n", 2s); };
  EXPECT_EQ(ask("SET open-webui:auth:token:t1:revoked 1"), "+OK\r\n");
  EXPECT_EQ(ask("CONFIG GET port"), "*2\r\n$4\r\nport\r\n$1\r\n0\r\n");
  EXPECT_EQ(fs::status(sock).permissions() & fs::perms::all, fs::perms::owner_all);
  s->Stop();
  EXPECT_FALSE(s->Running());
  EXPECT_EQ(ask("PING"), "") << "nothing answers once it is stopped";
  s = service(st, 2);
  ASSERT_FALSE(s->Start(st.app->p.Logs)) << testutil::get(st.app->p.Logs / "redis.log");
  EXPECT_EQ(ask("GET open-webui:auth:token:t1:revoked"), "$1\r\n1\r\n");
  // a second server on the same socket is refused rather than started beside the first
  auto other = service(st, 2);
  Error e = other->Start(st.app->p.Logs);
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("redis.sock"), std::string::npos) << e.message();
}

// Open WebUI takes every token while its Redis does not answer: the chat server goes with it.
TEST(Redis, ItsEndTakesTheChatServerWithIt) {
  Studio st;
  st.app->setServices(buildServices(*st.launcher));
  auto svcs = *st.app->services();
  auto redis = svcs[2], chat = svcs[3];
  ASSERT_EQ(chat->Name, "openwebui");
  ASSERT_FALSE(redis->Start(st.app->p.Logs));
  ASSERT_FALSE(chat->Start(st.app->p.Logs));
  ::kill(redis->pid(), SIGKILL);
  EXPECT_TRUE(waitFor([&] { return !chat->Running(); }, 10s)) << "the chat server outlived its Redis";
  EXPECT_FALSE(healthy(chat->Health));
  // a stop asked for is no loss: the chat server started again stays when its Redis is stopped
  ASSERT_FALSE(redis->Start(st.app->p.Logs));
  ASSERT_FALSE(chat->Start(st.app->p.Logs));
  redis->Stop();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(chat->Running());
}

// Alive is not answering: a Redis that is stopped (or waits on a busy disk) leaves the chat unable to
// tell an ended sign-in. The watchdog finds it silent within its bound, stops the chat with it and says so.
TEST(Redis, OneThatStopsAnsweringIsLostToTheWatchdogAndTheChatGoesWithIt) {
  Studio st;
  st.app->setServices(buildServices(*st.launcher));
  auto svcs = *st.app->services();
  auto redis = svcs[2], chat = svcs[3];
  for (auto& s : svcs) ASSERT_FALSE(s->Start(st.app->p.Logs)) << s->Name;
  st.app->setPhase(phaseRunning);
  monitorTick(*st.app);
  ASSERT_EQ(st.app->snapshot().phase, phaseRunning) << "an answering Redis is no loss";
  int pid = redis->pid();
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  auto began = std::chrono::steady_clock::now();
  monitorTick(*st.app);
  auto took = std::chrono::steady_clock::now() - began;
  ::kill(pid, SIGCONT);
  auto snap = st.app->snapshot();
  EXPECT_EQ(snap.phase, phaseError);
  EXPECT_EQ(snap.errMsg.rfind("redis не ответил за 5s и остановлен. Чат остановлен вместе с ним", 0), 0u) << snap.errMsg;
  EXPECT_FALSE(chat->Running()) << "the chat server outlived its silent Redis";
  EXPECT_FALSE(healthy(chat->Health));
  EXPECT_FALSE(redis->Running()) << "a silent Redis is ended, so the next start has its socket";
  EXPECT_LT(took, 15s);
  EXPECT_NE(st.launcherLog().find("redis gave no answer within 5s"), std::string::npos) << st.launcherLog();
  // said where the user looks: a box (the terminal, headless), the Status page's error, the chat's frame
  auto boxes = st.shownBoxes();
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes.back().text.rfind(snap.errMsg, 0), 0u) << boxes.back().text;
  EXPECT_NE(unreachablePage(snap.phase, snap.errMsg).find("redis не ответил за 5s"), std::string::npos);
}
