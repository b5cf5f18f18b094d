/*
 * Plays file, profile and registry calls against a model of what the run would have done so far,
 * and records the outcome of opens, closes, deletes, profile reads and erases as steps. Scene
 * holds that model as overlays on the real disk and registry: files deleted or written, links
 * removed, marks cleared, sections erased, keys removed. The file, profile and registry classes go
 * through it, so a later call sees the effect of an earlier one. A delete or an open takes its
 * facts and refusal from the scene before it changes anything. A written file enters the scene
 * when its handle is closed, together with the path its content comes from.
 */
#include "plan/LookOnlySeams.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <utility>

#include "base/AsciiCase.h"
#include "base/PackedList.h"
#include "ini/IniText.h"
#include "plan/Count.h"

namespace kalmora::plan {

using platform::Disposition;
using platform::FileFacts;
using platform::FileHandle;
using platform::FileKind;
using platform::KeyHandle;

namespace {

// Lines from begin to end; UTF-16 text (by its BOM) is counted in 16-bit units.
std::size_t CountLines(std::string_view bytes, std::size_t begin, std::size_t end) {
  const bool utf16 = ini::IsUtf16(bytes);
  const bool le = utf16 && bytes[0] == '\xFF';
  // All steps and look-aheads below are in units, so a CR or LF byte that is half of another
  // UTF-16 character is not taken for a line end.
  const std::size_t unit = utf16 ? 2 : 1;
  const auto at = [&](std::size_t i) -> unsigned {
    if (unit == 1) return static_cast<unsigned char>(bytes[i]);
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return le ? (a | (b << 8)) : ((a << 8) | b);
  };
  std::size_t lines = 0;
  bool open_line = false;
  // The bound keeps a whole unit inside end, so at() never reads a second byte past it; an odd
  // last byte is ignored.
  for (std::size_t i = begin; i + unit <= end; i += unit) {
    const unsigned c = at(i);
    if (c == '\r') {
      // Extra CRs add nothing, and CRLF is one line end.
      while (i + 2 * unit <= end && at(i + unit) == '\r') i += unit;
      if (i + 2 * unit <= end && at(i + unit) == '\n') i += unit;
    }
    // For "a\r\r\nb" the CRs and the LF have been stepped over as one, which counts one line here,
    // and the open "b" makes it two.
    if (c == '\r' || c == '\n') {
      ++lines;
      open_line = false;
    } else {
      open_line = true;
    }
  }
  // Text after the last line end counts as a line of its own, so a file without a final newline
  // loses none.
  return lines + (open_line ? 1 : 0);
}

// Names compare as the registry and the profile compare them: ASCII letters without regard to case.
using base::AsciiFold;
std::string Fold(std::string_view text) { return AsciiFold(text); }

// A key path as the Windows registry reads it, doubled and trailing separators dropped, so that a
// tree removed under one spelling is gone under the other. The Linux store refuses such paths, so
// they never name a removed key there.
std::string KeyName(std::string_view path) {
  std::string out;
  for (const char c : path)
    if (c != '\\' || (!out.empty() && out.back() != '\\')) out += c;
  // The loop leaves at most one separator at the end, so a single pop is enough.
  if (!out.empty() && out.back() == '\\') out.pop_back();
  return Fold(out);
}

}  // namespace

// Callers finish filling the returned step before another one is recorded, so the reference need
// not hold longer than that.
Step& Scene::Record(Step::Kind kind, std::string file) {
  Step& step = steps_.emplace_back();
  step.kind = kind;
  step.file = std::move(file);
  return step;
}

namespace {

// Two spellings of one name that differ only by "." parts and doubled separators: the file system
// reads them as one, also for a file that is not there yet.
bool SameSpelling(const std::string& a, const std::string& b) {
  if (a == b) return true;
  // With ".." in play the text alone cannot decide: a/../b is b only if a is not a link to a
  // directory elsewhere. The search also hits names such as x..y, which then match only when spelt
  // exactly alike.
  if (a.find("..") != std::string::npos || b.find("..") != std::string::npos) return false;
  // lexically_normal works on the text without touching the disk: a/./b//c and a/b/c both become
  // a/b/c.
  return std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal();
}

// Whether two names lead, through any links, to one directory entry: what a delete of one removes
// from the other. Hard links are other entries, and keep the file.
bool SameEntry(const std::string& a, const std::string& b) {
  // weakly_canonical follows links in the part of the path that exists and normalizes the rest. A
  // path that cannot be resolved counts as a different entry.
  std::error_code first;
  std::error_code second;
  const std::filesystem::path x = std::filesystem::weakly_canonical(a, first);
  const std::filesystem::path y = std::filesystem::weakly_canonical(b, second);
  return !first && !second && x == y;
}

}  // namespace

// The spelling is tried first because the disk cannot match names of a file that so far exists
// only in the scene.
bool Scene::Same(const std::string& a, const std::string& b) const {
  return SameSpelling(a, b) || look_.SameFile(a, b);
}

// Tells whether the state recorded under name also holds for path. An empty state is a deletion, a
// filled one a written file.
bool Scene::Reaches(const std::string& name, const std::optional<Copied>& state,
                    const std::string& path) const {
  if (SameSpelling(name, path)) return true;
  // A deleted name is gone for the names that lead to its entry; a written file for every name of it,
  // unless the run made it anew, when the file on disk at that name is another.
  return state ? !state->created && look_.SameFile(name, path) : SameEntry(name, path);
}

// Three answers: null when the run has not touched the path, a pointer to an empty optional when
// the file is gone, and a pointer to a filled one when the run wrote it. Apart from the static
// empty one, the pointer leads into files_ and must not be kept across a Set.
const std::optional<Scene::Copied>* Scene::Find(const std::string& path) const {
  // A removed link is gone by its own name only; the file it led to stays.
  static const std::optional<Copied> gone;
  for (const std::string& link : removed_links_)
    if (SameSpelling(link, path)) return &gone;
  if (const auto it = files_.find(path); it != files_.end()) return &it->second;
  // A name the run changed itself, however spelt, before the files on disk that others share with it.
  for (const auto& [name, state] : files_)
    if (SameSpelling(name, path)) return &state;
  for (const auto& [name, state] : files_)
    if (Reaches(name, state, path)) return &state;
  return nullptr;
}

// Drops every older state that the new one overrides, so that Find cannot meet an outdated entry
// under another name. With a written file that was on disk before, this includes its other names
// there, such as hard links.
void Scene::Set(const std::string& path, std::optional<Copied> state) {
  // A link removed earlier under this name would otherwise still hide the new state, since Find
  // looks at removed links first.
  std::erase_if(removed_links_, [&](const std::string& link) { return SameSpelling(link, path); });
  std::erase_if(files_, [&](const auto& entry) {
    return SameSpelling(entry.first, path) || SameEntry(entry.first, path) ||
           (state && !state->created && entry.second && !entry.second->created &&
            look_.SameFile(entry.first, path));
  });
  files_[path] = std::move(state);
}

FileFacts Scene::Inspect(const std::string& path) {
  FileFacts facts = look_.Inspect(path);
  const std::optional<Copied>* state = Find(path);
  if (state == nullptr) {
    // The look at the disk still follows the link to its end, although the run has removed
    // something on the way.
    if (ChainBroken(path)) facts = FileFacts{FileKind::kMissing, true};
    if (facts.kind == FileKind::kRegular && Cleared(path)) facts.read_only = false;
    return facts;
  }
  // The disk's facts are kept only for the read-only mark; existence and size now come from the
  // scene.
  const FileFacts before = facts;
  facts = FileFacts{};
  // A file deleted through another name leaves the links to it in place, so such a path is missing
  // and a link at once.
  facts.link = !*state && LinkLeft(path);
  if (*state) {
    facts.kind = FileKind::kRegular;
    facts.size = static_cast<std::uint64_t>((*state)->size);
    // Writing a file does not clear its mark, so a file that was read-only on disk stays so until
    // the run clears it.
    facts.read_only = before.kind == FileKind::kRegular && before.read_only && !Cleared(path);
  }
  return facts;
}

// Whether path is a link on disk that the run has not deleted by its own name. Deleting the file
// it leads to does not count.
bool Scene::LinkLeft(const std::string& path) const {
  for (const auto& [name, state] : files_)
    if (!state && SameSpelling(name, path)) return false;
  for (const std::string& link : removed_links_)
    if (SameSpelling(link, path)) return false;
  return look_.Inspect(path).link;
}

// Walks the links on disk by hand and asks at each hop whether the run removed the target. With x
// linking to y and y to z, deleting y removes only that link, so z stays but x now leads nowhere.
// The path itself is not checked; callers ask Find about it first.
bool Scene::ChainBroken(const std::string& path) const {
  namespace fs = std::filesystem;
  fs::path at(path);
  // As many links as the kernel follows.
  for (int hop = 0; hop < 40; ++hop) {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(at, error))) return false;
    fs::path next = fs::read_symlink(at, error);
    if (error) return false;
    // A relative link target is read from the directory that holds the link, not from the working
    // directory.
    if (next.is_relative()) next = at.parent_path() / next;
    const std::string name = next.string();
    for (const std::string& link : removed_links_)
      if (SameSpelling(link, name)) return true;
    for (const auto& [entry, state] : files_)
      if (!state && (SameSpelling(entry, name) || SameEntry(entry, name))) return true;
    at = next;
  }
  return false;
}

