// libcrypto's digest functions the launcher uses, forwarded to libcrypto.so.3 opened on
// first use (see lazylib.hpp): only the digests of large files (downloads, runtimes) and
// git trees need it, and a download brings it in with libcurl anyway. Without the library
// a digest fails as one that cannot be made.
#include <openssl/evp.h>

#include "lazylib.hpp"

namespace tavro::platform {

LazyLib& cryptoLibrary() {
  static LazyLib lib("libcrypto.so.3");
  return lib;
}

}  // namespace tavro::platform

#define REAL(name) TAVRO_LAZY_REAL(cryptoLibrary, name)

extern "C" {

EVP_MD_CTX* EVP_MD_CTX_new() {
  REAL(EVP_MD_CTX_new);
  return real ? real() : nullptr;
}

void EVP_MD_CTX_free(EVP_MD_CTX* ctx) {
  REAL(EVP_MD_CTX_free);
  if (real) real(ctx);
}

const EVP_MD* EVP_sha256() {
  REAL(EVP_sha256);
  return real ? real() : nullptr;
}

const EVP_MD* EVP_sha1() {
  REAL(EVP_sha1);
  return real ? real() : nullptr;
}

int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl) {
  REAL(EVP_DigestInit_ex);
  return real && ctx && type ? real(ctx, type, impl) : 0;
}

int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* d, size_t n) {
  REAL(EVP_DigestUpdate);
  return real ? real(ctx, d, n) : 0;
}

int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* len) {
  REAL(EVP_DigestFinal_ex);
  return real ? real(ctx, md, len) : 0;
}

}  // extern "C"
