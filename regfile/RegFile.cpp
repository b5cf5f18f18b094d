/*
 * Turns .reg text into a list of key changes and writes registry keys out as such text. Parse
 * settles the encoding, splits the lines, checks the header and hands the rest to a Parser, whose
 * one index moves over keys, values and continuation lines; the first failure stops it and empties
 * the result. Exporter collects UTF-16LE in a buffer and passes it to a sink in pieces, so Finish
 * must follow the last key to hand over what remains. Both directions share IsTextType to decide
 * which hex data is text to be converted.
 */
#include "regfile/RegFile.h"

#include <charconv>
#include <cstddef>
#include <optional>
#include <system_error>
#include <utility>

namespace kalmora::regfile {

namespace {

constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
constexpr std::string_view kHeader4 = "REGEDIT4";
// The platform's export breaks a hex line after the first comma past this column, so lines stay within 80.
constexpr std::size_t kHexBreakColumn = 76;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s) { return TrimRight(TrimLeft(s)); }

// A run of 1..max_digits hex digits as a number; nothing for anything else (a sign or 0x included).
std::optional<std::uint32_t> ParseHexNumber(std::string_view s, std::size_t max_digits) {
  // The limit counts leading zeros too. Callers pass at most 8, so the number fits 32 bits.
  if (s.empty() || s.size() > max_digits) return std::nullopt;
  std::uint32_t n = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), n, 16);
  // The end check refuses a partial match: "1g" stops after the 1.
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

std::u16string FromUtf16Le(std::string_view bytes) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  // An odd last byte is no code unit; the platform's own conversion drops it too.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // Low byte first: 41 00 gives 0x0041. Without the unsigned casts a byte of 0x80 or more could
    // be sign-extended and spoil the other half.
    units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                   static_cast<unsigned char>(bytes[i + 1]) << 8);
  }
  return units;
}

std::string ToUtf16Le(std::u16string_view units) {
  std::string bytes;
  bytes.reserve(units.size() * 2);
  for (char16_t u : units) {
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  }
  return bytes;
}

// The text is a view into the string that was split, which must outlive the line.
struct Line {
  std::string_view text;
  int number = 0;
};

