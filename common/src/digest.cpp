#include "tavro/digest.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>

#include "sha256.hpp"
#include "tavro/files.hpp"
#include "tavro/i18n.hpp"
#include "tavro/strings.hpp"

namespace tavro {

namespace {
// Files up to this size are read whole and digested in plain code (the start's records and short
// files: no crypto library loaded for them); larger ones through libcrypto's faster code, which a
// download has brought in with libcurl.
constexpr std::uintmax_t kPlainUpTo = 4u << 20;
}  // namespace

static std::string hexOf(const unsigned char* md, unsigned len) {
  std::string hex;
  char b[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  return hex;
}

Result<std::string> fileSHA256(const std::filesystem::path& p) {
  InFile in(p);
  if (!in) return {{}, osError("open", p, errno)};
  std::error_code ec;
  bool plain = std::filesystem::file_size(p, ec) <= kPlainUpTo && !ec;
  // a small buffer for a small file: the heap keeps no large block from it
  std::string buf(plain ? 1 << 16 : 1 << 20, '\0');
  auto pump = [&](auto&& add) {
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      if (in.gcount() > 0) add(buf.data(), static_cast<size_t>(in.gcount()));
    }
    return !in.bad();
  };
  if (plain) {
    Sha256 h;
    if (!pump([&](const char* d, size_t n) { h.add(d, n); })) return {{}, Error::make("read " + p.string())};
    return {h.hex(), {}};
  }
  // libcrypto is opened on first use: one of another build can lack a step or fail it, and a
  // digest it did not make must never pass for the file's (a good download called damaged, or an
  // old file taken for the one expected)
  Error noDigest = Error::make(T("sha256: libcrypto не посчитала сумму файла"));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {{}, noDigest};
  bool added = true;
  if (!pump([&](const char* d, size_t n) { added = added && EVP_DigestUpdate(ctx.get(), d, n) == 1; }))
    return {{}, Error::make("read " + p.string())};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!added || EVP_DigestFinal_ex(ctx.get(), md, &len) != 1 || len != 32) return {{}, noDigest};
  return {hexOf(md, len), {}};
}

std::string textSHA256(std::string_view text) {
  Sha256 h;
  h.add(text.data(), text.size());
  return h.hex();
}

Error checkSHA256(const std::filesystem::path& p, const std::string& expected) {
  if (expected.empty()) return Error::make(T("в latest.json нет sha256"));
  auto got = fileSHA256(p);
  if (got.err) return got.err;
  // the file's digest is in lower case; the expected one may be in either
  if (lower(expected) != got.value) return Error::make(T("контрольная сумма не совпала (файл повреждён при скачивании)"));
  return {};
}

}  // namespace tavro
