#include "tavro/digest.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>

#include "../src/sha256.hpp"
#include "tavro/files.hpp"
#include "tavro/testing/tempdir.hpp"

using namespace tavro;

namespace {
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
  return s;
}
}  // namespace

// The published test vectors, and lengths at the padding's edges: the plain code the small digests take
// gives what libcrypto gives for a large file of the same bytes.
TEST(Digest, Sha256OfTextsAndOfFilesSmallAndLarge) {
  EXPECT_EQ(textSHA256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(textSHA256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(textSHA256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(textSHA256(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  tavro::testing::TempDir d;
  std::string big = pattern(5u << 20);  // over the plain code's bound: libcrypto digests the file
  ASSERT_FALSE(writeFile(d / "large", big));
  auto got = fileSHA256(d / "large");
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.value, textSHA256(big));
  for (size_t n : std::initializer_list<size_t>{0, 55, 56, 63, 64, 65, 119, 120, 65536, 65537}) {
    std::string bytes = big.substr(0, n);
    ASSERT_FALSE(writeFile(d / "small", bytes));
    EXPECT_EQ(fileSHA256(d / "small").value, textSHA256(bytes)) << n << " bytes";
    // pieces of every length in turn give the digest of the whole
    Sha256 h;
    for (size_t at = 0, step = 1; at < n; at += step, step = step % 70 + 1) h.add(bytes.data() + at, std::min(step, n - at));
    EXPECT_EQ(h.hex(), textSHA256(bytes)) << n << " bytes in pieces";
  }
  EXPECT_TRUE(fileSHA256(d / "missing").err);
}

// The child half of the test below: a large file's digest in a process whose libcrypto.so.3 is the
// fake one; a digest that comes back must be the file's own.
TEST(DigestWrongCrypto, DISABLED_Child) {
  const char* file = std::getenv("TAVRO_DIGEST_FILE");
  const char* want = std::getenv("TAVRO_DIGEST_WANT");
  ASSERT_TRUE(file && want);
  auto got = fileSHA256(file);
  if (!got.err) EXPECT_EQ(got.value, want) << "a digest it could not make, given as made";
  Error check = checkSHA256(file, want);
  EXPECT_TRUE(!check || check.message().find("libcrypto") != std::string::npos)
      << "the good file refused as damaged: " << check.message();
}

// A libcrypto of the wrong build (a function missing), opened on the first large digest: the digest
// fails with an error that names the library, never passes for the file's digest (an empty one) nor
// calls a good download damaged.
TEST(DigestWrongCrypto, ALibraryWithoutTheLastStepGivesAnErrorNotADigest) {
  tavro::testing::TempDir d;
  std::string big = pattern(5u << 20);
  ASSERT_FALSE(writeFile(d / "large", big));
  std::string fileEnv = "TAVRO_DIGEST_FILE=" + (d / "large").string();
  std::string wantEnv = "TAVRO_DIGEST_WANT=" + textSHA256(big);
  std::string libEnv = std::string("LD_LIBRARY_PATH=") + FAKE_CRYPTO_DIR;
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=DigestWrongCrypto.DISABLED_Child",
                                   "--gtest_also_run_disabled_tests"};
  std::vector<char*> argv, envp = {fileEnv.data(), wantEnv.data(), libEnv.data(), nullptr};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child crashed";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's output above";
}