// Never returns an empty list: empty text gives one empty line, and text ending in a line feed
// gives an empty last one. Numbers start at 1, and both "\n" and "\r\n" end a line.
std::vector<Line> SplitLines(std::string_view text) {
  std::vector<Line> lines;
  int number = 1;
  while (true) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back({line, number++});
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Meant for one Run: the error is not cleared, so a parser that has failed reads no further.
class Parser {
 public:
  Parser(std::vector<Line> lines, bool unicode) : lines_(std::move(lines)), unicode_(unicode) {}

  ParseResult Run(std::size_t first) {
    ParseResult result;
    // The index is a member because HexValue moves it over continuation lines; the increment here
    // then steps past the last line it used.
    for (index_ = first; index_ < lines_.size() && error_.empty(); ++index_) {
      const Line& line = lines_[index_];
      const std::string_view text = Trim(line.text);
      if (text.empty() || text.front() == ';') continue;
      if (text.front() == '[') {
        KeySection(text, line.number, result.keys);
      } else if (text.front() == '"' || text.front() == '@') {
        if (result.keys.empty()) {
          Fail(line.number, "a value before the first key");
        } else if (result.keys.back().remove) {
          Fail(line.number, "a value under a key that is being removed");
        } else {
          ValueLine(text, line.number, result.keys.back());
        }
      } else {
        Fail(line.number, "not a key, a value or a comment");
      }
    }
    if (!error_.empty()) {
      // All or nothing: keys read before the error are dropped too.
      result.keys.clear();
      result.error = error_;
      result.error_line = error_line_;
    }
    return result;
  }

 private:
  void Fail(int line, std::string what) {
    // The first failure is the one reported.
    if (!error_.empty()) return;
    error_ = std::move(what);
    error_line_ = line;
  }

  void KeySection(std::string_view text, int number, std::vector<KeyChange>& keys) {
    // The name runs to the last ']', so a key name may hold ']' itself.
    if (text.back() != ']') return Fail(number, "a key line without its closing ']'");
    // The text starts with '[' and ends with ']', so it has at least two characters and the
    // subtraction cannot wrap; "[]" leaves an empty path, refused below.
    std::string_view path = text.substr(1, text.size() - 2);
    KeyChange key;
    key.line = number;
    if (!path.empty() && path.front() == '-') {
      key.remove = true;
      path.remove_prefix(1);
    }
    if (path.empty()) return Fail(number, "a key line without a key name");
    key.path = std::string(path);
    // A key named twice gives two entries, kept in file order.
    keys.push_back(std::move(key));
  }

  // A quoted string at the start of s, its escapes resolved; s is left after the closing quote.
  std::optional<std::string> QuotedString(std::string_view& s, int number) {
    std::string out;
    // Starts past the opening quote. The written C:\\a\b comes out as C:\a\b: the pair becomes one
    // backslash, the lone one stays.
    std::size_t i = 1;
    for (; i < s.size() && s[i] != '"'; ++i) {
      // Only \\ and \" are escapes; any other backslash is kept, as hand-written paths expect.
      if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) ++i;
      out += s[i];
    }
    // Also reached when the last quote is escaped, since that one counts as text.
    if (i >= s.size()) {
      Fail(number, "a string without its closing '\"'");
      return std::nullopt;
    }
    s.remove_prefix(i + 1);
    return out;
  }

  void ValueLine(std::string_view text, int number, KeyChange& key) {
    ValueChange change;
    change.line = number;
    std::string_view rest = text;
    if (rest.front() == '@') {
      // The name stays empty, which stands for the key's default value.
      rest.remove_prefix(1);
    } else {
      auto name = QuotedString(rest, number);
      if (!name) return;
      change.value.name = std::move(*name);
    }
    rest = TrimLeft(rest);
    if (rest.empty() || rest.front() != '=') return Fail(number, "a value name without '='");
    rest = TrimLeft(rest.substr(1));

    if (rest == "-") {
      change.remove = true;
      change.value.type = base::kRegNone;
    } else if (!rest.empty() && rest.front() == '"') {
      auto data = QuotedString(rest, number);
      if (!data) return;
      if (!Trim(rest).empty()) return Fail(number, "text after the closing '\"'");
      change.value.type = base::kRegSz;
      // The NUL is part of the stored data; QuotableString looks for it on export.
      change.value.data = std::move(*data) + '\0';
    } else if (rest.starts_with("dword:")) {
      const auto n = ParseHexNumber(Trim(rest.substr(6)), 8);
      if (!n) return Fail(number, "dword data is not 1 to 8 hex digits");
      change.value.type = base::kRegDword;
      // Low byte first, as the store keeps it: dword:12 gives 12 00 00 00.
      for (int shift = 0; shift < 32; shift += 8) change.value.data += static_cast<char>(*n >> shift & 0xFF);
    } else if (rest.starts_with("hex")) {
      if (!HexValue(rest.substr(3), number, change.value)) return;
    } else {
      return Fail(number, "unknown value data");
    }
    key.values.push_back(std::move(change));
  }

  // hex:… or hex(N):…, continued on the following lines while a line ends in '\'.
  bool HexValue(std::string_view rest, int number, Value& value) {
    value.type = base::kRegBinary;
    if (rest.starts_with("(")) {
      const std::size_t close = rest.find(')');
      // For "(2):" the ')' is at 2, so one digit is taken and the type is 2.
      const auto type =
          close == std::string_view::npos ? std::nullopt : ParseHexNumber(rest.substr(1, close - 1), 8);
      if (!type) {
        Fail(number, "a hex(N) type that is not 1 to 8 hex digits");
        return false;
      }
      value.type = *type;
      rest.remove_prefix(close + 1);
    }
    if (!rest.starts_with(":")) {
      Fail(number, "hex data without ':'");
      return false;
    }
    rest.remove_prefix(1);
    std::string bytes;
    while (true) {
      std::string_view piece = Trim(rest);
      const bool more = !piece.empty() && piece.back() == '\\';
      // Drops the backslash and the blanks before it, leaving the comma that HexBytes allows on a
      // continued line.
      if (more) piece = TrimRight(piece.substr(0, piece.size() - 1));
      if (!HexBytes(piece, number, more, bytes)) return false;
      if (!more) break;
      if (index_ + 1 >= lines_.size()) {
        Fail(number, "a continued line at the end of the file");
        return false;
      }
      ++index_;
      rest = lines_[index_].text;
      // Errors now name the continuation line, while the change keeps the number of its first
      // line.
      number = lines_[index_].number;
    }
    // The platform's own file keeps text as UTF-16LE here; REGEDIT4's as 8-bit bytes, like the store's.
    value.data = unicode_ && IsTextType(value.type) ? Utf16ToUtf8(FromUtf16Le(bytes)) : std::move(bytes);
    return true;
  }

  // Comma-separated two-digit bytes; a trailing comma only before a continuation.
  bool HexBytes(std::string_view piece, int number, bool continued, std::string& out) {
    // No bytes at all is valid: "hex:" alone gives empty data.
    if (piece.empty()) return true;
    while (true) {
      const std::size_t comma = piece.find(',');
      const auto byte = ParseHexNumber(Trim(piece.substr(0, comma)), 2);
      if (!byte) {
        Fail(number, "hex data is not comma-separated two-digit bytes");
        return false;
      }
      out += static_cast<char>(*byte);
      if (comma == std::string_view::npos) return true;
      piece.remove_prefix(comma + 1);
      if (Trim(piece).empty()) {
        // "01,02," passes when a backslash followed it and fails when the data ends there.
        if (continued) return true;
        Fail(number, "hex data ends in a comma");
        return false;
      }
    }
  }

  std::vector<Line> lines_;
  bool unicode_;
  std::size_t index_ = 0;
  std::string error_;
  int error_line_ = 0;
};

