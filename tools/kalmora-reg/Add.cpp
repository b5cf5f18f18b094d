/*
 * Creates a registry key in the store if it is missing and, when a value is named or implied, sets
 * that value. Arguments are checked and the data encoded before the store is opened, so a bad
 * command line changes nothing. Refusals leave as a thrown Failure; only success returns 0.
 */
#include <ostream>

#include "tools/kalmora-reg/Command.h"
#include "tools/kalmora-reg/ValueText.h"

namespace kalmora::regtool {

namespace posix = platform::posix;

int Add(const std::vector<std::string>& words, Context& context) {
  const Arguments args(words, {{"v", true}, {"ve"}, {"t", true}, {"s", true}, {"d", true}, {"f"}});
  args.ExpectPositional(1);
  // No name means only the key is wanted; an empty name means the key's default value.
  auto name = args.Value("v");
  if (name && args.Has("ve")) throw Failure{"give only one of /v and /ve"};
  const auto type_text = args.Value("t");
  const auto data = args.Value("d");
  const auto separator = args.Value("s");
  const bool force = args.Has("f");
  const KeyName key = KeyArgument(args.positional()[0]);
  std::uint32_t type = platform::kRegSz;
  if (type_text) {
    const auto named = TypeOfName(*type_text);
    if (!named) throw Failure{"unknown value type \"" + *type_text + "\""};
    if (!AddTakesType(*named)) throw Failure{"the value type " + *type_text + " cannot be added"};
    type = *named;
  }
  if (separator && (type != platform::kRegMultiSz || separator->size() != 1))
    throw Failure{"/s takes one character, and only for REG_MULTI_SZ"};
  // /t or /d without a name set the default value, as on the platform.
  if (!name && (args.Has("ve") || type_text || data)) name = std::string();
  // The fallback separator is two characters, a backslash and a zero, not a NUL byte; the
  // one-character rule above binds only a separator given with /s.
  const std::string bytes = name ? DataBytes(type, data, separator ? *separator : "\\0") : std::string();

  const std::string& path = StorePath(context);
  CheckStore(path, Use::kChange);
  posix::RegistryPosix store(path);
  // An existing key is accepted as it is, so adding it again without a value succeeds.
  if (!store.KeyExists(key.root->handle, key.path) && !store.CreateKey(key.root->handle, key.path)) {
    throw Failure{"cannot create the key " + key.Full()};
  }
  if (name) {
    const std::string shown = ShownName(*name);
    // The order matters: /f skips both the lookup and the question, and a value that does not
    // exist yet is written without asking.
    if (!force && ValueExists(store, key, *name) &&
        !Confirm(context, "Value " + shown + " exists, overwrite")) {
      throw Failure{"cancelled: the value " + shown + " is unchanged"};
    }
    if (!store.SetValue(key.root->handle, key.path, *name, type, bytes)) {
      throw Failure{"cannot set the value " + shown + " of " + key.Full()};
    }
  }
  context.out << kDone;
  return 0;
}

}  // namespace kalmora::regtool