bool Scene::Cleared(const std::string& path) const {
  return std::any_of(cleared_.begin(), cleared_.end(),
                     [&](const std::string& name) { return Same(name, path); });
}

// Sums up the scene's state of a path for the checks that look at the real disk, so that they can
// judge the file as the run would have left it. The order matters: a file made by the run is new
// whatever marks were cleared under its name.
platform::Presumed Scene::Presume(const std::string& path) const {
  const std::optional<Copied>* state = Find(path);
  if (state == nullptr) {
    if (ChainBroken(path)) return platform::Presumed::kLinkToNothing;
    return Cleared(path) ? platform::Presumed::kMarksCleared : platform::Presumed::kAsFound;
  }
  if (!*state) return LinkLeft(path) ? platform::Presumed::kLinkToNothing : platform::Presumed::kGone;
  if ((*state)->created) return platform::Presumed::kNew;
  return Cleared(path) ? platform::Presumed::kMarksCleared : platform::Presumed::kAsFound;
}

void Scene::Deleted(const std::string& path) {
  // Deleting an untouched link takes away the link alone. It is kept apart from files_, where a
  // deletion would also count for the file behind it.
  if (Find(path) == nullptr && look_.Inspect(path).link) {
    std::erase_if(files_, [&](const auto& entry) { return SameSpelling(entry.first, path); });
    removed_links_.push_back(path);
    return;
  }
  Set(path, std::nullopt);
}

