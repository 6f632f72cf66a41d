#include "tavro/digest.hpp"

#include <gtest/gtest.h>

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
