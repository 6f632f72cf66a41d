#pragma once
// What the process asks of the operating system about itself: its program
// path, randomness, environment, ids, terminal, and quit requests. Code above
// the platform layer asks here instead of calling the system directly.
#include <cstddef>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tavro/error.hpp"

namespace tavro::platform {

// The program's own path, "" when it cannot be read.
std::string selfExe();

// Fills out with n bytes from the kernel's secure source; an error when it
// cannot, never a weaker fallback.
Error randomBytes(unsigned char* out, size_t n);
// bytes of randomness as lower-case hex (2 * bytes characters); aborts the
// process when no secure randomness can be had, since a guessable secret is worse.
std::string randomHex(size_t bytes);

// The process environment as KEY=VALUE entries, in the system's order.
std::vector<std::string> environment();
// The value of a variable, "" when unset (hasEnv tells unset from empty).
std::string getEnv(const std::string& name);
bool hasEnv(const std::string& name);
// The executable file of that name in the first folder of PATH that holds one (the usual system
// folders when PATH is unset), "" when none does.
std::string findOnPath(const std::string& name);

int processId();
unsigned userId();
// The current user's home folder as the password database records it, "" when it has none.
std::string accountHome();
bool stderrIsTerminal();

// Quit requests (SIGINT, SIGTERM, SIGHUP) as a callback instead of signal
// handlers, so no work runs inside a handler. Blocks those signals in the
// calling thread: call it once, first in main, before any thread starts, so
// every thread inherits the mask and none takes them. Also ignores SIGPIPE, so
// a closed socket is an error value, not the end of the process. onQuit(signal
// number) runs on a thread of its own, once per request.
// Programs started through spawner.hpp and process.hpp get the default signal
// state back in the child; nothing else is needed for them.
void watchQuitSignals(std::function<void(int)> onQuit);

// Names the calling thread (at most 15 bytes are kept), so the system's thread lists
// and a profile tell the launcher's threads apart.
void nameThread(const char* name);

// The calling thread gives way to the process's other threads when the processor is short (a
// lower scheduling priority, kept for the thread's life): work for callers from the network.
void yieldToOtherThreads();

// Keeps the C allocator to a few memory pools instead of one per busy thread: the
// launcher's threads mostly wait, and a pool each holds freed memory for nothing.
void limitAllocatorPools();

// Raises the soft limit of open descriptors to the hard one: every connection of the
// panel holds one (two when proxied), and a desktop session's soft 1,024 is soon full.
// The limit now in force.
size_t raiseOpenFileLimit();

// The effective user id: 0 when the process has the administrator's rights.
unsigned effectiveUserId();
// A moment as local time in a strftime format (at most 63 bytes of text).
std::string localTimeText(std::chrono::system_clock::time_point t, const char* fmt);
// The languages the user's settings name, in the order they are given, as lower-case
// codes without region or encoding ("en", "uk"): every entry of LANGUAGE (a list such
// as "en:uk"), then LC_ALL, LC_MESSAGES and LANG.
std::vector<std::string> userLanguages();

}  // namespace tavro::platform
