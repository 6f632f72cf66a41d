#pragma once
// An open file descriptor with one owner: it closes when its owner goes, and a
// move hands it on, so a descriptor is never closed twice nor left open.
#include <utility>

namespace tavro::platform {

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { (void)close(); }
  Descriptor(Descriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& o) noexcept {
    if (this != &o) {
      (void)close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and says how the close went: 0, or the errno value it failed with
  // (the descriptor is gone either way). Nothing open: 0.
  int close();

 private:
  int fd_ = -1;
};

}  // namespace tavro::platform
