#include "tavro/digest.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>

#include "tavro/files.hpp"
#include "tavro/i18n.hpp"
#include "tavro/strings.hpp"

namespace tavro {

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
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {{}, Error::make("sha256: no digest")};
  std::string buf(1 << 20, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return {{}, Error::make("read " + p.string())};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return {hexOf(md, len), {}};
}

std::string textSHA256(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  return hexOf(md, len);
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
