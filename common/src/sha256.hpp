#pragma once
// SHA-256 in plain code, for the digests the launcher takes of small things (records, short files)
// at every start and at rest: they need not load a crypto library that the idle launcher would then
// keep resident. Large files go through libcrypto's faster code (digest.cpp).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tavro {

class Sha256 {
 public:
  Sha256();
  void add(const void* data, size_t n);
  // The digest in lower-case hex; the object is spent afterwards.
  std::string hex();

 private:
  void block(const uint8_t* p);
  std::array<uint32_t, 8> h_;
  std::array<uint8_t, 64> buf_{};
  size_t used_ = 0;
  uint64_t total_ = 0;  // bytes added
};

}  // namespace tavro
