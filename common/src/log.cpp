/*
 * Writes timestamped lines to a file opened for appending and, for line but not fileLine, to
 * stderr when that is enabled. Both end in write, which holds mu_ across the two outputs so that
 * threads sharing a logger do not mix their lines.
 */
#include "tavro/log.hpp"

#include <chrono>

#include "tavro/files.hpp"
#include "tavro/platform/crash.hpp"
#include "tavro/platform/host.hpp"

namespace tavro {

Logger::~Logger() = default;

Error Logger::open(const std::filesystem::path& p) {
  // Opened before the lock is taken, so a failure leaves the current file in use.
  auto f = platform::File::open(p, platform::File::Write | platform::File::Create | platform::File::Append, 0644);
  if (f.err) return f.err;
  std::lock_guard l(mu_);
  file_ = std::move(f.value);
  return {};
}

std::string logTimestamp() {
  return platform::localTimeText(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S");
}

void Logger::line(const std::string& text) { write(text, true); }
void Logger::fileLine(const std::string& text) { write(text, false); }

void Logger::write(const std::string& text, bool terminal) {
  std::string l = logTimestamp() + " " + text;
  if (l.empty() || l.back() != '\n') l += '\n';
  std::lock_guard g(mu_);
  if (file_.isOpen()) (void)file_.write(l);
  if (stderr_ && terminal) platform::writeStderr(l);
}

void installCrashLog(const std::filesystem::path& p) { platform::installCrashReports(p); }

}  // namespace tavro
