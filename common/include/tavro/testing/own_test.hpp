#pragma once
// Runs one test of the running test program in a process of its own, behind a launcher such as
// unshare when given: a test that needs namespaces of its own, or a peak of memory that is its own.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace tavro::testing {

// The wait status of the test program run as before..., the program, and a filter naming test
// (also run when disabled); env adds to this process's environment. -1 when it cannot start.
inline int runOwnTest(const std::vector<std::string>& before, const std::string& test,
                      const std::vector<std::string>& env = {}) {
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return -1;
  std::vector<std::string> args = before;
  args.insert(args.end(), {self, "--gtest_filter=" + test, "--gtest_also_run_disabled_tests"});
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> all;
  for (char** e = environ; *e; ++e) all.emplace_back(*e);
  all.insert(all.end(), env.begin(), env.end());
  for (auto& e : all) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid ? status : -1;
}

// Whether that run ended with exit code 0.
inline bool ownTestPassed(int status) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace tavro::testing
