// Stands in for a libcrypto.so.3 that is not the one the program was built for (found first on
// LD_LIBRARY_PATH): it has the digest's first steps but not its last one, as a library of another
// version or build may lack a function. The program opens it on first use and must tell a digest
// it cannot make from one it made.
#include <cstddef>
#include <cstdlib>

extern "C" {
void* EVP_MD_CTX_new() { return std::malloc(16); }
void EVP_MD_CTX_free(void* ctx) { std::free(ctx); }
const void* EVP_sha256() {
  static int md;
  return &md;
}
const void* EVP_sha1() { return EVP_sha256(); }
int EVP_DigestInit_ex(void*, const void*, void*) { return 1; }
int EVP_DigestUpdate(void*, const void*, size_t) { return 1; }
}
