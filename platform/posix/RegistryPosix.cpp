#include "platform/posix/RegistryPosix.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "base/AsciiCase.h"
#include "platform/posix/RegistryStore.h"
#include "platform/registry_roots.h"

namespace kalmora::platform {

namespace posix {

namespace {

using base::AsciiEqualNoCase;
using base::AsciiFold;
using base::AsciiLessNoCase;

struct SubKey {
  std::string name;
  std::int64_t id = 0;
  // Read during a removal and found to have no subkeys.
  bool leaf = false;
};

// The direct subkeys of a key in enumeration order, as last read.
struct Snapshot {
  std::int64_t data_version = 0;
  std::vector<SubKey> subkeys;
};

struct KeyState {
  std::int64_t id = 0;
  bool root = false;
  // Deleted through this object; ids are never reused, so it stays dead.
  bool gone = false;
  // Levels below the root.
  std::size_t depth = 0;
  // The removal during which the key was last seen to exist and its snapshot (if any) to be current.
  std::uint64_t removal = 0;
  // Opened from a removal's snapshot that found it without subkeys: trusted like the snapshot.
  bool leaf = false;
  std::optional<Snapshot> snapshot;
};

bool SubKeyLess(const SubKey& a, const SubKey& b) { return AsciiLessNoCase(a.name, b.name); }

// The subkey of that name (any case) in a list in enumeration order, or its end.
template <typename SubKeys>
auto FindSubKey(SubKeys& subkeys, std::string_view name) -> decltype(subkeys.begin()) {
  const auto at = std::lower_bound(
      subkeys.begin(), subkeys.end(), name,
      [](const SubKey& subkey, std::string_view n) { return AsciiLessNoCase(subkey.name, n); });
  return at != subkeys.end() && AsciiEqualNoCase(at->name, name) ? at : subkeys.end();
}

}  // namespace

bool ValidKeyPath(std::string_view path) {
  return path.empty() ||
         (path.front() != '\\' && path.back() != '\\' && path.find("\\\\") == std::string_view::npos);
}

// The open keys and what this object last read of their subkeys, kept in step with its own changes so
// that a removal enumerates each key once, and read again when another connection has committed since.
// The sole owner of that state and of when it may be trusted without asking the store.
class RegistryPosix::Keys {
 public:
  Keys() {
    for (std::size_t i = 0; i < kRegistryRoots.size(); ++i) {
      KeyState& root = keys_[kRegistryRoots[i].handle.value()];
      // The store's fixed root rows: one more than their place in the table.
      root.id = static_cast<std::int64_t>(i) + 1;
      root.root = true;
    }
  }

  KeyState* State(KeyHandle key) {
    const auto found = keys_.find(key.value());
    return found == keys_.end() ? nullptr : &found->second;
  }

  KeyHandle Open(std::int64_t id, std::size_t depth, bool leaf) {
    decltype(keys_)::iterator slot;
    for (bool fresh = false; !fresh;) {
      const std::uintptr_t value = next_handle_++;
      if (value != 0) std::tie(slot, fresh) = keys_.try_emplace(value);
    }
    KeyState& opened = slot->second;
    opened.id = id;
    opened.depth = depth;
    opened.removal = removal_ == Removal::kOpen ? removals_ : 0;
    opened.leaf = leaf;
    return KeyHandle(slot->first);
  }

  bool Close(KeyHandle key) {
    const auto found = keys_.find(key.value());
    if (found == keys_.end()) return false;
    if (!found->second.root) keys_.erase(found);
    return true;
  }

  void BeginRemoval(std::int64_t data_version) {
    removal_ = Removal::kOpen;
    admitted_ = false;
    ++removals_;
    removal_data_version_ = data_version;
  }
  void RefuseRemoval() { removal_ = Removal::kRefused; }
  bool RemovalOpen() const { return removal_ == Removal::kOpen; }
  bool RemovalRefused() const { return removal_ == Removal::kRefused; }
  // True once per removal, at its first call.
  bool FirstCall() { return removal_ == Removal::kOpen && !std::exchange(admitted_, true); }
  // Whether a removal had begun.
  bool EndRemoval() {
    below_.clear();
    return std::exchange(removal_, Removal::kNone) != Removal::kNone;
  }

  // Within a removal no other connection can commit: a key seen during it, and its snapshot, need no
  // reading again.
  bool Trusted(const KeyState& state) const {
    return removal_ == Removal::kOpen && state.removal == removals_;
  }

