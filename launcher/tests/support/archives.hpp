#pragma once
// Small real release archives and what a release server answers, for the installation tests.
#include <sys/stat.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/testutil.hpp"
#include "tavro/digest.hpp"
#include "tavro/json.hpp"
#include "tavro/platform/process.hpp"
#include "tavro/testing/file_server.hpp"

namespace testutil {

using Files = std::map<std::string, std::string>;  // name in the archive -> content (made executable)

// The folder work/<kind> holding the files below top (top may be empty).
inline fs::path layTree(const fs::path& work, const std::string& kind, const std::string& top, const Files& files) {
  fs::path src = work / kind;
  fs::remove_all(src);
  fs::create_directories(src);
  for (auto& [name, text] : files) {
    fs::path f = (top.empty() ? src : src / top) / name;
    put(f, text);
    ::chmod(f.c_str(), 0755);
  }
  return src;
}

inline std::string packed(const std::vector<std::string>& argv, const fs::path& out) {
  auto r = tavro::platform::runProgram(argv);
  EXPECT_TRUE(r.ok() && r.value.exitCode == 0) << r.err.message() << r.value.output;
  return get(out);
}

// A .tar.gz of the files below one top folder, as uv and the Python builds pack them.
inline std::string tarball(const fs::path& work, const std::string& top, const Files& files) {
  fs::path src = layTree(work, "tgz", top, files), out = work / "out.tar.gz";
  return packed({"tar", "-czf", out.string(), "-C", src.string(), top.empty() ? "." : top}, out);
}

// A .tar.zst of files at its top, as Ollama packs its Linux builds.
inline std::string tarZst(const fs::path& work, const Files& files) {
  fs::path src = layTree(work, "zst", "", files), out = work / "out.tar.zst";
  return packed({"tar", "--zstd", "-cf", out.string(), "-C", src.string(), "."}, out);
}

// A .tar.gz whose entries come in the order given (files, made executable): an entry may name a
// path that leaves the folder, so the unpacking fails right after the entries before it.
inline std::string tarInOrder(const fs::path& work, const std::vector<std::pair<std::string, std::string>>& entries) {
  fs::path list = work / "entries.json", out = work / "ordered.tar.gz";
  tavro::json doc = tavro::json::array();
  for (auto& [name, text] : entries) doc.push_back({name, text});
  put(list, doc.dump());
  return packed({"python3", "-c",
                 "import io, json, sys, tarfile\n"
                 "with tarfile.open(sys.argv[1], 'w:gz') as t:\n"
                 "    for name, text in json.load(open(sys.argv[2])):\n"
                 "        data = text.encode()\n"
                 "        info = tarfile.TarInfo(name)\n"
                 "        info.size, info.mode = len(data), 0o755\n"
                 "        t.addfile(info, io.BytesIO(data))\n",
                 out.string(), list.string()},
                out);
}

// A .zip of the files below one top folder, as a tag's source archive.
inline std::string zipOf(const fs::path& work, const std::string& top, const Files& files) {
  fs::path src = layTree(work, "zip", top, files), out = work / "out.zip";
  return packed({"python3", "-c",
                 "import os, sys, zipfile\n"
                 "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                 "    for d, _, fs in os.walk(sys.argv[2]):\n"
                 "        for f in sorted(fs):\n"
                 "            p = os.path.join(d, f)\n"
                 "            z.write(p, os.path.relpath(p, sys.argv[2]))\n",
                 out.string(), src.string()},
                out);
}

inline tavro::testing::ServedFile served(std::string body) {
  tavro::testing::ServedFile f;
  f.body = std::move(body);
  return f;
}

inline tavro::testing::ServedFile notFound() {
  tavro::testing::ServedFile f;
  f.status = 404;
  return f;
}

inline std::string digestOf(const std::string& body, const fs::path& work) {
  put(work / "digest.bin", body);
  return tavro::fileSHA256(work / "digest.bin").value;
}

}  // namespace testutil
