/*
 * Holds the question, store checks and messages the commands have in common. A command takes the
 * path from StorePath, then passes it to CheckStore or EmptyRoot before it opens the store, so a
 * file of the wrong kind is refused first. Trouble is thrown as a Failure, with NoSuchKey and
 * ShownName supplying shared wording.
 */
#include "tools/kalmora-reg/Command.h"

#include <istream>
#include <ostream>

#include "base/AsciiCase.h"

namespace kalmora::regtool {

namespace posix = platform::posix;

const char kDone[] = "The operation completed successfully.\n";

bool Confirm(Context& context, const std::string& question) {
  while (true) {
    // The flush shows the question before getline waits; an answer other than y, yes, n or no asks
    // again.
    context.out << question << " (Yes/No)? " << std::flush;
    std::string answer;
    if (!std::getline(context.in, answer)) {
      context.out << '\n';
      return false;
    }
    if (base::AsciiEqualNoCase(answer, "y") || base::AsciiEqualNoCase(answer, "yes")) return true;
    if (base::AsciiEqualNoCase(answer, "n") || base::AsciiEqualNoCase(answer, "no")) return false;
  }
}

const std::string& StorePath(const Context& context) {
  if (context.store.empty())
    throw Failure{"no home directory to find the registry store in (set HOME or XDG_DATA_HOME)"};
  return context.store;
}

bool CheckStore(const std::string& path, Use use) {
  switch (posix::InspectStore(path)) {
    case posix::StoreState::kKalmora:
      return true;
    case posix::StoreState::kMissing:
      // A missing store is no obstacle to a change, but gives a looking command nothing to open.
      return use == Use::kChange;
    case posix::StoreState::kNotKalmora:
      throw Failure{path + " is not a Kalmora registry store"};
    case posix::StoreState::kNewer:
      throw Failure{path + " was written by a newer Kalmora; it is left unchanged"};
    case posix::StoreState::kUnreadable:
      break;
  }
  throw Failure{"cannot read the registry store " + path};
}

bool EmptyRoot(const std::string& path, const KeyName& key) {
  if (CheckStore(path, Use::kLook)) return false;
  if (!key.path.empty()) throw NoSuchKey(key);
  return true;
}

Failure NoSuchKey(const KeyName& key) { return Failure{"the key " + key.Full() + " does not exist"}; }

std::string ShownName(const std::string& name) { return name.empty() ? "(Default)" : name; }

// Names compare without case, so "Path" finds "PATH"; a missing key counts as having no such
// value.
bool ValueExists(posix::RegistryPosix& store, const KeyName& key, const std::string& name) {
  const auto values = store.Values(key.root->handle, key.path);
  if (!values) return false;
  for (const auto& v : *values) {
    if (base::AsciiEqualNoCase(v.name, name)) return true;
  }
  return false;
}

}  // namespace kalmora::regtool
