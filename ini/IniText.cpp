#include "ini/IniText.h"

#include <cstdint>
#include <optional>

#include "platform/AsciiCase.h"

namespace kalmora::ini {

namespace {

// A NUL ends a name or value the way it ends a C string; the line itself still runs to its line end.
std::string_view CutAtNul(std::string_view text) { return text.substr(0, text.find('\0')); }

std::string_view TrimLeft(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && IsIniSpace(text[at])) ++at;
  return text.substr(at);
}

std::string_view TrimRight(std::string_view text) {
  std::size_t size = text.size();
  while (size > 0 && IsIniSpace(text[size - 1])) --size;
  return text.substr(0, size);
}

std::string_view Unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

struct Line {
  std::size_t begin;  // byte offset of the line's first byte
  std::string_view text;
};

void AppendUtf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

bool IsUtf16(std::string_view bytes) {
  if (bytes.size() < 2) return false;
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  const auto b1 = static_cast<unsigned char>(bytes[1]);
  return (b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF);
}

std::size_t TextStart(std::string_view bytes) {
  return bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
}

// Splits at LF, CR and CRLF. Lines of a UTF-16 file are converted into storage, which the views then
// point into; storage is reserved up front so that it never moves.
std::vector<Line> SplitLines(std::string_view bytes, std::string& storage) {
  std::vector<Line> lines;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (IsUtf16(bytes)) {
    const bool big_endian = b(0) == 0xFE;
    // Each code unit gives at most three bytes of UTF-8; a pair gives four for two units.
    storage.reserve(bytes.size() / 2 * 3 + 1);
    const std::size_t units_end = bytes.size() - (bytes.size() % 2);
    const auto unit = [&](std::size_t i) -> std::uint32_t {
      return big_endian ? (b(i) << 8 | b(i + 1)) : (b(i + 1) << 8 | b(i));
    };
    std::size_t at = 2;
    while (at < units_end) {
      const std::size_t begin = at;
      const std::size_t text_begin = storage.size();
      while (at < units_end && unit(at) != '\n' && unit(at) != '\r') {
        std::uint32_t code = unit(at);
        at += 2;
        if (code >= 0xD800 && code < 0xDC00 && at < units_end && unit(at) >= 0xDC00 && unit(at) < 0xE000) {
          code = 0x10000 + ((code - 0xD800) << 10) + (unit(at) - 0xDC00);
          at += 2;
        } else if (code >= 0xD800 && code < 0xE000) {
          code = 0xFFFD;  // a lone surrogate has no UTF-8 form
        }
        AppendUtf8(storage, code);
      }
      lines.push_back({begin, std::string_view(storage).substr(text_begin)});
      if (at < units_end && unit(at) == '\r') at += 2;
      if (at < units_end && unit(at) == '\n') at += 2;
    }
    return lines;
  }

  std::size_t at = TextStart(bytes);
  while (at < bytes.size()) {
    const std::size_t begin = at;
    while (at < bytes.size() && bytes[at] != '\n' && bytes[at] != '\r') ++at;
    lines.push_back({begin, bytes.substr(begin, at - begin)});
    if (at < bytes.size() && bytes[at] == '\r') ++at;
    if (at < bytes.size() && bytes[at] == '\n') ++at;
  }
  return lines;
}

// The one rule for a header line, given trimmed: it starts with '[' and has a ']', and the name runs
// to the last ']' on the line.
std::optional<std::string_view> HeaderName(std::string_view text) {
  if (text.empty() || text.front() != '[') return std::nullopt;
  const std::size_t close = text.rfind(']');
  if (close == std::string_view::npos) return std::nullopt;
  return CutAtNul(TrimIniSpace(text.substr(1, close - 1)));
}

}  // namespace

bool IsIniSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\x1a'; }

std::string_view TrimIniSpace(std::string_view text) { return TrimRight(TrimLeft(text)); }

bool SameName(std::string_view a, std::string_view b) { return platform::AsciiEqualNoCase(a, b); }

IniDocument ParseIni(std::string_view bytes) {
  IniDocument document;
  std::string storage;
  IniSection* current = nullptr;
  for (const Line& line : SplitLines(bytes, storage)) {
    const std::string_view text = TrimIniSpace(line.text);
    if (text.empty()) continue;
    if (text.front() == '[') {
      const std::optional<std::string_view> name = HeaderName(text);
      if (!name) continue;  // not a header, not an entry
      if (current != nullptr) current->end = line.begin;
      IniSection& section = document.sections.emplace_back();
      section.name = *name;
      section.begin = line.begin;
      current = &section;
      continue;
    }
    if (current == nullptr) continue;
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    IniEntry entry;
    entry.name = CutAtNul(TrimRight(text.substr(0, equals)));
    entry.value = Unquote(CutAtNul(TrimLeft(text.substr(equals + 1))));
    entry.listed = entry.name.empty() || entry.name.front() != ';';
    current->entries.push_back(std::move(entry));
  }
  if (current != nullptr) current->end = bytes.size();
  return document;
}

std::vector<IniSpan> FindSections(std::string_view bytes, std::string& storage) {
  std::vector<IniSpan> spans;
  const auto open = [&](std::string_view name, std::size_t begin) {
    if (!spans.empty()) spans.back().end = begin;
    spans.push_back({name, begin, bytes.size()});
  };
  if (IsUtf16(bytes)) {
    for (const Line& line : SplitLines(bytes, storage)) {
      if (const auto name = HeaderName(TrimIniSpace(line.text))) open(*name, line.begin);
    }
    return spans;
  }
  // Lines start at the text's start and after every CR and LF, as SplitLines has them. A header's
  // '[' is the first byte of its line that is not a blank, so only the '[' bytes need a look.
  const std::size_t start = TextStart(bytes);
  for (std::size_t at = bytes.find('[', start); at != std::string_view::npos; at = bytes.find('[', at + 1)) {
    std::size_t begin = at;
    while (begin > start && IsIniSpace(bytes[begin - 1])) --begin;
    if (begin > start && bytes[begin - 1] != '\n' && bytes[begin - 1] != '\r') continue;
    std::size_t end = at;
    while (end < bytes.size() && bytes[end] != '\n' && bytes[end] != '\r') ++end;
    if (const auto name = HeaderName(TrimIniSpace(bytes.substr(begin, end - begin)))) open(*name, begin);
    if (end == bytes.size()) break;
    at = end;  // no other '[' on this line can start it
  }
  return spans;
}

std::optional<std::vector<ByteRange>> RangesWithoutSections(std::string_view bytes, std::string_view name) {
  std::string storage;
  std::vector<ByteRange> kept;
  bool found = false;
  std::size_t kept_from = 0;
  for (const IniSpan& span : FindSections(bytes, storage)) {
    if (!SameName(span.name, name)) continue;
    found = true;
    if (span.begin > kept_from) kept.emplace_back(kept_from, span.begin);
    kept_from = span.end;
  }
  if (!found) return std::nullopt;
  if (bytes.size() > kept_from) kept.emplace_back(kept_from, bytes.size());
  return kept;
}

}  // namespace kalmora::ini
