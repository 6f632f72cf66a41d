#pragma once
// What the launcher's tests share: temporary folders, files, waiting, the
// environment, loopback listeners.
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tavro/files.hpp"
#include "tavro/testing/scoped_env.hpp"

namespace testutil {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temporary folder removed at the end of the test.
struct TempDir {
  fs::path path;
  TempDir() {
    char t[] = "/tmp/tavro-l-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path operator/(const std::string& s) const { return path / s; }
};

inline void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  tavro::writeFile(p, text);
}
inline std::string get(const fs::path& p) { return tavro::readFile(p).value; }

// A root with the shipped config folder.
inline void layRoot(const fs::path& root) {
  fs::create_directories(root / "config");
  for (auto& e : fs::directory_iterator(fs::path(TAVRO_SOURCE_DIR) / "config"))
    fs::copy_file(e.path(), root / "config" / e.path().filename(), fs::copy_options::overwrite_existing);
}

// The chat server's shipped files: tools, filter, system prompt and knowledge.
inline void layChatFiles(const fs::path& root) {
  fs::path src = fs::path(TAVRO_SOURCE_DIR) / "openwebui";
  fs::create_directories(root / "openwebui");
  fs::copy_file(src / "system_prompt.md", root / "openwebui/system_prompt.md", fs::copy_options::overwrite_existing);
  for (const char* d : {"tools", "functions", "knowledge"})
    fs::copy(src / d, root / "openwebui" / d, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// Polls cond every 20 ms until it holds or the limit passes; the last answer.
// The local key the panel's sign-in page leaves in the browser's storage; "" when it leaves none.
inline std::string storedLocalKey(const std::string& page) {
  const std::string mark = "localStorage.setItem(\"tavroLocal\",\"";
  size_t at = page.find(mark);
  if (at == std::string::npos) return "";
  at += mark.size();
  return page.substr(at, page.find('"', at) - at);
}

inline bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

using tavro::testing::ScopedEnv;

// A socket of this test process bound to 127.0.0.1:port (another program, for the launcher).
struct Listener {
  int fd;
  explicit Listener(int port, bool listening = true) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (listening) ::listen(fd, 4);
  }
  ~Listener() { ::close(fd); }
  bool bound = false;
};

}  // namespace testutil
