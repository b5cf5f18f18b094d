#include "ini/IniText.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "base/AsciiCase.h"
#include "base/CString.h"
#include "base/Utf.h"

namespace kalmora::ini {

namespace {

// A NUL ends a name or value the way it ends a C string; the line itself still runs to its line end.
using base::CutAtNul;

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

std::size_t TextStart(std::string_view bytes) {
  return bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
}

// Decodes a UTF-16 file into storage as UTF-8, a line at a time, splitting at LF, CR and CRLF.
// line(begin, from) is told, after each line, its byte offset in the file and where its text starts
// in storage.
template <class OnLine>
void DecodeUtf16Lines(std::string_view bytes, std::string& storage, const OnLine& line) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const bool big_endian = b(0) == 0xFE;
  const std::size_t units_end = bytes.size() - (bytes.size() % 2);
  const auto unit = [&](std::size_t i) -> std::uint32_t {
    return big_endian ? (b(i) << 8 | b(i + 1)) : (b(i + 1) << 8 | b(i));
  };
  std::size_t at = 2;
  while (at < units_end) {
    const std::size_t begin = at;
    const std::size_t text_begin = storage.size();
    while (at < units_end && unit(at) != '\n' && unit(at) != '\r') {
      const auto next = static_cast<char16_t>(at + 2 < units_end ? unit(at + 2) : 0);
      at += 2 * base::AppendUtf16Unit(storage, static_cast<char16_t>(unit(at)), next,
                                      base::LoneSurrogate::kReplace);
    }
    line(begin, text_begin);
    if (at < units_end && unit(at) == '\r') at += 2;
    if (at < units_end && unit(at) == '\n') at += 2;
  }
}

// Each code unit gives at most three bytes of UTF-8; a pair gives four for two units. Reserved, not
// touched: only what is written takes memory.
void ReserveUtf8Of(std::string_view bytes, std::string& storage) {
  storage.reserve(bytes.size() / 2 * 3 + 1);
}

// Splits at LF, CR and CRLF. Lines of a UTF-16 file are converted into storage, which the views then
// point into; storage is reserved up front so that it never moves.
std::vector<Line> SplitLines(std::string_view bytes, std::string& storage) {
  std::vector<Line> lines;
  if (IsUtf16(bytes)) {
    ReserveUtf8Of(bytes, storage);
    DecodeUtf16Lines(bytes, storage, [&](std::size_t begin, std::size_t text_begin) {
      lines.push_back({begin, std::string_view(storage).substr(text_begin)});
    });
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

std::size_t LineEnd(std::string_view text, std::size_t at) {
  // The first CR or LF, looked for in blocks, so that a file of one kind of line end alone is not
  // searched to its end for the other at every line.
  constexpr std::size_t kBlock = 256;
  while (at < text.size()) {
    const std::size_t size = std::min(kBlock, text.size() - at);
    const char* block = text.data() + at;
    const auto* lf = static_cast<const char*>(std::memchr(block, '\n', size));
    const std::size_t before_lf = lf != nullptr ? static_cast<std::size_t>(lf - block) : size;
    if (const auto* cr = static_cast<const char*>(std::memchr(block, '\r', before_lf)))
      return at + static_cast<std::size_t>(cr - block);
    if (lf != nullptr) return at + before_lf;
    at += size;
  }
  return text.size();
}

struct HeaderLine {
  std::size_t begin;  // the line's first byte
  std::size_t end;    // its line end
  std::string_view name;
};

// The first header line at or after from, which is a line's start or end. Lines start at start and
// after every CR and LF, as SplitLines has them. A header's '[' is the first byte of its line that
// is not a blank, so only the '[' bytes need a look.
std::optional<HeaderLine> NextHeader(std::string_view text, std::size_t start, std::size_t from) {
  for (std::size_t at = text.find('[', from); at != std::string_view::npos; at = text.find('[', at + 1)) {
    std::size_t begin = at;
    while (begin > start && IsIniSpace(text[begin - 1])) --begin;
    if (begin > start && text[begin - 1] != '\n' && text[begin - 1] != '\r') continue;
    const std::size_t end = LineEnd(text, at);
    if (const auto name = HeaderName(TrimIniSpace(text.substr(begin, end - begin))))
      return HeaderLine{begin, end, *name};
    if (end == text.size()) break;
    at = end;  // no other '[' on this line can start it
  }
  return std::nullopt;
}

// The entry lines of text in [from, end), where from is a line's start or end: visit(begin, name,
// line) gets each line's offset, its entry name and the trimmed line, and returns whether to go on.
template <class Visit>
void ForEachEntry(std::string_view text, std::size_t from, std::size_t end, const Visit& visit) {
  for (std::size_t at = from; at < end;) {
    const std::size_t line_end = std::min(LineEnd(text, at), end);
    const std::string_view line = TrimIniSpace(text.substr(at, line_end - at));
    // A '[' line inside a section is one that is not a header: neither a header nor an entry.
    if (!line.empty() && line.front() != '[') {
      const std::size_t equals = line.find('=');
      if (equals != std::string_view::npos && !visit(at, CutAtNul(TrimRight(line.substr(0, equals))), line))
        return;
    }
    at = line_end + 1;
  }
}

// Every header line of a file: visit(name, begin) with the line's byte offset in the file. A UTF-16
// file is decoded a line at a time, so the name is valid only during the call.
template <class Visit>
void ForEachHeader(std::string_view bytes, const Visit& visit) {
  if (IsUtf16(bytes)) {
    std::string line;
    DecodeUtf16Lines(bytes, line, [&](std::size_t begin, std::size_t) {
      if (const auto name = HeaderName(TrimIniSpace(line))) visit(*name, begin);
      line.clear();
    });
    return;
  }
  const std::size_t start = TextStart(bytes);
  for (auto header = NextHeader(bytes, start, start); header;
       header = NextHeader(bytes, start, header->end)) {
    visit(header->name, header->begin);
  }
}

std::string_view EntryValue(std::string_view line) {
  return Unquote(CutAtNul(TrimLeft(line.substr(line.find('=') + 1))));
}

bool IsListed(std::string_view name) { return name.empty() || name.front() != ';'; }

constexpr std::size_t kMinIndexBudget = std::size_t{64} << 10;
constexpr std::size_t kNoSlot = 0xFFFFFFFF;

std::size_t IndexBudget(std::size_t covered) { return std::max(kMinIndexBudget, covered / 4); }

// The offset kept for name, if the index has it; name_at(offset) reads a kept name back.
template <class NameAt>
std::optional<std::size_t> FindFirst(const IniReader::FirstIndex& index, std::string_view name,
                                     const NameAt& name_at) {
  if (index.slots.empty()) return std::nullopt;
  const std::size_t mask = index.slots.size() - 1;
  for (std::size_t at = base::AsciiFoldHash(name) & mask; index.slots[at] != 0; at = (at + 1) & mask) {
    if (SameName(name_at(index.slots[at] - 1), name)) return index.slots[at] - 1;
  }
  return std::nullopt;
}

// Keeps offset for name unless the index has the name already; false when the index cannot take
// it, and then keeps nothing more.
template <class NameAt>
bool KeepFirst(IniReader::FirstIndex& index, std::string_view name, std::size_t offset,
               const NameAt& name_at) {
  if (index.count > 0 && SameName(index.recent, name)) return true;
  if (FindFirst(index, name, name_at)) {
    index.recent = name;
    return true;
  }
  if (offset >= kNoSlot) return false;
  if ((index.count + 1) * 2 > index.slots.size()) {
    const std::size_t grown = std::max<std::size_t>(16, index.slots.size() * 2);
    if ((index.slots.size() + grown) * sizeof(std::uint32_t) > index.budget) return false;
    std::vector<std::uint32_t> slots;
    try {
      slots.resize(grown);
    } catch (const std::bad_alloc&) {
      return false;
    }
    for (const std::uint32_t slot : index.slots) {
      if (slot == 0) continue;
      std::size_t at = base::AsciiFoldHash(name_at(slot - 1)) & (grown - 1);
      while (slots[at] != 0) at = (at + 1) & (grown - 1);
      slots[at] = slot;
    }
    index.slots = std::move(slots);
  }
  const std::size_t mask = index.slots.size() - 1;
  std::size_t at = base::AsciiFoldHash(name) & mask;
  while (index.slots[at] != 0) at = (at + 1) & mask;
  index.slots[at] = static_cast<std::uint32_t>(offset + 1);
  ++index.count;
  index.recent = name;
  return true;
}

}  // namespace

bool IsIniSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\x1a'; }

std::string_view TrimIniSpace(std::string_view text) { return TrimRight(TrimLeft(text)); }

bool SameName(std::string_view a, std::string_view b) { return base::AsciiEqualNoCase(a, b); }

bool IsUtf16(std::string_view bytes) {
  if (bytes.size() < 2) return false;
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  const auto b1 = static_cast<unsigned char>(bytes[1]);
  return (b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF);
}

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
  std::vector<ByteRange> converted;  // where each name of a UTF-16 file is in storage, once it stops growing
  const bool utf16 = IsUtf16(bytes);
  ForEachHeader(bytes, [&](std::string_view name, std::size_t begin) {
    if (!spans.empty()) spans.back().end = begin;
    spans.push_back({name, begin, bytes.size()});
    if (!utf16) return;
    converted.emplace_back(storage.size(), name.size());
    storage += name;
  });
  for (std::size_t i = 0; i < converted.size(); ++i) {
    spans[i].name = std::string_view(storage).substr(converted[i].first, converted[i].second);
  }
  return spans;
}

void ForEachSectionName(std::string_view bytes, const std::function<void(std::string_view name)>& visit) {
  ForEachHeader(bytes, [&visit](std::string_view name, std::size_t) { visit(name); });
}

std::optional<std::vector<ByteRange>> RangesWithoutSections(std::string_view bytes, std::string_view name) {
  std::vector<ByteRange> kept;
  bool found = false;
  bool cutting = false;
  std::size_t kept_from = 0;
  ForEachHeader(bytes, [&](std::string_view header, std::size_t begin) {
    const bool match = SameName(header, name);
    if (match && !cutting && begin > kept_from) kept.emplace_back(kept_from, begin);
    if (!match && cutting) kept_from = begin;
    cutting = match;
    found = found || match;
  });
  if (!found) return std::nullopt;
  if (!cutting && bytes.size() > kept_from) kept.emplace_back(kept_from, bytes.size());
  return kept;
}

namespace {
constexpr std::size_t kPiece = std::size_t{1} << 20;
}  // namespace

bool IniTextReading::Start(std::size_t size) {
  expected_ = size;
  // The kind is known from the first two bytes, so the first read asks for those alone.
  try {
    text_.resize(2);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

char* IniTextReading::Room(std::size_t& room) {
  try {
    if (converted()) {
      if (piece_.empty()) piece_.resize(kPiece + 1);
      room = kPiece;
      return piece_.data() + carried_;
    }
    if (have_ == text_.size()) {
      text_.resize(kind_ == Kind::kUnknown ? 2 : std::max(expected_ + 1, text_.size() * 2));
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  room = text_.size() - have_;
  return text_.data() + have_;
}

void IniTextReading::Took(std::size_t got) {
  if (converted()) {
    Convert(std::string_view(piece_.data(), carried_ + got));
    return;
  }
  have_ += got;
  if (kind_ != Kind::kUnknown || have_ < 2) return;
  const std::string_view start(text_.data(), 2);
  kind_ = !IsUtf16(start) ? Kind::kBytes : start[0] == '\xFF' ? Kind::kUtf16Le : Kind::kUtf16Be;
  if (converted()) {
    text_ = std::string();
    // Lines joined by LF read as the lines themselves: no line of the file holds a CR or an LF.
    text_.reserve(expected_ / 2 * 3 + 1);
  }
}

void IniTextReading::Convert(std::string_view bytes) {
  const auto b = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]));
  };
  const bool big_endian = kind_ == Kind::kUtf16Be;
  const std::size_t units_end = bytes.size() - bytes.size() % 2;
  for (std::size_t at = 0; at < units_end; at += 2) {
    const std::uint32_t unit = big_endian ? (b(at) << 8 | b(at + 1)) : (b(at + 1) << 8 | b(at));
    // A high half waits for the unit after it, which may come with the next piece.
    if (high_ != 0) {
      const auto high = static_cast<char16_t>(std::exchange(high_, 0));
      if (base::AppendUtf16Unit(text_, high, static_cast<char16_t>(unit), base::LoneSurrogate::kReplace) == 2)
        continue;
    }
    if (unit == '\r' || unit == '\n') {
      if (unit == '\r' || !after_cr_) text_ += '\n';
      after_cr_ = unit == '\r';
      in_line_ = false;
      continue;
    }
    after_cr_ = false;
    in_line_ = true;
    if (unit >= 0xD800 && unit < 0xDC00) {
      high_ = unit;
    } else {
      base::AppendUtf16Unit(text_, static_cast<char16_t>(unit), 0, base::LoneSurrogate::kReplace);
    }
  }
  carried_ = bytes.size() - units_end;
  if (carried_ != 0) piece_[0] = bytes[units_end];
}

std::string IniTextReading::Finish() {
  if (!converted()) {
    text_.resize(have_);
    return std::move(text_);
  }
  if (high_ != 0)
    base::AppendUtf16Unit(text_, static_cast<char16_t>(high_), 0, base::LoneSurrogate::kReplace);
  if (in_line_) text_ += '\n';
  high_ = 0;
  in_line_ = false;
  piece_ = std::string();
  return std::move(text_);
}

IniReader::IniReader(std::string bytes) {
  if (!IsUtf16(bytes)) {
    held_ = std::move(bytes);
    text_ = held_;
    start_ = TextStart(text_);
    IndexHeaders();
    return;
  }
  IniTextReading reading;
  if (!reading.Start(bytes.size())) throw std::bad_alloc();
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t room = 0;
    char* into = reading.Room(room);
    if (into == nullptr) throw std::bad_alloc();
    const std::size_t take = std::min(room, bytes.size() - at);
    std::memcpy(into, bytes.data() + at, take);
    reading.Took(take);
    at += take;
  }
  bytes = std::string();
  held_ = reading.Finish();
  text_ = held_;
  IndexHeaders();
}