void Scene::Written(const std::string& path, std::int64_t size, const std::string& from, bool created) {
  // ContentOf runs before Set drops older entries. It also shortens chains: after copying a to b
  // and b to c, the content of c is recorded as coming from a, which can be read on disk, while b
  // was never written.
  Set(path, Copied{size, ContentOf(from), created});
}

// The path on disk that holds what the file at path would contain now. A path with no written
// state stands for itself.
std::string Scene::ContentOf(const std::string& path) const {
  const std::optional<Copied>* state = Find(path);
  return state != nullptr && *state ? (*state)->from : path;
}

// The file a profile read should really go to, or nothing when the file is deleted or the section
// erased. An untouched file is returned as it was given, not as the resolved path.
std::optional<std::string> Scene::ProfileSource(const std::string& file, const std::string& section) const {
  const std::string path = profile_look_.ProfilePath(file);
  const std::optional<Copied>* state = Find(path);
  if (state != nullptr && !*state) return std::nullopt;
  if (Erased(path, section)) return std::nullopt;
  return state != nullptr ? (*state)->from : file;
}

bool Scene::RemovedKey(KeyHandle root, const std::string& folded) const {
  for (const auto& [removed_root, removed] : removed_keys_) {
    if (removed_root != root.value()) continue;
    // A removed key covers its whole tree, but only at a separator: a\b covers a\b\c and not a\bc.
    if (folded == removed ||
        (folded.size() > removed.size() && folded.compare(0, removed.size(), removed) == 0 &&
         folded[removed.size()] == '\\'))
      return true;
  }
  return false;
}

