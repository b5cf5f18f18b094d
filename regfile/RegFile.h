#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/RegistryValue.h"
#include "base/Utf.h"

namespace kalmora::regfile {

// True for the types whose bytes are text (REG_SZ, REG_EXPAND_SZ, REG_LINK, REG_MULTI_SZ).
bool IsTextType(std::uint32_t type);

// One value as the store holds it (text types UTF-8 with their terminating NUL(s)); name "" is the default.
using Value = base::RegistryValue;

// One line of a key section: set a value, or remove it ("name"=-).
struct ValueChange {
  Value value;
  bool remove = false;
  int line = 0;
};

// One [KEY] (create it and apply its values) or [-KEY] (remove the tree) section, in file order. path is
// the full name as written, the root's name included, without the brackets.
struct KeyChange {
  std::string path;
  bool remove = false;
  int line = 0;
  std::vector<ValueChange> values;
};

struct ParseResult {
  std::vector<KeyChange> keys;
  // Empty on success; otherwise what is wrong, at 1-based line error_line (0: the file as a whole).
  std::string error;
  int error_line = 0;
  bool ok() const { return error.empty(); }
};

// Reads a .reg file's bytes: "Windows Registry Editor Version 5.00" as UTF-16LE with its BOM or as UTF-8
// (BOM optional), or "REGEDIT4" as 8-bit text passed through unchanged. Lines end in CRLF or LF. On the
// first malformed line the result holds the error and no keys.
ParseResult Parse(std::string_view file);

// One key of an export: its full name (root included) and its values in enumeration order.
struct ExportKey {
  std::string path;
  std::vector<Value> values;
};

struct ExportResult {
  std::string bytes;
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

// Where an export's bytes go, in pieces as they are made; false stops the export.
using Sink = std::function<bool(std::string_view bytes)>;

// Writes keys, in the order given, as the platform's export does: version 5.00, UTF-16LE with a BOM,
// CRLF, each key followed by its values and a blank line, hex data broken after the comma past column
// 76 (counted in UTF-16 units, as the platform counts). Parse of the result gives back every value's
// bytes unchanged; the one thing a file cannot hold, a line break or NUL in a name, fails the export.
// Bytes reach the sink in pieces of bounded size, so only the key being written is held in memory.
class Exporter {
 public:
  explicit Exporter(Sink sink);
  // False when a name cannot be written (error() says why) or the sink refused; then for every call after.
  bool Key(const ExportKey& key);
  // Hands the last bytes to the sink.
  bool Finish();
  const std::string& error() const { return error_; }

 private:
  void Units(std::u16string_view units);
  void Ascii(std::string_view text);
  void Text(std::string_view utf8);
  void Quoted(std::string_view text);
  void Hex(std::string_view bytes);
  void WriteValue(const base::RegistryValue& value);
  bool Drain(std::size_t keep_below);

  Sink sink_;
  std::string buffer_;
  // UTF-16 units since the last line break.
  std::size_t column_ = 0;
  bool failed_ = false;
  std::string error_;
};

// The whole export in memory, on Exporter; bytes empty on error.
ExportResult Export(const std::vector<ExportKey>& keys);

// The codec's text: UTF-8 to UTF-16 code units and back with the byte escapes, so any byte string
// survives an export and its parse.
inline std::u16string Utf8ToUtf16(std::string_view text) { return base::Utf8ToUtf16(text); }
inline std::string Utf16ToUtf8(std::u16string_view units) {
  return base::Utf16ToUtf8(units, base::LoneSurrogate::kEscapedBytes);
}

}  // namespace kalmora::regfile