  const Snapshot* Current(KeyStore& store, KeyState& state) {
    if (state.gone) return nullptr;
    if (Trusted(state)) {
      // The key exists and nothing but this object changes the store: only its subkeys may be unread.
      if (!state.snapshot && !Read(store, state, removal_data_version_)) return nullptr;
      return &*state.snapshot;
    }
    // The version is read first: a commit between the two reads costs one more reading, never a stale list.
    const std::optional<std::int64_t> version = store.DataVersion();
    if (!version) return nullptr;
    if (!state.snapshot || state.snapshot->data_version != *version) {
      if (!store.Exists(state.id) || !Read(store, state, *version)) return nullptr;
    }
    if (removal_ == Removal::kOpen) state.removal = removals_;
    return &*state.snapshot;
  }

  // Reads every key below top for the removal, in one statement; the deepest level below top, or
  // nothing on error.
  std::optional<std::size_t> ReadTree(KeyStore& store, std::int64_t top) {
    std::unordered_map<std::int64_t, std::vector<SubKey>> read;
    // The parents in the order their subkeys first came, which is breadth first.
    std::vector<std::int64_t> parents;
    // SQLite's recursive query takes one key at a time off its queue and reads that key's subkeys from
    // the index by parent, so each key's subkeys come together and in enumeration order (the index's
    // order of the folded names as bytes, AsciiLessNoCase's). That is checked as they come; only rows
    // that break it are sorted.
    std::vector<SubKey>* group = nullptr;
    std::int64_t current = 0;
    bool ordered = true;
    const bool done = store.ForEachBelow(top, [&](std::int64_t parent, std::string name, std::int64_t id) {
      if (!group || parent != current) {
        const auto [at, fresh] = read.try_emplace(parent);
        ordered = ordered && fresh;
        if (fresh) parents.push_back(parent);
        group = &at->second;
        current = parent;
      }
      SubKey subkey{std::move(name), id};
      ordered = ordered && (group->empty() || SubKeyLess(group->back(), subkey));
      group->push_back(std::move(subkey));
    });
    if (!done) return std::nullopt;
    // Levels below top, kept for the keys with subkeys only: a parent comes before its subkeys.
    std::unordered_map<std::int64_t, std::size_t> levels{{top, 0}};
    std::size_t deepest = 0;
    for (const std::int64_t parent : parents) {
      std::vector<SubKey>& subkeys = read[parent];
      const std::size_t level = levels[parent] + 1;
      deepest = std::max(deepest, level);
      if (!ordered) std::sort(subkeys.begin(), subkeys.end(), SubKeyLess);
      // A key no row names as its parent has no subkeys: it is marked so, and needs no list of its own.
      for (SubKey& subkey : subkeys) {
        subkey.leaf = !read.contains(subkey.id);
        if (!subkey.leaf) levels.emplace(subkey.id, level);
      }
    }
    // What is read now replaces what an earlier reading of a key above left of the same keys.
    below_[top].clear();
    for (auto& [parent, subkeys] : read) below_[parent] = std::move(subkeys);
    return deepest;
  }

  // After this object deleted the key id, named name below parent.
  void Deleted(std::int64_t parent, std::string_view name, std::int64_t id) {
    below_.erase(id);
    if (const auto found = below_.find(parent); found != below_.end()) {
      std::erase_if(found->second, [id](const SubKey& subkey) { return subkey.id == id; });
    }
    for (auto& [value, state] : keys_) {
      if (state.id == id) {
        state.gone = true;
        state.snapshot.reset();
      }
      if (state.id != parent || !state.snapshot) continue;
      auto& subkeys = state.snapshot->subkeys;
      if (const auto at = FindSubKey(subkeys, name); at != subkeys.end()) {
        subkeys.erase(at);
      } else {
        state.snapshot.reset();
      }
    }
  }

  // After this object added subkeys below these keys.
  void Grown(const std::vector<std::int64_t>& parents) {
    if (parents.empty()) return;
    if (removal_ == Removal::kOpen) {
      // A key read as having no subkeys may have one now.
      ForgetAll();
      return;
    }
    for (const std::int64_t parent : parents) {
      below_.erase(parent);
      for (auto& [value, state] : keys_) {
        if (state.id == parent) state.snapshot.reset();
      }
    }
  }

  // The removal's deletions are undone: the keys are back, and nothing read during it holds.
  void RolledBack() {
    for (auto& [value, state] : keys_) state.gone = false;
    ForgetAll();
  }