IniReader::IniReader(IniTextReading& reading) {
  const bool converted = reading.converted();
  held_ = reading.Finish();
  text_ = held_;
  if (!converted) start_ = TextStart(text_);
  IndexHeaders();
}

void IniReader::IndexHeaders() {
  headers_.budget = IndexBudget(text_.size());
  headers_end_ = text_.size();
  const auto name_at = [this](std::size_t begin) { return HeaderNameAt(begin); };
  for (auto header = NextHeader(text_, start_, start_); header;
       header = NextHeader(text_, start_, header->end)) {
    if (!KeepFirst(headers_, header->name, header->begin, name_at)) {
      headers_end_ = header->begin;
      break;
    }
  }
}

std::string_view IniReader::HeaderNameAt(std::size_t begin) const {
  return *HeaderName(TrimIniSpace(text_.substr(begin, LineEnd(text_, begin) - begin)));
}

IniReader::Section* IniReader::Find(std::string_view name) {
  // A run reads one section's values one after the other.
  if (recent_ != nullptr && SameName(recent_name_, name)) return recent_;
  std::optional<std::size_t> begin =
      FindFirst(headers_, name, [this](std::size_t at) { return HeaderNameAt(at); });
  for (auto header = begin ? std::nullopt : NextHeader(text_, start_, headers_end_); header;
       header = NextHeader(text_, start_, header->end)) {
    if (SameName(header->name, name)) {
      begin = header->begin;
      break;
    }
  }
  if (!begin) return nullptr;
  const auto [it, fresh] = sections_.try_emplace(*begin);
  Section& section = it->second;
  if (fresh) {
    section.body = LineEnd(text_, *begin);
    const auto next = NextHeader(text_, start_, section.body);
    section.end = next ? next->begin : text_.size();
  }
  recent_ = &section;
  recent_name_ = HeaderNameAt(*begin);
  return &section;
}

