#include "chat/writes.hpp"

namespace tavro {

std::mutex& chatServerWrites() {
  static std::mutex mu;
  return mu;
}

}  // namespace tavro