// Nothing means that the key does not exist or was removed by the run, while an empty list is a
// key without subkeys. DeleteKey relies on this difference.
std::optional<std::vector<std::string>> Scene::SubKeyNames(KeyHandle root, const std::string& path) {
  const std::string folded = KeyName(path);
  if (RemovedKey(root, folded)) return std::nullopt;
  auto names = lister_(root, path);
  if (!names) return names;
  // The real registry still lists subkeys the run has removed, so they are taken out here.
  std::erase_if(*names,
                [&](const std::string& name) { return RemovedKey(root, folded + "\\" + Fold(name)); });
  return names;
}

void Scene::Removed(KeyHandle root, const std::string& path) {
  // Stored in the same form that RemovedKey is asked with, which lets it compare plain text.
  removed_keys_.emplace_back(root.value(), KeyName(path));
}

bool Scene::Erased(const std::string& file, const std::string& section) const {
  // Erase stores the section trimmed and folded in the same way, so the two can be compared
  // directly.
  const std::string folded = Fold(ini::TrimIniSpace(section));
  for (const auto& [erased_file, erased_section] : erased_)
    if (erased_section == folded && Same(erased_file, file)) return true;
  return false;
}

void Scene::Erase(const std::string& file, const std::string& section) {
  erased_.emplace_back(file, Fold(ini::TrimIniSpace(section)));
}

// Null for a handle that was never given out or is already closed; the calls below turn that into
// their failure value.
LookOnlyFiles::Open* LookOnlyFiles::Find(FileHandle file) {
  const auto it = open_.find(file.value());
  return it == open_.end() ? nullptr : &it->second;
}

// The engine deletes through ClearAttributesAndRemove, one step here; the two calls apart are the
// delete without its clear and a clear that is only noted.
bool LookOnlyFiles::ClearAttributes(const std::string& path) {
  // The scene's marks are left alone, so a later look at the file still shows it read-only.
  Step& step = scene_.Record(Step::Kind::kClear, path);
  step.facts = scene_.Inspect(path);
  step.ok = true;
  return true;
}

bool LookOnlyFiles::RemoveFile(const std::string& path) { return Remove(path, false); }

bool LookOnlyFiles::ClearAttributesAndRemove(const std::string& path) { return Remove(path, true); }

bool LookOnlyFiles::Remove(const std::string& path, bool clear) {
  // Facts, state and refusal are all taken before the scene changes; afterwards they would
  // describe the file as already deleted.
  const FileFacts facts = scene_.Inspect(path);
  const platform::Presumed presumed = scene_.Presume(path);
  const platform::Refusal refusal = scene_.look().WhyRemovalRefused(path, clear, presumed);
  // The clear comes before the delete, so it is noted even when the delete is then refused.
  if (clear && presumed == platform::Presumed::kAsFound && scene_.look().DeleteClearsMarks(path))
    scene_.MarksCleared(path);
  Step& step = scene_.Record(Step::Kind::kRemove, path);
  step.facts = facts;
  step.refusal = refusal;
  step.ok = refusal == platform::Refusal::kNone;
  if (step.ok) scene_.Deleted(path);
  return step.ok;
}

