#pragma once

// What kalmora-reg reads from its command line: key names and switches, as the platform's reg tool takes
// them.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry_roots.h"

namespace kalmora::regtool {

// What a command fails with: the one line on standard error.
struct Failure {
  std::string message;
};

// A key named on the command line or in a file: its root and the path below it ("" for the root itself).
struct KeyName {
  const platform::RegistryRoot* root = nullptr;
  std::string path;
  std::string Full() const;
  KeyName Sub(const std::string& name) const;
};

// ROOT or ROOT\PATH, the root by its long or short name in any case. Nothing, with why, for an unknown
// root, a remote machine or a path the store refuses (an empty component, a trailing backslash too).
std::optional<KeyName> ParseKeyName(std::string_view text, std::string& why);
// The same, failing with why.
KeyName KeyArgument(std::string_view text);

// One switch a command takes: its name after the '/' or '-', lower case, and whether a value follows.
struct SwitchSpec {
  std::string_view name;
  bool takes_value = false;
};

// The command line after the command word: positional arguments and the command's /switches, matched
// without case. A word that is a switch of some other command is refused; anything else that starts with
// '/' is positional (an absolute path). /reg:32 and /reg:64 are every command's.
class Arguments {
 public:
  Arguments(const std::vector<std::string>& words, std::initializer_list<SwitchSpec> specs);

  const std::vector<std::string>& positional() const { return positional_; }
  bool Has(std::string_view name) const;
  // The switch's value; fails when it is given twice.
  std::optional<std::string> Value(std::string_view name) const;
  // Fails unless exactly that many positional arguments were given.
  void ExpectPositional(std::size_t count) const;

 private:
  struct Switch {
    std::string name;
    std::string value;
  };
  std::vector<std::string> positional_;
  std::vector<Switch> switches_;
};

// Whether the word asks for the usage: /?, -?, -h or --help.
bool IsHelp(std::string_view word);

}  // namespace kalmora::regtool
