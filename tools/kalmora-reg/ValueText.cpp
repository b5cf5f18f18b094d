#include "tools/kalmora-reg/ValueText.h"

#include <array>
#include <charconv>
#include <system_error>

#include "base/AsciiCase.h"
#include "regfile/RegFile.h"
#include "tools/kalmora-reg/Arguments.h"

namespace kalmora::regtool {

namespace {

namespace platform = kalmora::platform;

struct TypeName {
  std::string_view name;
  std::uint32_t type;
};

constexpr std::array<TypeName, 12> kTypes{{
    {"REG_NONE", platform::kRegNone},
    {"REG_SZ", platform::kRegSz},
    {"REG_EXPAND_SZ", platform::kRegExpandSz},
    {"REG_BINARY", platform::kRegBinary},
    {"REG_DWORD", platform::kRegDword},
    {"REG_DWORD_BIG_ENDIAN", platform::kRegDwordBigEndian},
    {"REG_LINK", platform::kRegLink},
    {"REG_MULTI_SZ", platform::kRegMultiSz},
    {"REG_RESOURCE_LIST", platform::kRegResourceList},
    {"REG_FULL_RESOURCE_DESCRIPTOR", platform::kRegFullResourceDescriptor},
    {"REG_RESOURCE_REQUIREMENTS_LIST", platform::kRegResourceRequirementsList},
    {"REG_QWORD", platform::kRegQword},
}};

constexpr char kHexDigits[] = "0123456789ABCDEF";

// A whole decimal or 0x hex number no larger than max, as the platform's tool reads /d.
std::optional<std::uint64_t> ParseNumber(std::string_view text, std::uint64_t max) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // from_chars takes a sign for neither base here, but would take a leading '-' for a signed type only.
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n, base);
  if (error != std::errc() || end != text.data() + text.size() || n > max) return std::nullopt;
  return n;
}

std::string LittleEndianBytes(std::uint64_t n, int size) {
  std::string out;
  for (int i = 0; i < size; ++i) out += static_cast<char>(n >> (8 * i) & 0xFF);
  return out;
}

std::uint64_t LittleEndian(std::string_view data) {
  std::uint64_t n = 0;
  for (std::size_t i = data.size(); i-- > 0;) n = n << 8 | static_cast<unsigned char>(data[i]);
  return n;
}

std::string HexBytes(std::string_view data) {
  std::string out;
  for (char c : data) {
    const auto b = static_cast<unsigned char>(c);
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0xF];
  }
  return out;
}

std::string HexNumber(std::uint64_t n) {
  char buffer[24] = "0x";
  const auto result = std::to_chars(buffer + 2, buffer + sizeof buffer, n, 16);
  return std::string(buffer, result.ptr);
}

// Hex digits to bytes; an odd count reads as if led by a 0, as the platform's tool reads it.
std::optional<std::string> ParseHexBytes(std::string_view text) {
  std::string out;
  // The first digit of an odd count is a byte of its own.
  for (std::size_t i = 0, take = 2 - text.size() % 2; i < text.size(); i += take, take = 2) {
    unsigned byte = 0;
    const char* first = text.data() + i;
    const auto [end, error] = std::from_chars(first, first + take, byte, 16);
    if (error != std::errc() || end != first + take) return std::nullopt;
    out += static_cast<char>(byte);
  }
  return out;
}

}  // namespace

std::string TypeText(std::uint32_t type) {
  for (const TypeName& t : kTypes) {
    if (t.type == type) return std::string(t.name);
  }
  return HexNumber(type);
}

std::optional<std::uint32_t> TypeOfName(std::string_view name) {
  for (const TypeName& t : kTypes) {
    if (base::AsciiEqualNoCase(name, t.name)) return t.type;
  }
  if (base::AsciiEqualNoCase(name, "REG_DWORD_LITTLE_ENDIAN")) return platform::kRegDword;
  return std::nullopt;
}

bool AddTakesType(std::uint32_t type) {
  return type != platform::kRegResourceList && type != platform::kRegResourceRequirementsList;
}

std::string DataBytes(std::uint32_t type, const std::optional<std::string>& data,
                      std::string_view separator) {
  const std::string text = data.value_or("");
  const auto bad = [&](const std::string& want) {
    return Failure{"bad data \"" + text + "\" for " + TypeText(type) + ": " + want};
  };
  switch (type) {
    case platform::kRegSz:
    case platform::kRegExpandSz:
    case platform::kRegLink:
      return text + '\0';
    case platform::kRegMultiSz: {
      // Items end at each separator; a separator at the very end ends the last item, an empty item
      // anywhere else is refused, as the platform refuses it.
      std::string out;
      std::size_t start = 0;
      while (start < text.size()) {
        const std::size_t at = separator.empty() ? std::string::npos : text.find(separator, start);
        const std::size_t stop = at == std::string::npos ? text.size() : at;
        if (stop == start) throw bad("an empty item");
        out.append(text, start, stop - start);
        out += '\0';
        start = at == std::string::npos ? text.size() : at + separator.size();
      }
      return out + '\0';
    }
    case platform::kRegDword:
    case platform::kRegDwordBigEndian:
    case platform::kRegQword: {
      const bool qword = type == platform::kRegQword;
      // The platform's tool takes a QWORD without /d as 0, a DWORD not.
      if (!data && qword) return LittleEndianBytes(0, 8);
      const auto n = ParseNumber(text, qword ? UINT64_MAX : UINT32_MAX);
      if (!n)
        throw bad(qword ? "a number below 2^64, decimal or 0x hex"
                        : "a number below 2^32, decimal or 0x hex");
      std::string out = LittleEndianBytes(*n, qword ? 8 : 4);
      // The type's documented byte order, which Wine's tool does not keep.
      if (type == platform::kRegDwordBigEndian) out = std::string(out.rbegin(), out.rend());
      return out;
    }
    case platform::kRegNone: {
      // The platform's tool stores REG_NONE data as a UTF-16 string with its NUL, not as hex.
      const std::u16string units = regfile::Utf8ToUtf16(text);
      std::string out;
      for (char16_t u : units) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
      }
      return out + std::string(2, '\0');
    }
    default: {
      const auto bytes = ParseHexBytes(text);
      if (!bytes) throw bad("hex digits");
      return *bytes;
    }
  }
}

std::string DataText(const platform::RegistryValue& v, std::string_view separator) {
  std::string text = v.data;
  switch (v.type) {
    case platform::kRegSz:
    case platform::kRegExpandSz:
    case platform::kRegLink:
      if (!text.empty() && text.back() == '\0') text.pop_back();
      return text;
    case platform::kRegMultiSz: {
      while (!text.empty() && text.back() == '\0') text.pop_back();
      std::string out;
      for (char c : text) {
        if (c == '\0')
          out += separator;
        else
          out += c;
      }
      return out;
    }
    case platform::kRegDword:
    case platform::kRegQword:
      if (v.data.size() == (v.type == platform::kRegDword ? 4u : 8u)) return HexNumber(LittleEndian(v.data));
      return HexBytes(v.data);
    case platform::kRegDwordBigEndian:
      if (v.data.size() == 4) return HexNumber(LittleEndian(std::string(v.data.rbegin(), v.data.rend())));
      return HexBytes(v.data);
    default:
      return HexBytes(v.data);
  }
}

}  // namespace kalmora::regtool
