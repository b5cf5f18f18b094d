/*
 * Runs the reset against seams that look but do not act, then turns the recorded calls into action
 * lines and warnings. MakePlan lets the run fill a Scene with steps, even when the run stops
 * early, and hands them to a Composer. The Composer walks the steps in call order: a key list read
 * from the script starts a pass, a value read starts or completes an entry, and other calls are
 * gathered as what the open entry caused. Closing an entry words its line from those calls. The
 * steps must stay in place while they are walked, because entries hold pointers into them.
 * FormatPlan lays the finished plan out as text.
 */
#include "plan/Plan.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/AsciiCase.h"
#include "base/PackedList.h"
#include "ini/IniText.h"
#include "plan/Count.h"
#include "reset/IniFiles.h"
#include "reset/Registry.h"
#include "reset/ResetRun.h"

namespace kalmora::plan {

using platform::FileFacts;
using platform::FileKind;

namespace {

// Values appear in double quotes; a quote and control bytes are escaped so each action stays one line.
std::string Quote(std::string_view text) {
  // A backslash passes through as it is, so a Windows path reads as it was written.
  std::string out = "\"";
  for (const char c : text) {
    // Through a signed char, bytes from 0x80 up would compare below 0x20 and be escaped; as
    // unsigned they pass, which keeps UTF-8 text readable.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"') {
      out += "\\\"";
    } else if (byte < 0x20 || byte == 0x7F) {
      // Backslash, x, two hex digits and the closing NUL fill the five bytes exactly: a tab
      // becomes \x09.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Key names are set in brackets without quoting or escaping: keys a and b give [a, b], no keys
// give [].
std::string Keys(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? ", " : "") + keys[i];
  return out + "]";
}

// What a refusal of the file functions means to the reader; the decision itself is the backend's.
std::string Why(platform::Refusal refusal) {
  // Each phrase has to read well after "the source is", "the destination is", "refused:" and "not
  // deleted:", where the callers put it. kNone falls out of the switch and gives an empty text.
  switch (refusal) {
    case platform::Refusal::kNone:
      break;
    case platform::Refusal::kMissing:
      return "missing";
    case platform::Refusal::kFolderMissing:
      return "in a folder that does not exist";
    case platform::Refusal::kFolderNotWritable:
      return "in a folder this user may not change";
    case platform::Refusal::kDirectory:
      return "a directory";
    case platform::Refusal::kSpecial:
      return "not a regular file (a device, FIFO or socket)";
    case platform::Refusal::kReadOnly:
      return "read-only";
    case platform::Refusal::kMarkKept:
      return "read-only, and this user cannot clear the mark";
    case platform::Refusal::kNoAccess:
      return "not open to this user";
    case platform::Refusal::kHeld:
      return "held by another process";
    case platform::Refusal::kHeldByRun:
      return "the same file as the source, which the copy holds";
    case platform::Refusal::kExists:
      return "present";
    case platform::Refusal::kDanglingLink:
      return "a symbolic link to nothing, which is never followed to make a file";
    case platform::Refusal::kOutOfReach:
      return "out of reach";
  }
  return "";
}

// The counterpart for registry removals; RemoveLine puts the phrase between "refused: " and ";
// nothing removed".
std::string WhyKey(platform::RemovalRefusal refusal) {
  switch (refusal) {
    case platform::RemovalRefusal::kNone:
      break;
    case platform::RemovalRefusal::kInvalidPath:
      return "the path has an empty component (a doubled or trailing \\), which the registry refuses";
    case platform::RemovalRefusal::kTooDeep:
      return "the tree is deeper than the registry holds";
    case platform::RemovalRefusal::kNotWritable:
      return "this user may not change the registry";
  }
  return "";
}

// What the Linux build makes of a value written as a Windows path; "" for any other value.
std::string ForeignPath(std::string_view value) {
#ifdef _WIN32
  (void)value;
  return "";
#else
  // Setting bit 0x20 folds an ASCII capital to its small letter, so C: and c: both count as a
  // drive.
  const bool drive =
      value.size() >= 2 && ((value[0] | 0x20) >= 'a' && (value[0] | 0x20) <= 'z') && value[1] == ':';
  const bool backslash = value.find('\\') != std::string_view::npos;
  // Either sign is enough: C:data has a drive but no backslash, data\a.dat a backslash but no
  // drive.
  if (!drive && !backslash) return "";
  std::string text = Quote(value) + " looks like a Windows path: ";
  if (value.find('/') == std::string_view::npos)
    return text + "Linux takes it as one file name in the current folder, backslashes and all";
  // With a slash present the value splits into folders: C:/data/a.dat is read as a.dat in data in
  // a folder named C:.
  return text + "Linux takes it as a path relative to the current folder (" +
         (drive ? "\"" + std::string(value.substr(0, 2)) + "\" is a folder name there"
                : "backslashes are part of names") +
         ")";
#endif
}

// One entry (DeleteDat) or pair of a pass, with the calls the run made for it.
struct Entry {
  // Copied from the pass at the entry's first value, since the line is composed only when a later
  // step or the end of the walk closes the entry.
  std::string pass;
  std::vector<std::string> keys;
  std::vector<std::string> values;
  // Points into the plan's steps, so that vector must not grow or move while an entry is alive.
  std::vector<const Step*> steps;
  // Filled for DeleteReg pairs alone, with the root in force after the pair's first value was
  // taken in.
  platform::KeyHandle root;
  bool root_named = true;
  // Tells the two fallbacks of an unknown root name apart: a root chosen by an earlier pair, or
  // the one the pass starts with.
  bool root_selected_before = false;
};

// Use it in order: construct it once the plan has its script and steps, call Walk, then Stopped
// and HadRemovals, which rely on what Walk left behind. It keeps references to the plan, the
// sources and the registry, so these must outlive it.
class Composer {
 public:
  Composer(Plan& plan, const Sources& sources, platform::Registry& shadow_target)
      : plan_(plan), sources_(sources), shadow_target_(shadow_target) {
    std::vector<char> buffer(std::size_t{1} << 16);
    std::uint32_t returned = 0;
    for (;;) {
      const auto size = static_cast<std::uint32_t>(buffer.size());
      returned = sources_.profile_look.ReadSectionNames(plan_.script, buffer.data(), size);
      // A list that does not fit comes back as size - 2 bytes, so only a smaller count proves it
      // whole. The buffer grows fourfold from 64 KiB and the loop gives up at 16 MiB, keeping what
      // it got.
      if (returned + 2 < size || buffer.size() >= (std::size_t{1} << 24)) break;
      buffer.resize(buffer.size() * 4);
    }
    section_names_ = base::SplitPacked(std::string_view(buffer.data(), returned));
  }

  // Calls that come before a pass's first value have no open entry and are dropped. An erase aimed
  // at the script itself still lands in its entry, because only key list and value steps of the
  // script are singled out.
  void Walk() {
    for (const Step& step : plan_.steps) {
      const bool script = step.file == plan_.script;
      if (script && step.kind == Step::Kind::kKeyList) {
        Finish();
        StartPass(step);
      } else if (script && step.kind == Step::Kind::kValue && step.section == pass_) {
        AddValue(step);
      } else if (entry_) {
        entry_->steps.push_back(&step);
      }
    }
    // No key list follows the last pass, so its last entry has to be closed here.
    Finish();
  }

  bool HadRemovals() const { return removals_; }

  // Call it after Walk: pass_ and last_keys_ then still name the pair where the steps end.
  void Stopped(const std::string& message) {
    plan_.actions.push_back(pass_ + ": the run stops: " + message);
    plan_.warnings.push_back(pass_ + " " + Keys(last_keys_) +
                             ": the erase is refused; the run stops there, later pairs are not carried out");
  }

  // Compares each header with the pass names and with the headers before it, without regard to
  // case. An unknown name is reported as unread each time it occurs; the second-section warning is
  // kept for names the run does read.
  void UnreadSections() {
    std::vector<std::string> seen;
    for (const std::string& name : section_names_) {
      bool known = false;
      for (const reset::Pass& pass : reset::kPasses) known = known || ini::SameName(name, pass.section);
      bool again = false;
      for (const std::string& earlier : seen) again = again || ini::SameName(earlier, name);
      seen.push_back(name);
      if (!known) {
        plan_.warnings.push_back("[" + name + "]: a section the run never reads");
      } else if (again) {
        plan_.warnings.push_back("[" + name + "]: a second section of this name, which the run never reads");
      }
    }
  }

 private:
  // Looks the current pass up in the run's own table, so pairing here follows the same flag; a
  // name not in the table counts as unpaired.
  bool Paired() const {
    for (const reset::Pass& pass : reset::kPasses)
      if (pass.section == pass_) return pass.paired;
    return false;
  }

  void Warn(const Entry& entry, const std::string& text) {
    plan_.warnings.push_back(entry.pass + " " + Keys(entry.keys) + ": " + text);
  }

  // Resets the state of the pass and gives the warnings about its key list as a whole: a cut list,
  // an empty name, duplicates and an odd last entry. Walk closes the previous entry first, since
  // Finish must run before pass_ and the names change.
  void StartPass(const Step& step) {
    pass_ = step.section;
    names_ = base::SplitPacked(step.text);
    reads_ = 0;
    if (pass_ == reset::kDeleteReg.section) {
      // A fresh engine object per pass puts the root selection back to its starting point, so no
      // root carries over from before.
      shadow_.emplace(shadow_target_);
      root_selected_ = false;
    }
    const std::string head = pass_ + ": ";
    // Every name the profile lists for the section, empty ones included: what the run's list leaves out.
    // Only a cut list is asked again, once into a buffer of the script's size, which a list outgrows
    // only when converted from UTF-16 (then grown until it fits); left unfilled, the buffer takes
    // memory only for what the list writes.
    const bool cut = step.count > 0 && step.count + 2 >= reset::kKeyListBufferSize;
    std::unique_ptr<char[]> cut_list;
    std::string parsed;
    // This view borrows from the step, from cut_list or from parsed; both buffers are declared
    // outside the blocks that fill them so that the view stays valid through the count below. A
    // cut list has a count above zero and the parse needs zero, so at most one of them replaces
    // the view.
    std::string_view listed_bytes = step.count == 0 ? std::string_view() : std::string_view(step.text);
    if (cut) {
      constexpr std::size_t kLargest = std::size_t{1} << 30;
      // Starts from the script's size, held between 64 KiB and 1 GiB. The cap keeps the size
      // within 32 bits, and reaching it ends the loop even if the list still does not fit.
      for (std::size_t size = std::clamp<std::size_t>(sources_.look.Inspect(plan_.script).size + 2,
                                                      std::size_t{1} << 16, kLargest);
           ; size = std::min(size * 4, kLargest)) {
        cut_list = std::make_unique_for_overwrite<char[]>(size);
        const std::uint32_t got = sources_.profile.ReadKeyNames(plan_.script, pass_, cut_list.get(),
                                                                static_cast<std::uint32_t>(size));
        // The view has to be set anew on each round, because replacing cut_list frees the buffer
        // it pointed into.
        listed_bytes = std::string_view(cut_list.get(), got);
        if (got + 2 < size || size == kLargest) break;
      }
    }
    // A list whose first name is empty returns nothing: only the file's text tells it from no list.
    bool present = false;
    for (const std::string& name : section_names_) present = present || ini::SameName(name, pass_);
    if (step.count == 0 && present) {
      parsed = ListedByParse();
      listed_bytes = parsed;
    }
    std::size_t listed = 0;
    std::size_t first_empty = std::string::npos;
    std::string_view before_empty;
    // Walks the NUL-separated names, with the end of the bytes closing the last one. For A, B, an
    // empty name and C it ends with listed 4, first_empty 2 and before_empty B, so the warning
    // below counts 4 - 2 - 1 = 1 later entry.
    for (std::size_t at = 0; at < listed_bytes.size();) {
      const std::size_t end = std::min(listed_bytes.find('\0', at), listed_bytes.size());
      if (end == at && first_empty == std::string::npos) first_empty = listed;
      if (first_empty == std::string::npos) before_empty = listed_bytes.substr(at, end - at);
      ++listed;
      at = end + 1;
    }
    if (cut) {
      // Both counts are unsigned, so the comparison keeps the difference from wrapping when the
      // longer read lists no more names than the run had.
      const std::size_t lost = listed > names_.size() ? listed - names_.size() : 0;
      plan_.warnings.push_back(head + "the key list is cut at " + std::to_string(reset::kKeyListBufferSize) +
                               " bytes: " + Count(static_cast<std::int64_t>(lost), "name", "names") +
                               " lost, the last one read may be cut short");
    }
    if (first_empty != std::string::npos) {
      const std::string after =
          first_empty == 0 ? "at its start" : "after [" + std::string(before_empty) + "]";
      plan_.warnings.push_back(
          head + "an empty key name " + after + " ends the key list: " +
          Count(static_cast<std::int64_t>(listed - first_empty - 1), "later entry", "later entries") +
          " never read");
    }
    // Names match as ini::SameName matches them: ASCII letters without regard to case.
    std::unordered_set<std::string> seen;
    for (const std::string& name : names_) {
      // insert reports false for a name already in the set, so the first use passes and each
      // repeat gives one warning, even if the case differs.
      if (seen.insert(base::AsciiFold(name)).second) continue;
      plan_.warnings.push_back(
          head + "[" + name +
          "] is a duplicate key name: every entry of that name reads the value of the first");
    }
    // With five names the run reads two pairs and the fifth name is left over.
    if (Paired() && names_.size() % 2 == 1) {
      plan_.warnings.push_back(head + "[" + names_.back() +
                               "] is an odd last entry: it belongs to no pair and is never read");
    }
  }

  // The listed names of the pass's section as the file's text has them, packed as a key list.
  std::string ListedByParse() const {
    // Stays empty when the script cannot be read, which makes the caller report no empty name.
    std::string bytes;
    std::string packed;
    if (!sources_.look.ReadWhole(plan_.script, bytes)) return packed;
    for (const ini::IniSection& section : ini::ParseIni(bytes).sections) {
      if (!ini::SameName(section.name, pass_)) continue;
      for (const ini::IniEntry& entry : section.entries)
        if (entry.listed) packed += entry.name + '\0';
      // Only the first section of the name counts; a later one of the same name is reported by
      // UnreadSections.
      break;
    }
    // Drops the last separator, so that an empty first name followed by a is packed as one NUL and
    // a.
    if (!packed.empty()) packed.pop_back();
    return packed;
  }

  // Opens an entry at each value of an unpaired pass and at each first value of a pair, so every
  // entry holds at least one key and value. In a paired pass, reads 0 and 1 share an entry and
  // read 2 closes it and opens the next.
  void AddValue(const Step& step) {
    if (!Paired() || reads_ % 2 == 0) {
      Finish();
      entry_.emplace();
      entry_->pass = pass_;
    }
    // Counted before the tests below, so from here an odd reads_ means the first value of a pair.
    ++reads_;
    entry_->keys.push_back(step.key);
    entry_->values.push_back(step.text);
    // The second value of a DeleteIni pair is a section name and DeleteReg values name registry
    // keys; a backslash there says nothing about a file path.
    const bool names_file = pass_ == reset::kDeleteDat.section || pass_ == reset::kCopyDat.section ||
                            (pass_ == reset::kDeleteIni.section && reads_ % 2 == 1);
    if (names_file) {
      if (const std::string foreign = ForeignPath(step.text); !foreign.empty()) cut_.push_back(foreign);
    }
    // A count of one less than the buffer size means the buffer is full. A value of exactly that
    // length looks the same as a cut one, hence the wording "or more".
    if (step.count + 1 >= reset::kValueBufferSize) {
      cut_.push_back("[" + step.key + "] has a value of " + std::to_string(reset::kValueBufferSize - 1) +
                     " characters or more: the run reads it cut to " +
                     std::to_string(reset::kValueBufferSize - 1));
    }
    if (pass_ == reset::kDeleteReg.section && reads_ % 2 == 1 && shadow_) {
      entry_->root_named = reset::RootOfName(step.text).has_value();
      // Must be saved before root_selected_ takes in this pair, or a pair that names a valid root
      // would count itself as an earlier one.
      entry_->root_selected_before = root_selected_;
      root_selected_ = root_selected_ || entry_->root_named;
      shadow_->SelectRoot(step.text);
      entry_->root = shadow_->RootKey();
    }
  }

  // Closes the open entry and does nothing when there is none, so it can be called at every
  // boundary. The entry is moved out first, which leaves entry_ empty for the next value.
  void Finish() {
    if (!entry_) return;
    Entry entry = std::move(*entry_);
    entry_.reset();
    last_keys_ = entry.keys;
    // These notes waited until now because a pair's second key is not yet known when its first
    // value is read, and the warning names both.
    for (const std::string& cut : cut_) Warn(entry, cut);
    cut_.clear();
    std::string line = entry.pass + " " + Keys(entry.keys) + ": ";
    if (entry.pass == reset::kDeleteDat.section) {
      line += DeleteLine(entry);
    } else if (entry.pass == reset::kDeleteReg.section) {
      removals_ = true;
      line += RemoveLine(entry);
    } else if (entry.pass == reset::kCopyDat.section) {
      line += CopyLine(entry);
    } else {
      line += EraseLine(entry);
    }
    plan_.actions.push_back(std::move(line));
  }

  // Describes what stood at the path when the removal was asked for, then the outcome of that
  // removal. For a symbolic link, kind tells what it leads to, while a successful delete takes the
  // link itself.
  std::string DeleteLine(const Entry& entry) {
    const std::string& path = entry.values[0];
    const Step* remove = nullptr;
    for (const Step* step : entry.steps)
      if (step->kind == Step::Kind::kRemove && remove == nullptr) remove = step;
    const FileFacts facts = remove != nullptr ? remove->facts : FileFacts{};
    std::string text = "delete " + Quote(path) + ": ";
    if (facts.link) text += "a symbolic link";
    switch (facts.kind) {
      case FileKind::kMissing:
        // A link with nothing behind it is left as "a symbolic link", since the link is there even
        // though its target is not.
        if (!facts.link) text += "missing";
        break;
      case FileKind::kRegular:
        text += (facts.link ? " to a file of " : "present, ") +
                Count(static_cast<std::int64_t>(facts.size), "byte", "bytes");
        if (facts.read_only && !facts.link) text += ", read-only";
        break;
      case FileKind::kDirectory:
        text += facts.link ? " to a directory" : "a directory";
        break;
      case FileKind::kSpecial:
        text += facts.link ? " to a special file" : "not a regular file";
        break;
      case FileKind::kUnreachable:
        text += facts.link ? " out of reach" : "out of reach";
        break;
    }
    if (remove == nullptr) return text + ", not deleted";
    if (remove->ok) {
      if (facts.link) return text + ", the link itself is deleted";
      return text + (facts.read_only ? " (the mark is cleared first)" : "");
    }
    // These three refusals get an ending that fits the facts already written; going through Why
    // would say "missing" or "a directory" twice.
    switch (remove->refusal) {
      case platform::Refusal::kMissing:
        return text + ", nothing to delete";
      case platform::Refusal::kDirectory:
        return text + ": its marks are cleared, it is not deleted";
      case platform::Refusal::kSpecial:
        return text + " (a device, FIFO or socket), not deleted";
      default:
        break;
    }
    return text + ", not deleted: " + Why(remove->refusal);
  }

  // Reads the outcome from the pair's key calls. No opened key at all means the path was empty;
  // otherwise the first open tells whether the key exists, and the first key call carries the
  // refusal of the whole removal, if any.
  std::string RemoveLine(Entry& entry) {
    const std::string root(reset::NameOfRoot(entry.root));
    std::string text =
        "remove " + Quote(entry.values.size() > 1 ? entry.values[1] : "") + " under " + root + ": ";
    if (!entry.root_named) {
      Warn(entry, "root " + Quote(entry.values[0]) + " is none of the six root names: the pair works under " +
                      root +
                      (entry.root_selected_before ? ", the root an earlier pair selected"
                                                  : ", where the pass starts"));
    }
    std::optional<bool> present;
    std::int64_t deleted = 0;
    for (const Step* step : entry.steps) {
      // The first open is for the pair's own key and later ones are for keys below it, so present
      // is set once. A count of -1 means there is no such key, while 0 is a key without subkeys.
      if (step->kind == Step::Kind::kOpenKey && !present) present = step->count >= 0;
      if (step->kind == Step::Kind::kDeleteKey && step->ok) ++deleted;
    }
    if (!present) {
      Warn(entry, "an empty key path: the pair is skipped");
      return text + "skipped, empty key path";
    }
    const Step* first = nullptr;
    for (const Step* step : entry.steps)
      if (first == nullptr && (step->kind == Step::Kind::kOpenKey || step->kind == Step::Kind::kDeleteKey))
        first = step;
    if (first != nullptr && first->key_refusal != platform::RemovalRefusal::kNone)
      return text + (*present ? "present" : "not found") + ", refused: " + WhyKey(first->key_refusal) +
             "; nothing removed";
    if (!*present) return text + "missing, nothing to remove";
    // The key itself is among the deletions: three of them read as 2 keys below it.
    return text + "present, " + Count(deleted - 1, "key", "keys") + " below it";
  }

  // Tells the two opens apart by disposition: the source is opened as existing, the destination
  // with kCreateAlways. How far the run got shows in which of them is there and succeeded.
  std::string CopyLine(const Entry& entry) {
    const std::string& source = entry.values[0];
    // The conditional makes a temporary string, whose life this reference extends to the end of
    // the method.
    const std::string& destination = entry.values.size() > 1 ? entry.values[1] : std::string();
    std::string text = "copy " + Quote(source) + " over " + Quote(destination) + ": ";
    const Step* from = nullptr;
    const Step* to = nullptr;
    std::int64_t copied = 0;
    for (const Step* step : entry.steps) {
      if (step->kind == Step::Kind::kOpen && step->disposition == platform::Disposition::kOpenExisting &&
          !from)
        from = step;
      if (step->kind == Step::Kind::kOpen && step->disposition == platform::Disposition::kCreateAlways && !to)
        to = step;
      // Counts the close of the destination alone, matched by its path, and only after its open
      // succeeded; the close of the source is passed over.
      if (step->kind == Step::Kind::kClose && to && to->ok && step->file == to->file) copied = step->count;
    }
    if (from == nullptr || !from->ok)
      return text + "nothing copied: the source is " + (from ? Why(from->refusal) : "not opened");
    text += "source " + Count(from->count, "byte", "bytes");
    // The source was opened but the run never went on to the destination.
    if (to == nullptr) return text + "; nothing copied: the source cannot be measured";
    if (!to->ok) return text + "; nothing copied: the destination is " + Why(to->refusal);
    const FileFacts& facts = to->facts;
    if (facts.kind == FileKind::kMissing) {
      text += "; destination missing, created";
    } else {
      text += "; destination present, " + Count(static_cast<std::int64_t>(facts.size), "byte", "bytes") +
              ", replaced";
    }
    return text + "; " + Count(copied, "byte", "bytes") + " copied";
  }

  // Words the finding stored in the pair's erase step. A pair without such a step had an empty
  // section name and is reported as skipped.
  std::string EraseLine(Entry& entry) {
    const std::string& file = entry.values[0];
    const std::string section = entry.values.size() > 1 ? entry.values[1] : std::string();
    std::string text = "erase section " + Quote(section) + " in " + Quote(file) + ": ";
    // The profile may look for a file in another place than its name says; the place is shown only
    // when it differs from the value.
    const std::string resolved = sources_.profile_look.ProfilePath(file);
    if (resolved != file) text += "found at " + Quote(resolved) + ", ";
    for (const Step* step : entry.steps) {
      if (step->kind != Step::Kind::kErase) continue;
      return text + (step->ok ? step->text : "refused: " + Why(step->refusal));
    }
    Warn(entry, "an empty section name: the pair is skipped");
    return text + "skipped, empty section name";
  }

  Plan& plan_;
  const Sources& sources_;
  platform::Registry& shadow_target_;
  std::string pass_;
  std::vector<std::string> names_;
  std::size_t reads_ = 0;
  std::optional<Entry> entry_;
  // Belongs to the open entry: AddValue closes the previous entry before it adds anything, and
  // Finish empties the list.
  std::vector<std::string> cut_;
  // Outlives the entry it came from, so that Stopped can still name the last pair after the walk.
  std::vector<std::string> last_keys_;
  // The engine's own root selection, fed the values the run read.
  std::optional<reset::TRegistry> shadow_;
  bool root_selected_ = false;
  bool removals_ = false;
  // Every section header of the script, in file order (a list grown until it fits).
  std::vector<std::string> section_names_;
};

}  // namespace

// The returned function keeps a reference to admin, which must outlive it and any Sources that
// holds it.
SubKeyLister AdminLister(platform::RegistryAdmin& admin) {
  return
      [&admin](platform::KeyHandle root, const std::string& path) { return admin.SubKeyNames(root, path); };
}

// Holds admin by reference on the same terms as AdminLister.
RemovalJudge AdminJudge(platform::RegistryAdmin& admin) {
  return [&admin](platform::KeyHandle root, const std::string& path) {
    return admin.WhyRemovalRefused(root, path);
  };
}

// Runs the real reset code with seams that record, then composes the plan from the record. The
// scene is declared before the seams that refer to it, and the registry before the composer that
// uses it.
Plan MakePlan(const std::string& script, const Sources& sources) {
  Plan plan;
  plan.script = script;
  Scene scene(sources.look, sources.profile_look, sources.lister, sources.judge);
  LookOnlyProfile profile(sources.profile, scene);
  LookOnlyFiles files(scene);
  LookOnlyRegistry registry(scene);
  std::vector<std::string> key_list;
  std::string stopped;
  try {
    reset::RunReset(reset::Seams{profile, files, registry, script}, key_list);
  } catch (const reset::EIniFileException& error) {
    stopped = error.what();
  }
  plan.steps = scene.TakeSteps();
  // The constructor reads the script's section names and Walk points into plan.steps, so both must
  // be in place by now.
  Composer composer(plan, sources, registry);
  composer.Walk();
  if (!stopped.empty()) composer.Stopped(stopped);
  // Asked after Walk, since the flag is set as DeleteReg entries are closed; a script without such
  // pairs gets no warning about the store.
  if (composer.HadRemovals() && !sources.missing_store.empty()) {
    plan.warnings.push_back("DeleteReg: there is no registry store at " + sources.missing_store +
                            ": every key removal does nothing (kalmora-reg add or import makes one)");
  }
  composer.UnreadSections();
  return plan;
}

// Puts actions before warnings, each group in the order it was gathered, and ends with a line of
// totals that appears even when both are empty.
std::string FormatPlan(const Plan& plan) {
  std::string out = "plan of " + Quote(plan.script) + "\n";
  for (const std::string& line : plan.actions) out += line + "\n";
  for (const std::string& line : plan.warnings) out += "warning: " + line + "\n";
  out += Count(static_cast<std::int64_t>(plan.actions.size()), "action", "actions") + ", " +
         Count(static_cast<std::int64_t>(plan.warnings.size()), "warning", "warnings") + "\n";
  return out;
}

}  // namespace kalmora::plan
