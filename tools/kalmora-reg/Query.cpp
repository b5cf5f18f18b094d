/*
 * Lists a key or searches it, without changing the store. Query turns the switches into a Search,
 * answers for a root of a missing store itself, and otherwise lets a Printer walk the keys. Search
 * decides which values and names match; Printer formats, prints and counts them. With /f, or with
 * a value name and /s, the output is a search that shows only what matched and ends with a count;
 * otherwise it is a plain listing.
 */
#include <ostream>

#include "base/AsciiCase.h"
#include "tools/kalmora-reg/Command.h"
#include "tools/kalmora-reg/ValueText.h"

namespace kalmora::regtool {

namespace {

namespace posix = platform::posix;

// What a query shows and searches: every part of it from the command line.
struct Search {
  std::optional<std::string> value;    // /v NAME or /ve (""): that value only
  bool tree = false;                   // /s
  // Two characters, a backslash and a zero, not a NUL; /se replaces them with one.
  std::string separator = "\\0";       // /se
  std::optional<std::string> pattern;  // /f
  bool keys_only = false;              // /k
  bool data_only = false;              // /d
  bool case_sensitive = false;         // /c
  bool exact = false;                  // /e
  std::vector<std::uint32_t> types;    // /t; empty: all
  bool type_numbers = false;           // /z

  // Needs pattern to be set. A lone * matches whatever the text is, even with /e. Pattern "abc" is
  // found in "xABCy" by default, but not with /c, where case counts, nor with /e, where the whole
  // text has to be equal.
  bool Matches(std::string_view text) const {
    if (*pattern == "*") return true;
    if (exact) return case_sensitive ? text == *pattern : base::AsciiEqualNoCase(text, *pattern);
    if (case_sensitive) return text.find(*pattern) != std::string_view::npos;
    return base::AsciiFold(text).find(base::AsciiFold(*pattern)) != std::string::npos;
  }
  bool TypeWanted(std::uint32_t type) const {
    if (types.empty()) return true;
    for (std::uint32_t t : types) {
      if (t == type) return true;
    }
    return false;
  }
  // The type and the name from /v or /ve filter first, then the pattern; without a pattern, what
  // passed the filters is wanted.
  bool ValueWanted(const platform::RegistryValue& v) const {
    if (!TypeWanted(v.type)) return false;
    if (value && !base::AsciiEqualNoCase(v.name, *value)) return false;
    if (!pattern) return true;
    if (keys_only) return false;
    // The data is matched as the text that would be printed, separator included. Without /d a
    // match in the name is enough too.
    const bool data = Matches(DataText(v, separator));
    return data_only ? data : data || Matches(v.name);
  }
  // A search lists what matched and counts it; a plain query lists a key whole.
  bool Searching() const { return pattern.has_value() || (value.has_value() && tree); }
};

std::string ValueLine(const platform::RegistryValue& v, const Search& search) {
  std::string type = TypeText(v.type);
  // With /z a string value's type reads "REG_SZ (1)".
  if (search.type_numbers) type += " (" + std::to_string(v.type) + ")";
  return "    " + ShownName(v.name) + "    " + type + "    " + DataText(v, search.separator) + "\n";
}

// Walks the keys for one query and holds the running count. It keeps references only, so the
// store, the stream and the Search have to outlive it.
class Printer {
 public:
  Printer(posix::RegistryPosix& store, std::ostream& out, const Search& search)
      : store_(store), out_(out), search_(search) {}

  // One key's lines, read in full before anything is printed; with /s every key below it too.
  void Key(const KeyName& key, bool top) {
    const auto values = store_.Values(key.root->handle, key.path);
    const auto names = store_.SubKeyNames(key.root->handle, key.path);
    if (!values || !names) throw NoSuchKey(key);
    std::string lines;
    for (const auto& v : *values) {
      if (search_.ValueWanted(v)) {
        lines += ValueLine(v, search_);
        ++matches_;
      }
    }
    if (search_.Searching()) {
      // A key is listed when its own name matches, or for the values that matched in it.
      const bool name = top || !search_.pattern || search_.data_only ? false : search_.Matches(Last(key));
      if (name) ++matches_;
      // A key found by name alone is printed without a blank line after it; matched values end
      // with one.
      if (name || !lines.empty()) out_ << key.Full() << '\n' << lines << (lines.empty() ? "" : "\n");
      // With /s the recursion tests a subkey's name in its own call. Without it, the direct
      // subkeys are tested here by name and their values are not read.
      if (search_.tree || top) {
        for (const std::string& n : *names) {
          if (search_.tree) {
            Key(key.Sub(n), false);
          } else if (search_.pattern && !search_.data_only && search_.Matches(n)) {
            out_ << key.Sub(n).Full() << '\n';
            ++matches_;
          }
        }
      }
      return;
    }
    // A named value gets here only without /s and /f, since either would make it a search.
    if (search_.value && lines.empty() && top) {
      // As the platform's tool: a key's default value is there to ask for even when never set.
      if (!search_.value->empty())
        throw Failure{"the value " + ShownName(*search_.value) + " of " + key.Full() + " does not exist"};
      lines = "    (Default)    REG_SZ    (value not set)\n";
    }
    out_ << key.Full() << '\n' << lines << '\n';
    // No value name is set when this recursion runs, as a name with /s is a search. For /v or /ve
    // alone the subkeys are left out.
    if (search_.tree) {
      for (const std::string& n : *names) Key(key.Sub(n), false);
    } else if (!search_.value) {
      for (const std::string& n : *names) out_ << key.Sub(n).Full() << '\n';
    }
  }