  // Nothing read holds any more: data versions are a connection's own.
  void ForgetAll() {
    below_.clear();
    for (auto& [value, state] : keys_) {
      state.snapshot.reset();
      state.leaf = false;
      state.removal = 0;
    }
  }
  // What a question outside a removal read is not kept: a removal reads its tree again at its first call.
  void ForgetTree() {
    if (removal_ != Removal::kOpen) below_.clear();
  }

 private:
  enum class Removal { kNone, kOpen, kRefused };

  bool Read(KeyStore& store, KeyState& state, std::int64_t data_version) {
    if (removal_ == Removal::kOpen) {
      if (state.leaf) {
        state.snapshot = Snapshot{data_version, {}};
        return true;
      }
      // A removal visits every key below the one it starts from: their subkeys are read in one statement
      // when the first of them is asked for, not in one statement per key.
      if (!below_.contains(state.id) && !ReadTree(store, state.id)) return false;
      auto found = below_.find(state.id);
      state.snapshot = Snapshot{data_version, std::move(found->second)};
      below_.erase(found);
      return true;
    }
    std::vector<std::pair<std::string, std::int64_t>> children;
    if (!store.Children(state.id, children)) return false;
    Snapshot fresh{data_version, {}};
    fresh.subkeys.reserve(children.size());
    for (auto& [name, id] : children) fresh.subkeys.push_back({std::move(name), id});
    state.snapshot = std::move(fresh);
    return true;
  }

  std::unordered_map<std::uintptr_t, KeyState> keys_;
  std::uintptr_t next_handle_ = 0x100;
  Removal removal_ = Removal::kNone;
  // The removal's first call has been asked whether it may go ahead.
  bool admitted_ = false;
  // Counts removals begun, so that a key's trust lasts one removal.
  std::uint64_t removals_ = 0;
  std::int64_t removal_data_version_ = 0;
  // During a removal: the subkeys, in enumeration order, of every key below the one it started from that
  // has not been enumerated yet.
  std::unordered_map<std::int64_t, std::vector<SubKey>> below_;
};

struct RegistryPosix::Target {
  // Null when the base is no open key or is deleted.
  KeyState* base = nullptr;
  std::string_view path;
  // Names in the path, and the levels below the root of the key it names.
  std::size_t count = 0;
  std::size_t depth = 0;
  RemovalRefusal refusal = RemovalRefusal::kNone;