FileHandle LookOnlyFiles::OpenFile(const std::string& path, platform::Access access, std::uint32_t share_mode,
                                   Disposition disposition) {
  const FileFacts facts = scene_.Inspect(path);
  // The handles still open in this run exist only here, so they are handed over for the check of
  // access and share modes.
  std::vector<platform::HeldOpen> held;
  // An open of the same name however spelt is one on this file, which a look at another spelling of a
  // file the run made cannot tell on disk.
  for (const auto& [handle, open] : open_)
    held.push_back({SameSpelling(open.path, path) ? path : open.path, open.access, open.share_mode});
  const platform::Presumed presumed = scene_.Presume(path);
  const platform::Refusal refusal =
      scene_.look().WhyOpenRefused(path, access, share_mode, disposition, held, presumed);
  Step& step = scene_.Record(Step::Kind::kOpen, path);
  step.disposition = disposition;
  step.facts = facts;
  step.refusal = refusal;
  step.ok = refusal == platform::Refusal::kNone;
  // Every disposition but kOpenExisting starts the file at size 0, and only such a handle changes
  // the scene when it is closed.
  const bool emptied = disposition != Disposition::kOpenExisting;
  step.count = emptied ? 0 : static_cast<std::int64_t>(facts.size);
  if (!step.ok) return {};
  const std::intptr_t value = next_++;
  // When a copy opens its target, the source is still open for reading, and its path becomes the
  // origin of the target's content.
  std::string from;
  for (const auto& [handle, open] : open_)
    if (!open.written) from = open.path;
  // A file this run made stays one the disk does not show, however often it is written again.
  const bool created = facts.kind == FileKind::kMissing || presumed == platform::Presumed::kNew;
  // The scene does not know of the new content yet; until Close, Inspect still answers with the
  // earlier state.
  open_[value] = Open{path, step.count, 0, 0, access, share_mode, emptied, created, std::move(from)};
  return FileHandle(value);
}

std::int64_t LookOnlyFiles::Seek(FileHandle file, std::int64_t distance, platform::SeekFrom origin) {
  Open* open = Find(file);
  if (open == nullptr) return -1;
  std::int64_t base = 0;
  if (origin == platform::SeekFrom::kCurrent) base = open->position;
  if (origin == platform::SeekFrom::kEnd) base = open->size;
  // A position before the start is refused and the old one stays. Past the end is allowed: Read
  // then returns 0 and Write extends the file.
  if (base + distance < 0) return -1;
  open->position = base + distance;
  return open->position;
}

// Only the count is worked out and the buffer is left untouched, so callers must not use its
// content. With size 100 and position 90, a read of 64 returns 10.
std::int64_t LookOnlyFiles::Read(FileHandle file, void*, std::uint32_t size) {
  Open* open = Find(file);
  if (open == nullptr) return -1;
  const std::int64_t got =
      std::max<std::int64_t>(0, std::min<std::int64_t>(size, open->size - open->position));
  open->position += got;
  open->moved += got;
  return got;
}

std::int64_t LookOnlyFiles::Write(FileHandle file, const void*, std::uint32_t size) {
  Open* open = Find(file);
  if (open == nullptr) return -1;
  open->position += size;
  // Overwriting inside the file keeps its size; at position 90 of 100, a write of 64 makes it 154.
  open->size = std::max(open->size, open->position);
  open->moved += size;
  return size;
}

bool LookOnlyFiles::Truncate(FileHandle file) {
  Open* open = Find(file);
  if (open == nullptr) return false;
  // As the position may lie past the end, this can also make the file longer.
  open->size = open->position;
  return true;
}

bool LookOnlyFiles::FlushToDisk(FileHandle file) { return Find(file) != nullptr; }

bool LookOnlyFiles::Close(FileHandle file) {
  const auto it = open_.find(file.value());
  if (it == open_.end()) return false;
  Step& step = scene_.Record(Step::Kind::kClose, it->second.path);
  step.count = it->second.moved;
  step.ok = true;
  // The entry must still be there for this, so it is erased from open_ only afterwards.
  if (it->second.written)
    scene_.Written(it->second.path, it->second.size, it->second.from, it->second.created);
  open_.erase(it);
  return true;
}

// Fails without recording a step.
bool LookOnlyFiles::Rename(const std::string&, const std::string&) { return false; }

namespace {

// An empty list, as the profile returns it for a file that is not there.
std::uint32_t NothingFound(char* buffer, std::uint32_t size) {
  return base::PackedListInto({}, buffer, size);
}

}  // namespace

