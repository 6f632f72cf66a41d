#pragma once
// The program log: one line per entry, prefixed with the local date and time
// ("2006/01/02 15:04:05 "). Concurrent writers are ordered by the logger.
#include <filesystem>
#include <mutex>
#include <string>

#include "tavro/fmt.hpp"
#include "tavro/platform/file.hpp"

namespace tavro {

class Logger {
 public:
  Logger() = default;
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Opens the file for appending (created 0644). On failure the logger writes nowhere.
  Error open(const std::filesystem::path& p);
  // Also copy lines to standard error (foreground runs).
  void alsoStderr(bool on) { stderr_ = on; }
  void line(const std::string& text);
  // Into the file only, never the terminal copy (for what the terminal is shown otherwise).
  void fileLine(const std::string& text);
  template <class... A>
  void printf(std::string_view f, A&&... a) {
    line(format(f, std::forward<A>(a)...));
  }

 private:
  std::mutex mu_;
  void write(const std::string& text, bool terminal);
  platform::File file_;
  bool stderr_ = false;
};

// Local date and time in the log's prefix form, without the trailing blank.
std::string logTimestamp();

// Routes reports of unrecovered faults (fatal signals, uncaught exceptions)
// to the given file in addition to standard error.
void installCrashLog(const std::filesystem::path& p);

}  // namespace tavro
