/*
 * Follows one lock file through its outcomes: missing, taken, held, and failed on a symbolic link.
 * The lock lasts as long as the object tryTake returns, or until the holding process dies, which a
 * forked child shows by being killed.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tavro/platform/file_lock.hpp"

using tavro::platform::FileLock;
namespace fs = std::filesystem;

TEST(FileLock, OneHolderAtATimeUntilItLetsGoOrDies) {
  char tmpl[] = "/tmp/tavro-lock-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  fs::path p = dir / "x.lock";
  FileLock::Outcome out;
  EXPECT_FALSE(FileLock::tryTake(p, false, out));
  EXPECT_EQ(out, FileLock::Outcome::Missing);
  EXPECT_FALSE(fs::exists(p)) << "made without create";

  auto first = FileLock::tryTake(p, true, out);
  ASSERT_TRUE(first);
  EXPECT_EQ(out, FileLock::Outcome::Taken);
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(FileLock::tryTake(p, true, out)) << "a second take in the same process";
  EXPECT_EQ(out, FileLock::Outcome::Held);
  // Dropping the object frees the lock but leaves the file, so the next take succeeds without
  // create.
  first.reset();
  auto again = FileLock::tryTake(p, false, out);
  EXPECT_TRUE(again);
  EXPECT_EQ(out, FileLock::Outcome::Taken);
  again.reset();

  // a holder that is killed lets go with its end
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FileLock::Outcome o;
    auto held = FileLock::tryTake(p, false, o);
    char c = held ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  // This read blocks until the child has tried the lock; without it the parent could get there
  // first.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  EXPECT_FALSE(FileLock::tryTake(p, false, out));
  EXPECT_EQ(out, FileLock::Outcome::Held);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // waitpid has returned by now, so the child is gone and the lock with it. The lock taken here
  // ends with the statement, so the link below fails for being a link.
  EXPECT_TRUE(FileLock::tryTake(p, false, out));

  // a link in its place is never followed
  fs::create_symlink(p, dir / "link.lock");
  EXPECT_FALSE(FileLock::tryTake(dir / "link.lock", true, out));
  EXPECT_EQ(out, FileLock::Outcome::Failed);
  ::close(ready[0]);
  ::close(ready[1]);
  fs::remove_all(dir);
}