// Whether a REG_SZ's bytes can be written as "…" and read back the same: one terminating NUL, none
// before it, and no line break.
bool QuotableString(std::string_view data) {
  if (data.empty() || data.back() != '\0') return false;
  // The length 3 is spelled out because the set itself starts with a NUL, where a plain literal
  // would end.
  return data.substr(0, data.size() - 1).find_first_of(std::string_view("\0\r\n", 3)) ==
         std::string_view::npos;
}

// Names have no hex form to fall back on, and a line break would cut the line in two.
bool WritableName(std::string_view name) {
  return name.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

}  // namespace

// The parser and the exporter must agree on this set, or text data would not survive an export and
// a parse.
bool IsTextType(std::uint32_t type) {
  return type == base::kRegSz || type == base::kRegExpandSz || type == base::kRegLink ||
         type == base::kRegMultiSz;
}

ParseResult Parse(std::string_view file) {
  std::string text;
  if (file.starts_with("\xFF\xFE")) {
    text = Utf16ToUtf8(FromUtf16Le(file.substr(2)));
  } else {
    if (file.starts_with("\xEF\xBB\xBF")) file.remove_prefix(3);
    // Without a UTF-16 mark the bytes are taken as they stand, with no conversion.
    text = std::string(file);
  }
  std::vector<Line> lines = SplitLines(text);
  std::size_t first = 0;
  while (first < lines.size() && Trim(lines[first].text).empty()) ++first;
  const std::string_view header = first < lines.size() ? Trim(lines[first].text) : std::string_view();
  if (header != kHeader5 && header != kHeader4) {
    ParseResult result;
    result.error =
        "not a registry file: the first line is neither \"Windows Registry Editor Version 5.00\" nor "
        "\"REGEDIT4\"";
    result.error_line = first < lines.size() ? lines[first].number : 1;
    return result;
  }
  // The header, not the byte order mark, decides whether hex text is UTF-16LE. The lines point
  // into the local text, which lives until Run has returned its own copies.
  return Parser(std::move(lines), header == kHeader5).Run(first + 1);
}

// Bytes are handed on in pieces of about this size.
constexpr std::size_t kSinkPiece = 1 << 16;

Exporter::Exporter(Sink sink) : sink_(std::move(sink)) {
  // Set directly, since Ascii would widen each byte of the mark and count it as a column.
  buffer_ = "\xFF\xFE";
  Ascii(kHeader5);
  Ascii("\r\n\r\n");
}

void Exporter::Units(std::u16string_view units) {
  for (char16_t u : units) {
    buffer_ += static_cast<char>(u & 0xFF);
    buffer_ += static_cast<char>(u >> 8);
    // Columns count code units, not bytes, and restart after a line feed.
    column_ = u == u'\n' ? 0 : column_ + 1;
  }
}

void Exporter::Ascii(std::string_view text) {
  for (char c : text) {
    buffer_ += c;
    // A zero high byte is right for ASCII only; other text has to go through Text.
    buffer_ += '\0';
    column_ = c == '\n' ? 0 : column_ + 1;
  }
}

void Exporter::Text(std::string_view utf8) { Units(Utf8ToUtf16(utf8)); }

void Exporter::Quoted(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    // Working byte by byte is sound in UTF-8, where neither character occurs inside a longer
    // sequence.
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  Text(quoted + '"');
}

