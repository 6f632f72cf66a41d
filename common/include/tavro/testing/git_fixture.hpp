#pragma once
// A small git repository made by the real git, for tests of code that checks
// sources against the ids git gives them. Its names and modes are the ones
// where a tree id goes wrong first: nested folders, an executable, a link, and
// names that sort apart as files and as folders ("a-b", "a.b", "a/", "a0").
// Header-only; each call runs git with no user or system configuration.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavro/platform/process.hpp"

namespace tavro::testing {

class GitRepo {
 public:
  // The work tree is dir/src and the repository dir/git, so the work tree holds sources only.
  explicit GitRepo(const std::filesystem::path& dir) : work_(dir / "src"), gitDir_(dir / "git") {
    std::filesystem::create_directories(work_);
    git({"init", "-q"});
  }

  const std::filesystem::path& work() const { return work_; }

  // Writes a file of the work tree (parents made); mode as chmod takes it.
  void put(const std::string& name, const std::string& text, unsigned mode = 0644) const {
    auto p = work_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::remove(p);
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), mode);
  }
  void link(const std::string& name, const std::string& target) const {
    auto p = work_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::remove(p);
    std::filesystem::create_symlink(target, p);
  }

  // The fixture's files: what a ComfyUI source needs at its top, and the tricky names.
  void layFixture() const {
    put("main.py", "print(1)\n");
    put("requirements.txt", "aiohttp\n");
    put("run.sh", "#!/bin/sh\necho run\n", 0755);
    put("a-b", "dash\n");
    put("a.b", "dot\n");
    put("a/x.txt", "in a\n");
    put("a/b/c/deep.txt", "deep\n");
    put("a0", "zero\n");
    put("comfy/ldm/model.py", "x = 1\n");
    link("latest", "a/x.txt");
  }

  // Commits every file of the work tree (deletions too); returns the commit id.
  std::string commit(const std::string& message = "fixture") {
    git({"add", "-A"});
    git({"commit", "-q", "--allow-empty", "-m", message});
    return rev("HEAD");
  }
  std::string rev(const std::string& what) { return trimmed(git({"rev-parse", what})); }

  // `git archive` of rev, every name below prefix, in the given format ("tar.gz", "zip").
  std::string archive(const std::string& rev, const std::string& prefix, const std::string& format) {
    auto out = gitDir_.parent_path() / ("archive." + format);
    git({"archive", "--format=" + format, "--prefix=" + prefix, "-o", out.string(), rev});
    std::ifstream in(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string git(std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "--git-dir=" + gitDir_.string(), "--work-tree=" + work_.string(),
                                  "-c", "core.fileMode=true", "-c", "core.symlinks=true", "-c", "core.autocrlf=false"};
    argv.insert(argv.end(), args.begin(), args.end());
    tavro::platform::RunOptions opt;
    const char* path = std::getenv("PATH");
    opt.env = std::map<std::string, std::string>{
        {"PATH", path ? path : "/usr/bin:/bin"},
        {"HOME", gitDir_.parent_path().string()},
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_AUTHOR_NAME", "Fixture"},
        {"GIT_AUTHOR_EMAIL", "fixture@localhost"},
        {"GIT_COMMITTER_NAME", "Fixture"},
        {"GIT_COMMITTER_EMAIL", "fixture@localhost"},
        {"GIT_AUTHOR_DATE", "2026-01-01T00:00:00Z"},
        {"GIT_COMMITTER_DATE", "2026-01-01T00:00:00Z"}};
    opt.workDir = work_.string();
    auto r = tavro::platform::runProgram(argv, opt);
    if (!r.ok() || r.value.exitCode != 0)
      throw std::runtime_error("git " + (args.empty() ? "" : args[0]) + ": " + r.err.message() + r.value.output);
    return r.value.output;
  }

 private:
  static std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
  }
  std::filesystem::path work_, gitDir_;
};

}  // namespace tavro::testing