  bool usable() const { return base && refusal == RemovalRefusal::kNone; }
  std::string_view last() const { return path.substr(path.rfind('\\') + 1); }
  std::string_view above() const {
    const std::size_t cut = path.rfind('\\');
    return cut == std::string_view::npos ? std::string_view() : path.substr(0, cut);
  }
};

RegistryPosix& DefaultStore() {
  // The path is taken on first use, from the environment of that moment.
  static RegistryPosix registry(DefaultRegistryPath());
  return registry;
}

RegistryPosix::RegistryPosix(std::string path, Use use)
    : path_(std::move(path)), use_(use), keys_(std::make_unique<Keys>()) {}

RegistryPosix::~RegistryPosix() {
  EndRemoval();
  Disconnect();
}

KeyStore* RegistryPosix::Connect(bool create) {
  // A look keeps its connection from call to call; a snapshot the store has moved on from goes.
  if (store_ && use_ == Use::kLookOnly && !store_->Current(path_)) Disconnect();
  if (!store_) store_ = KeyStore::Open(path_, create, use_ == Use::kLookOnly);
  return store_.get();
}

void RegistryPosix::Disconnect() {
  // Closed, the store's file holds everything committed and nothing beside it is left open.
  store_.reset();
  keys_->ForgetAll();
}

RegistryPosix::Target RegistryPosix::Locate(KeyHandle base, const std::string& path) {
  Target target;
  KeyState* state = keys_->State(base);
  if (!state || state->gone) return target;
  target.base = state;
  target.path = path;
  if (!ValidKeyPath(path)) {
    target.refusal = RemovalRefusal::kInvalidPath;
    return target;
  }
  target.count = path.empty() ? 0 : static_cast<std::size_t>(std::count(path.begin(), path.end(), '\\')) + 1;
  target.depth = state->depth + target.count;
  if (target.depth > kMaxKeyDepth) target.refusal = RemovalRefusal::kTooDeep;
  return target;
}

RemovalRefusal RegistryPosix::Refusal(const Target& target, KeyStore& store) {
  if (target.refusal != RemovalRefusal::kNone) return target.refusal;
  if (!KeyStore::Writable(path_)) return RemovalRefusal::kNotWritable;
  const std::optional<std::int64_t> id = store.Resolve(target.base->id, target.path);
  if (!id) return RemovalRefusal::kNone;
  // The whole tree or none of it: one deeper than the store holds could not be removed to its bottom.
  const std::optional<std::size_t> levels = keys_->ReadTree(store, *id);
  return levels && target.depth + *levels > kMaxKeyDepth ? RemovalRefusal::kTooDeep : RemovalRefusal::kNone;
}

bool RegistryPosix::AdmitRemoval(const Target& target, KeyStore& store) {
  if (!keys_->FirstCall()) return true;
  if (Refusal(target, store) == RemovalRefusal::kNone) return true;
  keys_->RefuseRemoval();
  return false;
}

RemovalRefusal RegistryPosix::WhyRemovalRefused(KeyHandle root, const std::string& path) {
  const Target target = Locate(root, path);
  if (!target.usable()) return target.refusal;
  // Without a store there is no key to remove, and nothing to refuse.
  KeyStore* store = Connect(false);
  if (!store) return RemovalRefusal::kNone;
  const RemovalRefusal refusal = Refusal(target, *store);
  keys_->ForgetTree();
  return refusal;
}

void RegistryPosix::BeginRemoval() {
  if (keys_->RemovalOpen() || keys_->RemovalRefused()) return;
  KeyStore* store = Connect(false);
  if (!store) return;
  if (const std::optional<std::int64_t> version = store->BeginRemoval()) {
    keys_->BeginRemoval(*version);
  } else {
    keys_->RefuseRemoval();
  }
}

void RegistryPosix::EndRemoval() {
  const bool open = keys_->RemovalOpen();
  if (!keys_->EndRemoval() || !store_) return;
  if (!store_->EndRemoval(open)) keys_->RolledBack();
}

void RegistryPosix::EndPass() {
  EndRemoval();
  Disconnect();
}

KeyHandle RegistryPosix::OpenKey(KeyHandle base, const std::string& path) {
  const Target target = Locate(base, path);
  // Refused, a removal opens nothing, however it was refused: none of its deletions could land.
  if (!target.usable() || keys_->RemovalRefused()) return {};
  KeyStore* store = Connect(false);
  if (!store || !AdmitRemoval(target, *store)) return {};
  std::optional<std::int64_t> id;
  bool leaf = false;
  if (target.count == 1 && keys_->Trusted(*target.base) && target.base->snapshot) {
    // The base's current subkeys name the key: no statement at all.
    const auto& subkeys = target.base->snapshot->subkeys;
    const auto at = FindSubKey(subkeys, path);
    if (at == subkeys.end()) return {};
    id = at->id;
    leaf = at->leaf;
  } else {
    id = store->Resolve(target.base->id, path);
  }
  if (!id) return {};
  return keys_->Open(*id, target.depth, leaf);
}

std::optional<KeyInfo> RegistryPosix::QueryKeyInfo(KeyHandle key) {
  KeyState* state = keys_->State(key);
  KeyStore* store = state ? Connect(false) : nullptr;
  if (!store) return std::nullopt;
  const Snapshot* snapshot = keys_->Current(*store, *state);
  if (!snapshot) return std::nullopt;
  KeyInfo info;
  info.subkey_count = static_cast<std::uint32_t>(snapshot->subkeys.size());
  for (const SubKey& subkey : snapshot->subkeys) {
    info.max_subkey_length = std::max(info.max_subkey_length, static_cast<std::uint32_t>(subkey.name.size()));
  }
  return info;
}

bool RegistryPosix::EnumSubKey(KeyHandle key, std::uint32_t index, char* name, std::uint32_t& length) {
  KeyState* state = keys_->State(key);
  KeyStore* store = state && name ? Connect(false) : nullptr;
  if (!store) return false;
  const Snapshot* snapshot = keys_->Current(*store, *state);
  if (!snapshot || index >= snapshot->subkeys.size()) return false;
  const std::string& found = snapshot->subkeys[index].name;
  if (found.size() >= length) return false;
  std::memcpy(name, found.data(), found.size());
  name[found.size()] = '\0';
  length = static_cast<std::uint32_t>(found.size());
  return true;
}

bool RegistryPosix::DeleteKey(KeyHandle base, const std::string& path) {
  const Target target = Locate(base, path);
  if (!target.usable() || target.count == 0 || keys_->RemovalRefused()) return false;
  KeyStore* store = Connect(false);
  if (!store || !AdmitRemoval(target, *store)) return false;
  const std::int64_t base_id = target.base->id;
  const std::string_view last = target.last();
  std::optional<std::int64_t> parent = base_id;
  // Ids start at 1: 0 is no deletion.
  std::int64_t deleted = 0;
  if (target.count == 1 && keys_->Trusted(*target.base) && target.base->snapshot) {
    // The base's snapshot already holds the key's id: no look-up by name.
    const auto& subkeys = target.base->snapshot->subkeys;
    const auto at = FindSubKey(subkeys, last);
    if (at == subkeys.end()) return false;
    if (store->DeleteById(at->id, at->leaf)) deleted = at->id;
  } else if (target.count == 1) {
    // A key below a base that no longer exists is no key: the statement finds nothing.
    deleted = store->DeleteChild(base_id, last).value_or(0);
  } else {
    // The look-up and the delete see the same store.
    Transaction transaction(store->db());
    if (!transaction.open()) return false;
    parent = store->Resolve(base_id, target.above());
    if (parent) deleted = store->DeleteChild(*parent, last).value_or(0);
    if (deleted != 0 && !transaction.Commit()) deleted = 0;
  }
  if (keys_->RemovalOpen() && !store->InTransaction()) {
    // SQLite or a failed deletion rolled the removal back: every deletion of it is undone, and what
    // follows must not land on its own.
    keys_->RefuseRemoval();
    keys_->RolledBack();
    return false;
  }
  if (deleted == 0 || !parent) return false;
  keys_->Deleted(*parent, last, deleted);
  return true;
}

bool RegistryPosix::CloseKey(KeyHandle key) { return keys_->Close(key); }

std::optional<std::int64_t> RegistryPosix::Find(KeyHandle base, const std::string& path) {
  // The empty path is the base itself: a root holds values as any key does.
  const Target target = Locate(base, path);
  KeyStore* store = target.usable() ? Connect(false) : nullptr;
  if (!store) return std::nullopt;
  return store->Resolve(target.base->id, path);
}

bool RegistryPosix::CreateKey(KeyHandle base, const std::string& path) {
  const Target target = Locate(base, path);
  if (!target.usable()) return false;
  const std::int64_t base_id = target.base->id;
  KeyStore* store = Connect(true);
  if (!store) return false;
  Transaction transaction(store->db());
  if (!transaction.open() || !store->Exists(base_id)) return false;
  std::vector<std::int64_t> grown;
  std::int64_t id = base_id;
  for (std::string_view rest = path; !path.empty();) {
    const std::size_t end = rest.find('\\');
    const std::string_view name = rest.substr(0, end);
    if (const auto child = store->Child(id, name)) {
      id = *child;
    } else {
      const auto made = store->InsertKey(id, name);
      if (!made) return false;
      grown.push_back(id);
      id = *made;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (!transaction.Commit()) return false;
  keys_->Grown(grown);
  return true;
}

bool RegistryPosix::KeyExists(KeyHandle base, const std::string& path) {
  return Find(base, path).has_value();
}

bool RegistryPosix::SetValue(KeyHandle base, const std::string& path, const std::string& name,
                             std::uint32_t type, std::string_view data) {
  const std::optional<std::int64_t> id = Find(base, path);
  return id && store_->SetValue(*id, name, type, data);
}

bool RegistryPosix::DeleteValue(KeyHandle base, const std::string& path, const std::string& name) {
  const std::optional<std::int64_t> id = Find(base, path);
  return id && store_->DeleteValue(*id, name);
}

std::optional<std::vector<std::string>> RegistryPosix::SubKeyNames(KeyHandle base, const std::string& path) {
  const std::optional<std::int64_t> id = Find(base, path);
  std::vector<std::pair<std::string, std::int64_t>> children;
  if (!id || !store_->Children(*id, children)) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(children.size());
  for (auto& [name, child] : children) names.push_back(std::move(name));
  return names;
}

std::optional<std::vector<RegistryValue>> RegistryPosix::Values(KeyHandle base, const std::string& path) {
  const std::optional<std::int64_t> id = Find(base, path);
  if (!id) return std::nullopt;
  return store_->Values(*id);
}

}  // namespace posix

Registry& DefaultRegistry() { return posix::DefaultStore(); }

RegistryAdmin& DefaultRegistryAdmin() { return posix::DefaultStore(); }

RegistryAdmin& LookingRegistryAdmin() {
  static posix::RegistryPosix registry(posix::DefaultRegistryPath(), posix::RegistryPosix::Use::kLookOnly);
  return registry;
}

}  // namespace kalmora::platform
