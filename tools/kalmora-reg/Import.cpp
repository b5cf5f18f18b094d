#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include "regfile/RegFile.h"
#include "reset/Registry.h"
#include "tools/kalmora-reg/Command.h"
#include "tools/kalmora-reg/ValueText.h"

namespace kalmora::regtool {

namespace {

namespace posix = platform::posix;

std::string ReadFile(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Failure{"cannot open " + file + ": " + std::strerror(errno)};
  std::string bytes;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      throw Failure{"cannot read " + file + ": " + std::strerror(error)};
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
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
    if (change.remove && key->path.empty())
      throw Failure{at(change.line) + "a root itself cannot be removed"};
    keys.push_back(*key);
  }
  const std::string& path = StorePath(context);
  CheckStore(path, Use::kChange);
  posix::RegistryPosix store(path);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto& change = parsed.keys[i];
    const KeyName& key = keys[i];
    if (change.remove) {
      reset::RemoveKeyTree(store, key.root->handle, key.path);
      if (store.KeyExists(key.root->handle, key.path))
        throw Failure{at(change.line) + "cannot remove " + key.Full()};
      continue;
    }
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
