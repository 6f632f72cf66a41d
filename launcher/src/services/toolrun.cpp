/*
 * Runs an installation command to its end and turns a failure into an error carrying the tail of
 * its output. Each run writes its command line to the shared log, keeps an offset into it, and
 * lets the child append there. Only on failure is the log read back from that offset. Free disk
 * space is answered here too, directly or through an interface.
 */
#include "services/toolrun.hpp"

#include "services/toolenv.hpp"
#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/platform/spawner.hpp"

namespace tavro {

void tailWriter::Write(std::string_view data) {
  buf.append(data);
  if (buf.size() > max) buf.erase(0, buf.size() - max);
}

namespace {

// The bytes a command added to the log after offset, kept by a tail writer.
std::string tailSince(const fs::path& log, std::streamoff offset) {
  tailWriter tail;
  InFile in(log);
  in.seekg(offset);
  std::string chunk(65536, '\0');
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // The final short read fails the stream but still leaves its bytes in gcount, so they are kept
    // before the loop ends.
    tail.Write(std::string_view(chunk.data(), static_cast<size_t>(in.gcount())));
  }
  return tail.buf;
}

}  // namespace

Error run(const Paths& p, const std::vector<std::string>& env, const std::string& program,
          const std::vector<std::string>& args) {
  fs::path log = p.Logs / "setup.log";
  std::string cmdline = program;
  for (auto& a : args) cmdline += " " + a;
  std::streamoff offset = 0;
  {
    // Asked before the append, which creates the file; an existing log keeps its permissions.
    bool fresh = !pathExists(log);
    auto size = appendFile(log, "\n$ " + cmdline + "\n");
    if (size.err) return size.err;
    std::error_code ec;
    if (fresh) fs::permissions(log, fs::perms(0644), ec);
    offset = size.value;
  }
  std::string name = fs::path(program).filename().string();
  platform::SpawnSpec spec;
  spec.program = program;
  spec.args = args;
  spec.env = env;
  spec.outPath = log.string();
  spec.appendOut = true;
  auto child = platform::spawnChild(spec);
  if (child.err) return errorf("%s: %w\n%s", name, child.err, lastLines(tailSince(log, offset), 8));
  int code = platform::exitCodeOf(child.value->wait());
  if (code == 0) return {};
  // Codes above 128 stand for signals: 137 gives "ended by signal 9", while 2 gives "exit status
  // 2".
  Error failure = code > 128 ? Error::make(format("ended by signal %d", code - 128))
                             : Error::make(format("exit status %d", code));
  return errorf("%s: %w\n%s", name, failure, lastLines(tailSince(log, offset), 8));
}

double freeGB(const fs::path& path) {
  std::error_code ec;
  auto s = fs::space(path, ec);
  if (ec || s.available == static_cast<std::uintmax_t>(-1)) return -1;
  return static_cast<double>(s.available) / double(1ull << 30);
}

const DiskSpace& systemDisk() {
  struct System final : DiskSpace {
    // Qualified, since a bare freeGB would call this method again without end.
    double freeGB(const fs::path& path) const override { return tavro::freeGB(path); }
  };
  static const System disk;
  return disk;
}

}  // namespace tavro
