/*
 * Turns the words after the command word into positional arguments and switches, and key names
 * into a root and a path. The Arguments constructor sorts the words once; Has, Value and
 * ExpectPositional then only read the two lists it filled. ParseKeyName hands back the reason for
 * a bad name, so a caller can add its own context, while KeyArgument throws it as a Failure. A
 * KeyName from either points into platform::kRegistryRoots, so two names of one root compare equal
 * by pointer.
 */
#include "tools/kalmora-reg/Arguments.h"

#include <array>
#include <utility>

#include "base/AsciiCase.h"
#include "platform/posix/RegistryPosix.h"

namespace kalmora::regtool {

namespace {

// The short forms the platform's tool takes besides the full names; HKEY_DYN_DATA has none.
constexpr std::array<std::pair<std::string_view, platform::KeyHandle>, 5> kShortRootNames{{
    {"HKCR", platform::kClassesRoot},
    {"HKCU", platform::kCurrentUser},
    {"HKLM", platform::kLocalMachine},
    {"HKU", platform::kUsers},
    {"HKCC", platform::kCurrentConfig},
}};

// Every command's switches together: only these read as switches, so /home/... stays a path.
constexpr std::array<std::string_view, 15> kAllSwitches{"s",  "v", "ve", "va", "t", "d",      "f",     "y",
                                                        "se", "k", "c",  "e",  "z", "reg:32", "reg:64"};

}  // namespace

// The root appears by its table name whatever form was typed, and a root alone gets no trailing
// backslash. root must be set.
std::string KeyName::Full() const { return std::string(root->name) + (path.empty() ? "" : "\\" + path); }

KeyName KeyName::Sub(const std::string& name) const {
  return {root, path.empty() ? name : path + "\\" + name};
}

std::optional<KeyName> ParseKeyName(std::string_view text, std::string& why) {
  if (text.starts_with("\\\\")) {
    why = "a remote registry (\\\\MACHINE\\...) is not supported";
    return std::nullopt;
  }
  const std::size_t slash = text.find('\\');
  const std::string_view root = text.substr(0, slash);
  KeyName key;
  for (const platform::RegistryRoot& r : platform::kRegistryRoots) {
    if (base::AsciiEqualNoCase(root, r.name)) key.root = &r;
    // Short names are matched through the handle, so key.root points at the same table entry for
    // HKCU as for the long name.
    for (const auto& [short_name, handle] : kShortRootNames) {
      if (handle == r.handle && base::AsciiEqualNoCase(root, short_name)) key.root = &r;
    }
  }
  if (!key.root) {
    why = "unknown root \"" + std::string(root) + "\" (HKCR, HKCU, HKLM, HKU, HKCC or their long names)";
    return std::nullopt;
  }
  if (slash == std::string_view::npos) return key;
  key.path = std::string(text.substr(slash + 1));
  // The store's own rule, as a "DeleteReg" pair meets it; after a backslash the path is never empty.
  if (key.path.empty() || !platform::posix::ValidKeyPath(key.path)) {
    why = "the key name \"" + std::string(text) + "\" has an empty part";
    return std::nullopt;
  }
  return key;
}

KeyName KeyArgument(std::string_view text) {
  std::string why;
  auto key = ParseKeyName(text, why);
  if (!key) throw Failure{why};
  return *key;
}

bool IsHelp(std::string_view word) {
  return word == "/?" || word == "-?" || word == "--help" || word == "-h";
}

Arguments::Arguments(const std::vector<std::string>& words, std::initializer_list<SwitchSpec> specs) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // A word without the prefix, or a lone "/" or "-", gets the empty name, which is in no list
    // and so ends as positional. "/F" folds to "f", a switch; "/home/x" becomes "home/x", which is
    // not.
    const std::string name = w.size() > 1 && (w[0] == '/' || w[0] == '-') ? base::AsciiFold(w.substr(1)) : "";
    bool known = false;
    for (std::string_view s : kAllSwitches) known = known || name == s;
    if (!known) {
      positional_.push_back(w);
      continue;
    }
    const SwitchSpec* spec = nullptr;
    for (const SwitchSpec& s : specs) {
      if (s.name == name) spec = &s;
    }
    if (name == "reg:32" || name == "reg:64") {
      // The store has one view: either is accepted and names it.
      switches_.push_back({name, {}});
      continue;
    }
    // The word is a switch, but of another command: /v given to copy ends here instead of passing
    // as a path.
    if (!spec) throw Failure{"unknown switch /" + name + " for this command"};
    switches_.push_back({name, {}});
    if (spec->takes_value) {
      if (i + 1 >= words.size()) throw Failure{"the switch " + w + " needs a value"};
      // Stepping i takes the next word whatever it looks like: in "/v /f" the value is "/f" and no
      // /f switch is recorded.
      switches_.back().value = words[++i];
    }
  }
  if (Has("reg:32") && Has("reg:64")) throw Failure{"give only one of /reg:32 and /reg:64"};
}

bool Arguments::Has(std::string_view name) const {
  for (const Switch& s : switches_) {
    if (s.name == name) return true;
  }
  return false;
}

// Repeats are refused only for switches read this way; Has accepts them.
std::optional<std::string> Arguments::Value(std::string_view name) const {
  std::optional<std::string> value;
  for (const Switch& s : switches_) {
    if (s.name != name) continue;
    if (value) throw Failure{"the switch /" + std::string(name) + " is given twice"};
    value = s.value;
  }
  return value;
}

void Arguments::ExpectPositional(std::size_t count) const {
  if (positional_.size() == count) return;
  // With too many words, positional_[count] is the first surplus one: for count 1 and words A B it
  // is B.
  throw Failure{positional_.size() < count ? "too few arguments (see --help)"
                                           : "unexpected argument \"" + positional_[count] + "\""};
}

}  // namespace kalmora::regtool
