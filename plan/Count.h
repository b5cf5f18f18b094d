#pragma once

#include <cstdint>
#include <string>

namespace kalmora::plan {

// A number with the noun that fits it: "1 byte", "0 bytes", "2 bytes".
inline std::string Count(std::int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace kalmora::plan