std::uint32_t LookOnlyProfile::ReadKeyNames(const std::string& file, const std::string& section, char* buffer,
                                            std::uint32_t size) {
  const std::optional<std::string> source = scene_.ProfileSource(file, section);
  const std::uint32_t returned =
      source ? real_.ReadKeyNames(*source, section, buffer, size) : NothingFound(buffer, size);
  Step& step = scene_.Record(Step::Kind::kKeyList, file);
  step.section = section;
  // The returned length is held within the buffer, less its final NUL. Size 0 is handled apart
  // because size - 1 would wrap around to the largest value. The NULs between names stay in the
  // text.
  step.text.assign(buffer, std::min(returned, size == 0 ? 0 : size - 1));
  step.count = returned;
  step.ok = true;
  return returned;
}

std::uint32_t LookOnlyProfile::ReadValue(const std::string& file, const std::string& section,
                                         const std::string& key, char* buffer, std::uint32_t size) {
  // A copied file does not exist at its new path, so the value is read from the file its content
  // came from.
  const std::optional<std::string> source = scene_.ProfileSource(file, section);
  const std::uint32_t copied =
      source ? real_.ReadValue(*source, section, key, buffer, size) : NothingFound(buffer, size);
  Step& step = scene_.Record(Step::Kind::kValue, file);
  step.section = section;
  step.key = key;
  step.text.assign(buffer, std::min(copied, size == 0 ? 0 : size - 1));
  step.count = copied;
  step.ok = true;
  return copied;
}

bool LookOnlyProfile::EraseSection(const std::string& file, const std::string& section) {
  Step& step = scene_.Record(Step::Kind::kErase, file);
  step.section = section;
  // ProfileSource resolves the file in the same way, so an erase noted under this path is found by
  // later reads.
  const std::string path = scene_.profile_look().ProfilePath(file);
  const FileFacts facts = scene_.Inspect(path);
  step.facts = facts;
  step.refusal = scene_.profile_look().WhyEraseRefused(path, scene_.Presume(path));
  step.ok = step.refusal == platform::Refusal::kNone;
  if (!step.ok) return false;
  // Erasing from a missing file is a success with nothing done, so the step stays ok.
  if (facts.kind != FileKind::kRegular) {
    step.text = "file missing, nothing to erase";
    return true;
  }
  // The sections are looked for in the file that really holds the bytes, while the erase is noted
  // for the path itself.
  const std::string content = scene_.ContentOf(path);
  step.text = content == path ? "file present, " : "file as copied from " + content + ", ";
  if (scene_.Erased(path, section)) {
    step.text += "section already erased by an earlier pair";
    return true;
  }
  std::string bytes;
  // The step stays ok, but the section is not noted as erased.
  if (!scene_.look().ReadWhole(content, bytes)) {
    step.text += "not readable here";
    return true;
  }
  std::string storage;
  const std::vector<ini::IniSpan> spans = ini::FindSections(bytes, storage);
  std::size_t occurrences = 0;
  std::size_t lines = 0;
  for (const ini::IniSpan& span : spans) {
    if (!ini::SameName(span.name, section)) continue;
    // Lines are counted for the first section of the name only, while count covers all of them.
    // Two sections of 3 and 5 lines give "3 lines, 2 sections of this name".
    if (occurrences++ == 0) lines = CountLines(bytes, span.begin, span.end);
  }
  if (occurrences == 0) {
    step.text += "section absent, nothing to erase";
  } else {
    step.count = static_cast<std::int64_t>(occurrences);
    step.text += "section present, " + Count(static_cast<std::int64_t>(lines), "line", "lines");
    if (occurrences > 1) step.text += ", " + Count(step.count, "section", "sections") + " of this name";
    scene_.Erase(path, section);
  }
  return true;
}

bool LookOnlyProfile::Flush(const std::string& file) {
  Step& step = scene_.Record(Step::Kind::kFlush, file);
  step.ok = true;
  return true;
}

