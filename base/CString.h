#pragma once

#include <string_view>

namespace kalmora::base {

// The platform's calls take C strings: a NUL ends a name, a path or a value, and whatever follows it is
// not part of the argument.
constexpr std::string_view CutAtNul(std::string_view text) { return text.substr(0, text.find('\0')); }

}  // namespace kalmora::base
