/*
 * Deletes one value, a key's values or a key with its tree, as the switches say. The arguments are
 * checked first, then the store, then that the target exists, and only then is the question asked.
 * A refused question is a failure, so the exit status tells it from a deletion.
 */
#include <ostream>

#include "reset/Registry.h"
#include "tools/kalmora-reg/Command.h"

namespace kalmora::regtool {

namespace posix = platform::posix;

int Delete(const std::vector<std::string>& words, Context& context) {
  const Arguments args(words, {{"v", true}, {"ve"}, {"va"}, {"f"}});
  args.ExpectPositional(1);
  auto name = args.Value("v");
  const bool empty = args.Has("ve");
  const bool all = args.Has("va");
  if (int(name.has_value()) + int(empty) + int(all) > 1) throw Failure{"give only one of /v, /ve and /va"};
  // From here /ve is a name like one from /v. Set before the count above, it would count twice and
  // refuse /ve alone.
  if (empty) name = std::string();
  const bool force = args.Has("f");
  const KeyName key = KeyArgument(args.positional()[0]);
  // Only removing the key itself is barred for a root; its values can still be deleted.
  if (!name && !all && key.path.empty()) throw Failure{"a root itself cannot be deleted"};
  const std::string& path = StorePath(context);
  if (EmptyRoot(path, key)) {
    if (name) throw Failure{"the value " + ShownName(*name) + " of " + key.Full() + " does not exist"};
    // No values to delete.
    context.out << kDone;
    return 0;
  }
  posix::RegistryPosix store(path);
  const auto values = store.Values(key.root->handle, key.path);
  if (!values) throw NoSuchKey(key);
  if (name) {
    const std::string shown = ShownName(*name);
    if (!ValueExists(store, key, *name))
      throw Failure{"the value " + shown + " of " + key.Full() + " does not exist"};
    if (!force && !Confirm(context, "Delete the registry value " + shown))
      throw Failure{"cancelled: nothing deleted"};
    if (!store.DeleteValue(key.root->handle, key.path, *name))
      throw Failure{"cannot delete the value " + shown};
  } else if (all) {
    if (!force && !Confirm(context, "Delete all values under the registry key " + key.Full()))
      throw Failure{"cancelled: nothing deleted"};
    // The names come from the list read before the first deletion; the loop stops at the first
    // value that fails.
    for (const auto& v : *values) {
      if (!store.DeleteValue(key.root->handle, key.path, v.name))
        throw Failure{"cannot delete the value " + v.name};
    }
  } else {
    if (!force && !Confirm(context, "Permanently delete the registry key " + key.Full()))
      throw Failure{"cancelled: nothing deleted"};
    // The engine's own removal, so the tool removes a tree exactly as a "DeleteReg" pass does.
    reset::RemoveKeyTree(store, key.root->handle, key.path);
    // The key still being there is what tells that the removal failed.
    if (store.KeyExists(key.root->handle, key.path))
      throw Failure{"cannot delete the key " + key.Full() + " whole"};
  }
  context.out << kDone;
  return 0;
}

}  // namespace kalmora::regtool