// Turns a handle and a subpath into a root and a full path, the form in which the scene keeps
// removed keys. A handle not opened here is taken as a root itself. With a handle on Software\App,
// the path Sub gives Software\App\Sub.
std::optional<std::pair<KeyHandle, std::string>> LookOnlyRegistry::Resolve(KeyHandle base,
                                                                           const std::string& path) const {
  const auto it = open_.find(base.value());
  if (it == open_.end()) return std::make_pair(base, path);
  if (path.empty()) return std::make_pair(it->second.root, it->second.full);
  return std::make_pair(it->second.root, it->second.full + "\\" + path);
}

// Asks once, for the first key opened or deleted while top_ is set. The answer stays in refused_
// and holds for the keys below it, which are not judged again.
void LookOnlyRegistry::Judge(KeyHandle root, const std::string& full) {
  if (!top_) return;
  top_ = false;
  refused_ = scene_.WhyRemovalRefused(root, full);
}

KeyHandle LookOnlyRegistry::OpenKey(KeyHandle base, const std::string& path) {
  const auto where = Resolve(base, path);
  if (where) Judge(where->first, where->second);
  std::optional<std::vector<std::string>> names;
  if (where) names = scene_.SubKeyNames(where->first, where->second);
  Step& step = scene_.Record(Step::Kind::kOpenKey, {});
  step.key = path;
  if (where) step.root = where->first, step.full = where->second;
  step.key_refusal = refused_;
  // -1 marks a key that is not there, as distinct from 0 subkeys. The count is recorded even when
  // the removal is refused.
  step.count = names ? static_cast<std::int64_t>(names->size()) : -1;
  step.ok = names && refused_ == platform::RemovalRefusal::kNone;
  if (!step.ok) return {};
  const std::uintptr_t value = next_++;
  // The names are fixed at this moment, so the indexes of EnumSubKey do not shift when subkeys are
  // deleted while the handle is open.
  open_[value] = Key{where->first, where->second, std::move(*names)};
  return KeyHandle(value);
}

std::optional<platform::KeyInfo> LookOnlyRegistry::QueryKeyInfo(KeyHandle key) {
  const auto it = open_.find(key.value());
  if (it == open_.end()) return std::nullopt;
  platform::KeyInfo info;
  info.subkey_count = static_cast<std::uint32_t>(it->second.names.size());
  // The longest length leaves out the final NUL, so a buffer for EnumSubKey needs one byte more.
  for (const std::string& name : it->second.names)
    info.max_subkey_length =
        std::max<std::uint32_t>(info.max_subkey_length, static_cast<std::uint32_t>(name.size()));
  return info;
}

bool LookOnlyRegistry::EnumSubKey(KeyHandle key, std::uint32_t index, char* name, std::uint32_t& length) {
  const auto it = open_.find(key.value());
  if (it == open_.end() || index >= it->second.names.size()) return false;
  const std::string& found = it->second.names[index];
  // On the way in, length is the room including the NUL; on the way out, it is the name without
  // it. A name of 3 bytes needs 4 and reports 3. On failure neither name nor length is changed.
  if (found.size() + 1 > length) return false;
  std::memcpy(name, found.c_str(), found.size() + 1);
  length = static_cast<std::uint32_t>(found.size());
  return true;
}

bool LookOnlyRegistry::DeleteKey(KeyHandle base, const std::string& path) {
  const auto where = Resolve(base, path);
  if (where) Judge(where->first, where->second);
  Step& step = scene_.Record(Step::Kind::kDeleteKey, {});
  step.key = path;
  if (where) step.root = where->first, step.full = where->second;
  step.key_refusal = refused_;
  // Its subkeys went before it, so a key that exists would be deleted, unless the removal is refused.
  step.ok = where && refused_ == platform::RemovalRefusal::kNone &&
            scene_.SubKeyNames(where->first, where->second).has_value();
  // From here on the key and all below it are gone from SubKeyNames, so a second delete of the
  // same key fails.
  if (step.ok) scene_.Removed(where->first, where->second);
  return step.ok;
}

bool LookOnlyRegistry::CloseKey(KeyHandle key) { return open_.erase(key.value()) != 0; }

}  // namespace kalmora::plan
