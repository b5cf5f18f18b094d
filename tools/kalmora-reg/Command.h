#pragma once

// What every command of kalmora-reg shares: its streams, the store and its checks, and the question.

#include <iosfwd>
#include <string>
#include <vector>

#include "platform/posix/RegistryPosix.h"
#include "tools/kalmora-reg/Arguments.h"

namespace kalmora::regtool {

struct Context {
  std::istream& in;
  std::ostream& out;
  // The store's file; empty when there is no home to find it in.
  std::string store;
};

// A yes/no question on out, the answer read from in; the end of input is no.
bool Confirm(Context& context, const std::string& question);

// The store's path, or a failure when there is none.
const std::string& StorePath(const Context& context);

enum class Use { kLook, kChange };
// Whether a command may go on with the store: one that only looks never creates it, and none touches a
// file that is not a Kalmora store or is newer than this program. False for a missing store to look at.
bool CheckStore(const std::string& path, Use use);

// True for a root of a missing store, which is a key with nothing in it, as a root always exists on the
// platform; fails for any other key of a missing store.
bool EmptyRoot(const std::string& path, const KeyName& key);

Failure NoSuchKey(const KeyName& key);
// A value's name as the platform's tool shows it: "(Default)" for the default value.
std::string ShownName(const std::string& name);
bool ValueExists(platform::posix::RegistryPosix& store, const KeyName& key, const std::string& name);

extern const char kDone[];

// The commands: the words after the command word. Each returns the exit status or fails.
int Query(const std::vector<std::string>& words, Context& context);
int Add(const std::vector<std::string>& words, Context& context);
int Delete(const std::vector<std::string>& words, Context& context);
int Copy(const std::vector<std::string>& words, Context& context);
int Import(const std::vector<std::string>& words, Context& context);
int Export(const std::vector<std::string>& words, Context& context);

}  // namespace kalmora::regtool
