#include <ostream>

#include "regfile/RegFile.h"
#include "tools/kalmora-reg/Command.h"
#include "tools/kalmora-reg/ReplaceFile.h"

namespace kalmora::regtool {

namespace {

namespace posix = platform::posix;

// The key and everything below it, parents first, as the platform's export orders them; one key's
// values in memory at a time.
void Walk(posix::RegistryPosix& store, const KeyName& key, regfile::Exporter& exporter, Replacement& file) {
  auto values = store.Values(key.root->handle, key.path);
  const auto names = store.SubKeyNames(key.root->handle, key.path);
  if (!values || !names) throw NoSuchKey(key);
  if (!exporter.Key({key.Full(), std::move(*values)}))
    throw Failure{exporter.error().empty() ? file.error() : exporter.error()};
  for (const std::string& name : *names) Walk(store, key.Sub(name), exporter, file);
}

}  // namespace

int Export(const std::vector<std::string>& words, Context& context) {
  const Arguments args(words, {{"y"}});
  args.ExpectPositional(2);
  const bool force = args.Has("y");
  const KeyName key = KeyArgument(args.positional()[0]);
  const std::string& file = args.positional()[1];
  const std::string& path = StorePath(context);
  const bool empty_root = EmptyRoot(path, key);
  std::optional<posix::RegistryPosix> store;
  if (!empty_root) {
    store.emplace(path, posix::RegistryPosix::Use::kLookOnly);
    if (!store->KeyExists(key.root->handle, key.path)) throw NoSuchKey(key);
  }
  // The name is asked about and replaced as it stands, a link included: nothing is written through one.
  Replacement out(file);
  switch (out.existing()) {
    case Replacement::Existing::kDirectory:
      throw Failure{"cannot write " + file + ": a directory"};
    case Replacement::Existing::kFile:
      if (!force && !Confirm(context, "File " + file + " already exists. Overwrite"))
        throw Failure{"cancelled: " + file + " is unchanged"};
      break;
    case Replacement::Existing::kNothing:
      break;
  }
  out.Begin();
  regfile::Exporter exporter([&out](std::string_view bytes) { return out.Write(bytes); });
  if (empty_root) {
    if (!exporter.Key({key.Full(), {}})) throw Failure{out.error()};
  } else {
    Walk(*store, key, exporter, out);
  }
  if (!exporter.Finish()) throw Failure{out.error()};
  out.Commit();
  context.out << kDone;
  return 0;
}

}  // namespace kalmora::regtool