  std::size_t matches() const { return matches_; }

 private:
  // For A\B\C it is C; a path without a backslash is returned whole, the root's empty one too.
  static std::string Last(const KeyName& key) {
    const std::size_t slash = key.path.rfind('\\');
    return slash == std::string::npos ? key.path : key.path.substr(slash + 1);
  }

  posix::RegistryPosix& store_;
  std::ostream& out_;
  const Search& search_;
  std::size_t matches_ = 0;
};

}  // namespace

int Query(const std::vector<std::string>& words, Context& context) {
  const Arguments args(words, {{"v", true},
                               {"ve"},
                               {"s"},
                               {"se", true},
                               {"f", true},
                               {"k"},
                               {"d"},
                               {"c"},
                               {"e"},
                               {"t", true},
                               {"z"}});
  args.ExpectPositional(1);
  Search search;
  search.value = args.Value("v");
  if (args.Has("ve")) {
    if (search.value) throw Failure{"give only one of /v and /ve"};
    search.value = std::string();
  }
  search.tree = args.Has("s");
  if (const auto se = args.Value("se")) {
    if (se->size() != 1) throw Failure{"/se takes one character"};
    search.separator = *se;
  }
  search.pattern = args.Value("f");
  search.keys_only = args.Has("k");
  search.data_only = args.Has("d");
  search.case_sensitive = args.Has("c");
  search.exact = args.Has("e");
  if (search.keys_only && search.data_only) throw Failure{"give only one of /k and /d"};
  // Without a pattern these four would change nothing, so they are refused rather than ignored.
  if ((search.keys_only || search.data_only || search.case_sensitive || search.exact) && !search.pattern)
    throw Failure{"/k, /d, /c and /e need /f PATTERN"};
  if (search.keys_only && search.value) throw Failure{"/k searches key names only; it takes no /v or /ve"};
  if (const auto t = args.Value("t")) {
    std::size_t start = 0;
    while (true) {
      // For "REG_SZ,REG_DWORD" the comma is at 6: the first name is characters 0 to 5 and the next
      // search starts at 7, where no comma is left and the rest is the last name.
      const std::size_t comma = t->find(',', start);
      const std::string name =
          t->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      const auto type = TypeOfName(name);
      if (!type) throw Failure{"unknown value type \"" + name + "\""};
      search.types.push_back(*type);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  search.type_numbers = args.Has("z");

  const KeyName key = KeyArgument(args.positional()[0]);
  const std::string& path = StorePath(context);
  if (EmptyRoot(path, key)) {
    if (search.value && !search.value->empty() && !search.Searching())
      throw Failure{"the value " + ShownName(*search.value) + " of " + key.Full() + " does not exist"};
    if (search.Searching()) {
      context.out << "\nSearch complete. Number of matches found: 0\n";
    } else {
      context.out << '\n'
                  << key.Full() << '\n'
                  << (search.value ? "    (Default)    REG_SZ    (value not set)\n" : "") << '\n';
    }
    return 0;
  }
  posix::RegistryPosix store(path, posix::RegistryPosix::Use::kLookOnly);
  // Checked before the first output, so for a missing key nothing is printed ahead of the failure.
  if (!store.KeyExists(key.root->handle, key.path)) throw NoSuchKey(key);
  context.out << '\n';
  Printer printer(store, context.out, search);
  printer.Key(key, true);
  if (search.Searching()) {
    context.out << "Search complete. Number of matches found: " << printer.matches() << '\n';
  }
  return 0;
}

}  // namespace kalmora::regtool
