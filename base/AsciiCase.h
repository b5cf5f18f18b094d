#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kalmora::base {

// The one case rule of the Linux stand-ins: ASCII letters fold to lower case, every other byte is
// itself. Section, key and registry names compare by it, as the platform's do for the letters that
// matter in scripts; non-ASCII bytes compare by value.
constexpr char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string AsciiFold(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) c = AsciiLower(c);
  return folded;
}

constexpr bool AsciiEqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Equal bytes, the common case, need no folding.
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// The order of the folded bytes, compared as unsigned, a prefix first: what memcmp gives on folded copies.
constexpr bool AsciiLessNoCase(std::string_view a, std::string_view b) {
  const std::size_t common = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < common; ++i) {
    const auto x = static_cast<unsigned char>(AsciiLower(a[i]));
    const auto y = static_cast<unsigned char>(AsciiLower(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// FNV-1a over the folded bytes: equal under AsciiEqualNoCase means equal hash.
constexpr std::uint64_t AsciiFoldHash(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(AsciiLower(c))) * 1099511628211ull;
  return hash;
}

}  // namespace kalmora::base
