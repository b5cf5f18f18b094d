/*
 * Applies a .reg file to the store. The file is read whole and parsed, the key names are resolved
 * into a list, and only then is the store opened and the changes made in file order. The first
 * failure ends the import, and one tied to an entry carries the file name and line number, as in
 * "a.reg:3:" before the message.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include "platform/files.h"
#include "regfile/RegFile.h"
#include "reset/Registry.h"
#include "tools/kalmora-reg/Command.h"
#include "tools/kalmora-reg/ValueText.h"

namespace kalmora::regtool {

namespace {

namespace posix = platform::posix;

// Read through the files seam, as every whole file is read.
std::string ReadFile(const std::string& file) {
  platform::Files& files = platform::DefaultFiles();
  const platform::FileHandle handle = platform::OpenToRead(files, file);
  if (!handle.valid()) {
    // Kept at once, since stat below may overwrite errno before the message is built.
    const int error = errno;
    // The seam opens regular files only; what else stands at the name is found but cannot be read.
    struct stat st {};
    // stat follows a link, so a link to a directory is reported as a directory.
    if (::stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      const char* why = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
      throw Failure{"cannot read " + file + ": " + why};
    }
    throw Failure{"cannot open " + file + ": " + std::strerror(error)};
  }
  // Closes the handle on each way out from here, the failed read included.
  const platform::HandleCloser closer(files, handle);
  std::string bytes;
  if (!platform::ReadWhole(files, handle, bytes))
    throw Failure{"cannot read " + file + ": " + std::strerror(errno)};
  return bytes;
}

}  // namespace

int Import(const std::vector<std::string>& words, Context& context) {
  const Arguments args(words, {});
  args.ExpectPositional(1);
  const std::string file = args.positional()[0];
  const auto parsed = regfile::Parse(ReadFile(file));
  if (!parsed.ok()) throw Failure{file + ":" + std::to_string(parsed.error_line) + ": " + parsed.error};
  const auto at = [&](int line) { return file + ":" + std::to_string(line) + ": "; };
  // Every key name checked before anything changes: a bad line leaves the store as it was.
  std::vector<KeyName> keys;
  for (const auto& change : parsed.keys) {
    std::string why;
    auto key = ParseKeyName(change.path, why);
    if (!key) throw Failure{at(change.line) + why};
    // A root is refused while the names are still being checked, so the entries before it are not
    // applied either.
    if (change.remove && key->path.empty())
      throw Failure{at(change.line) + "a root itself cannot be removed"};
    // One entry per change, in the same order: the loop below pairs keys[i] with parsed.keys[i],
    // so no change may be skipped here.
    keys.push_back(*key);
  }
  const std::string& path = StorePath(context);
  CheckStore(path, Use::kChange);
  posix::RegistryPosix store(path);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto& change = parsed.keys[i];
    const KeyName& key = keys[i];
    if (change.remove) {
      // A removal is judged by whether the key is still there afterwards; the values of such an
      // entry are not looked at.
      reset::RemoveKeyTree(store, key.root->handle, key.path);
      if (store.KeyExists(key.root->handle, key.path))
        throw Failure{at(change.line) + "cannot remove " + key.Full()};
      continue;
    }
    // The key is created even when the entry lists no values.
    if (!store.KeyExists(key.root->handle, key.path) && !store.CreateKey(key.root->handle, key.path)) {
      throw Failure{at(change.line) + "cannot create the key " + key.Full()};
    }
    for (const auto& v : change.values) {
      if (v.remove) {
        // A value that is not there is already removed.
        if (ValueExists(store, key, v.value.name) &&
            !store.DeleteValue(key.root->handle, key.path, v.value.name)) {
          throw Failure{at(v.line) + "cannot delete the value " + v.value.name};
        }
      } else if (!store.SetValue(key.root->handle, key.path, v.value.name, v.value.type, v.value.data)) {
        throw Failure{at(v.line) + "cannot set the value " + ShownName(v.value.name) + " (" +
                      TypeText(v.value.type) + ")"};
      }
    }
  }
  context.out << kDone;
  return 0;
}

}  // namespace kalmora::regtool