bool IniReader::KeyList(std::string_view section_name, char* out, std::size_t room, std::size_t& written) {
  written = 0;
  const Section* section = Find(section_name);
  if (section == nullptr) return true;
  bool whole = true;
  ForEachEntry(text_, section->body, section->end, [&](std::size_t, std::string_view name, std::string_view) {
    if (!IsListed(name)) return true;
    const std::size_t take = std::min(name.size(), room - written);
    std::memcpy(out + written, name.data(), take);
    written += take;
    if (take < name.size() || written == room) {
      whole = false;
      return false;
    }
    out[written++] = '\0';
    return true;
  });
  return whole;
}

std::optional<std::string_view> IniReader::Value(std::string_view section_name, std::string_view key) {
  Section* section = Find(section_name);
  if (section == nullptr) return std::nullopt;
  const std::size_t body = section->body;
  // The line found by its name is the one whose value is read next: kept, not found again.
  std::size_t last_offset = std::string_view::npos;
  std::string_view last_line;
  const auto line_at = [&](std::size_t offset) {
    if (offset != last_offset) {
      last_offset = offset;
      last_line = TrimIniSpace(text_.substr(body + offset, LineEnd(text_, body + offset) - body - offset));
    }
    return last_line;
  };
  const auto name_at = [&](std::size_t offset) {
    const std::string_view line = line_at(offset);
    return CutAtNul(TrimRight(line.substr(0, line.find('='))));
  };
  if (!section->indexed) {
    section->indexed = true;
    section->keys.budget = IndexBudget(section->end - body);
    section->keys_end = section->end;
    ForEachEntry(text_, body, section->end, [&](std::size_t at, std::string_view name, std::string_view) {
      if (KeepFirst(section->keys, name, at - body, name_at)) return true;
      section->keys_end = at;
      return false;
    });
  }
  // Another name in the key's slot is told apart by its first bytes, without finding its line's end.
  const auto name_if_key = [&](std::size_t offset) {
    std::size_t at = body + offset;
    while (at < text_.size() && IsIniSpace(text_[at])) ++at;
    const bool maybe = text_.size() - at >= key.size() && SameName(text_.substr(at, key.size()), key);
    return maybe ? name_at(offset) : std::string_view();
  };
  if (const auto offset = FindFirst(section->keys, key, name_if_key)) return EntryValue(line_at(*offset));
  std::optional<std::string_view> value;
  ForEachEntry(text_, section->keys_end, section->end,
               [&](std::size_t, std::string_view name, std::string_view line) {
                 if (!SameName(name, key)) return true;
                 value = EntryValue(line);
                 return false;
               });
  return value;
}

}  // namespace kalmora::ini
