/*
 * Copies one key's values, and with /s its subkeys, to another key of the same store. Copy checks
 * both names, Read loads the source into a Tree, and only then does Write put it under the
 * destination. The copy merges: values and subkeys that exist only at the destination stay.
 */
#include <ostream>

#include "base/AsciiCase.h"
#include "tools/kalmora-reg/Command.h"

namespace kalmora::regtool {

namespace {

namespace posix = platform::posix;

// A key's values and, with /s, its subkeys', read before anything is written: a copy into the source's
// own tree copies the tree as it was and ends.
struct Tree {
  // Empty for the top of the copy; Write uses only the names of subkeys, to build their
  // destination keys.
  std::string name;
  std::vector<platform::RegistryValue> values;
  std::vector<Tree> subkeys;
};

Tree Read(posix::RegistryPosix& store, const KeyName& key, const std::string& name, bool deep) {
  auto values = store.Values(key.root->handle, key.path);
  const auto names = store.SubKeyNames(key.root->handle, key.path);
  if (!values || !names) throw NoSuchKey(key);
  Tree tree{name, std::move(*values), {}};
  if (deep) {
    for (const std::string& sub : *names) tree.subkeys.push_back(Read(store, key.Sub(sub), sub, true));
  }
  return tree;
}

void Write(posix::RegistryPosix& store, const KeyName& key, const Tree& tree, bool force, Context& context) {
  if (!store.KeyExists(key.root->handle, key.path) && !store.CreateKey(key.root->handle, key.path))
    throw Failure{"cannot create the key " + key.Full()};
  for (const auto& v : tree.values) {
    const std::string shown = ShownName(v.name);
    // With /f neither the lookup nor the question runs. A refused value is skipped and the copy
    // goes on, still ending in success.
    if (!force && ValueExists(store, key, v.name) &&
        !Confirm(context, "Value " + shown + " of " + key.Full() + " exists, overwrite")) {
      continue;
    }
    if (!store.SetValue(key.root->handle, key.path, v.name, v.type, v.data))
      throw Failure{"cannot set the value " + shown + " of " + key.Full()};
  }
  for (const Tree& sub : tree.subkeys) Write(store, key.Sub(sub.name), sub, force, context);
}

}  // namespace

int Copy(const std::vector<std::string>& words, Context& context) {
  const Arguments args(words, {{"s"}, {"f"}});
  args.ExpectPositional(2);
  const KeyName from = KeyArgument(args.positional()[0]);
  const KeyName to = KeyArgument(args.positional()[1]);
  // Both roots point into the same table, so the pointer test treats HKCU and its long name as
  // one.
  if (from.root == to.root && base::AsciiEqualNoCase(from.path, to.path))
    throw Failure{"the source and destination keys are the same"};
  const std::string& path = StorePath(context);
  CheckStore(path, Use::kChange);
  posix::RegistryPosix store(path);
  if (!store.KeyExists(from.root->handle, from.path)) throw NoSuchKey(from);
  const Tree tree = Read(store, from, "", args.Has("s"));
  Write(store, to, tree, args.Has("f"), context);
  context.out << kDone;
  return 0;
}

}  // namespace kalmora::regtool
