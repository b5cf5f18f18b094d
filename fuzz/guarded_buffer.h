#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kalmora::fuzz {

// A buffer of size bytes with canary bytes on both sides; the inside is prefilled too, so that an
// unwritten byte can be told from a written one when the contract allows it to stay unwritten. With
// size 0 the guards are all there is, so intact guards mean nothing was written. One object serves
// call after call: Prepare refills only what the next size covers.
class GuardedBuffer {
 public:
  static constexpr std::size_t kGuardSize = 32;
  static constexpr unsigned char kCanary = 0xA5;

  GuardedBuffer() = default;
  explicit GuardedBuffer(std::uint32_t size) { Prepare(size); }

  char* Prepare(std::uint32_t size) {
    size_ = size;
    if (bytes_.size() < size + 2 * kGuardSize) bytes_.resize(size + 2 * kGuardSize);
    std::memset(bytes_.data(), kCanary, size + 2 * kGuardSize);
    return data();
  }
  char* data() { return reinterpret_cast<char*>(bytes_.data() + kGuardSize); }
  bool GuardsIntact() const {
    static const std::vector<unsigned char> kGuard(kGuardSize, kCanary);
    return std::memcmp(bytes_.data(), kGuard.data(), kGuardSize) == 0 &&
           std::memcmp(bytes_.data() + kGuardSize + size_, kGuard.data(), kGuardSize) == 0;
  }

 private:
  std::uint32_t size_ = 0;
  std::vector<unsigned char> bytes_;
};

}  // namespace kalmora::fuzz