void Exporter::Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The first byte stays on the line of the name. A continuation starts at column 2 and each
    // byte with its comma takes 3, so 25 bytes reach column 77 and the next one breaks the line.
    if (i > 0 && column_ > kHexBreakColumn) Ascii("\\\r\n  ");
    const auto b = static_cast<unsigned char>(bytes[i]);
    const char digits[3] = {kDigits[b >> 4], kDigits[b & 0xF], ','};
    Ascii(std::string_view(digits, i + 1 < bytes.size() ? 3 : 2));
    // Drains inside the value too, so large data does not pile up in the buffer. After a failure
    // the next Drain in Key reports it.
    if (buffer_.size() >= kSinkPiece && !Drain(kSinkPiece)) return;
  }
}

void Exporter::WriteValue(const base::RegistryValue& value) {
  if (value.name.empty()) {
    Ascii("@");
  } else {
    Quoted(value.name);
  }
  Ascii("=");
  // The short forms are used only where they lose nothing: a REG_SZ without its NUL becomes
  // hex(1), and a dword that is not 4 bytes long becomes hex(4).
  if (value.type == base::kRegSz && QuotableString(value.data)) {
    // Leaves off the final NUL, which ValueLine adds back.
    Quoted(std::string_view(value.data).substr(0, value.data.size() - 1));
  } else if (value.type == base::kRegDword && value.data.size() == 4) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text = "dword:";
    // From the highest byte down: 12 00 00 00 is written as 00000012.
    for (int i = 3; i >= 0; --i) {
      const auto b = static_cast<unsigned char>(value.data[static_cast<std::size_t>(i)]);
      text += kDigits[b >> 4];
      text += kDigits[b & 0xF];
    }
    Ascii(text);
  } else {
    if (value.type == base::kRegBinary) {
      Ascii("hex:");
    } else {
      static const char kDigits[] = "0123456789abcdef";
      std::string type;
      // Digits are put in front from the lowest up, so 0x10 gives "10"; the empty check makes type
      // 0 write "0".
      for (std::uint32_t t = value.type; type.empty() || t != 0; t >>= 4)
        type.insert(type.begin(), kDigits[t & 0xF]);
      Ascii("hex(" + type + "):");
    }
    Hex(IsTextType(value.type) ? ToUtf16Le(Utf8ToUtf16(value.data)) : value.data);
  }
  Ascii("\r\n");
}

bool Exporter::Drain(std::size_t keep_below) {
  // Below the threshold the bytes wait for a later call. A threshold of 0 always reaches the sink,
  // even with an empty buffer.
  if (failed_ || buffer_.size() < keep_below) return !failed_;
  if (!sink_(buffer_)) failed_ = true;
  // Cleared on failure as well, so the sink must use or copy the bytes before it returns.
  buffer_.clear();
  return !failed_;
}

bool Exporter::Key(const ExportKey& key) {
  if (failed_) return false;
  // Names are checked before the key's first byte is written, so a refused key leaves no half
  // section. The failure sticks: later calls to Key and Finish return false.
  if (!WritableName(key.path)) {
    error_ = "the key name \"" + key.path + "\" holds a line break or NUL, which a .reg file cannot hold";
    failed_ = true;
    return false;
  }
  for (const Value& value : key.values) {
    if (!WritableName(value.name)) {
      error_ =
          "a value name of \"" + key.path + "\" holds a line break or NUL, which a .reg file cannot hold";
      failed_ = true;
      return false;
    }
  }
  Text("[" + key.path + "]\r\n");
  for (const Value& value : key.values) {
    WriteValue(value);
    if (!Drain(kSinkPiece)) return false;
  }
  Ascii("\r\n");
  return Drain(kSinkPiece);
}

bool Exporter::Finish() { return Drain(0); }

ExportResult Export(const std::vector<ExportKey>& keys) {
  ExportResult result;
  Exporter exporter([&result](std::string_view bytes) {
    result.bytes.append(bytes);
    // This sink cannot fail, so a failed export comes from a refused name and has its error text.
    return true;
  });
  for (const ExportKey& key : keys) {
    if (!exporter.Key(key)) break;
  }
  if (!exporter.Finish() || !exporter.error().empty()) {
    result.error = exporter.error();
    // Earlier keys may already have been appended; a failed export returns none of them.
    result.bytes.clear();
  }
  return result;
}

}  // namespace kalmora::regfile
