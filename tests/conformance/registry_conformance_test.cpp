/*
 * Pins down how the registry seam behaves: opening, closing, querying, enumerating and deleting
 * keys, plus the value and key operations of its admin side. The fixture creates a scratch key
 * under the current user's root, and the cases fill it through the admin side before acting on it
 * through the registry under test. Handles mostly sit in a scoped holder that closes them, while
 * listings go through one helper that queries the key and then walks its indices. The cases share
 * the real default registry, so they stay apart by working below the scratch path; one case works
 * on the root itself and takes its value away again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/registry_admin.h"
#include "tests/support/ScratchKey.h"

namespace kalmora {
namespace {

using platform::KeyHandle;
using platform::Registry;
using testing::ScratchKey;

// Each case works inside a key of its own below HKEY_CURRENT_USER, removed afterwards.
class RegistrySeamTest : public ::testing::Test {
 protected:
  // Holds the key open for one case and closes it at the end, whatever the case asserted.
  class Opened {
   public:
    // A failed open is kept as an invalid handle rather than reported here, so a case checks
    // get().valid() before it relies on the key.
    Opened(Registry& registry, KeyHandle base, const std::string& path)
        : registry_(registry), key_(registry.OpenKey(base, path)) {}
    // A copy would hold the same handle, and both destructors would then close it.
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
    ~Opened() {
      // An open that failed left nothing to close.
      if (key_.valid()) registry_.CloseKey(key_);
    }
    KeyHandle get() const { return key_; }

   private:
    // Kept as a reference because the destructor must close the key through the registry that
    // opened it.
    Registry& registry_;
    KeyHandle key_;
  };

  // Every subkey name of key, by index from 0, as the seam enumerates them.
  std::vector<std::string> Names(KeyHandle key) {
    std::vector<std::string> names;
    // The count and the longest length are read once, before the walk, so the key must not change
    // while the names are collected.
    const auto info = registry_.QueryKeyInfo(key);
    if (!info) {
      ADD_FAILURE() << "query failed";
      return names;
    }
    // The reported length leaves out the terminator, which enumeration needs room for: a longest
    // name of "Charlie" reports 7, so the buffer gets 8.
    std::vector<char> buffer(info->max_subkey_length + 1);
    for (std::uint32_t index = 0; index < info->subkey_count; ++index) {
      // length goes in as the room available and comes out as the length of the name, so it is set
      // afresh for each index. Left alone, a short name would shrink the room offered to the next
      // one.
      auto length = static_cast<std::uint32_t>(buffer.size());
      if (!registry_.EnumSubKey(key, index, buffer.data(), length)) {
        ADD_FAILURE() << "enumeration failed at index " << index;
        // The names gathered so far are still returned; the failure added above already marks the
        // test as failed.
        break;
      }
      names.emplace_back(buffer.data(), length);
    }
    return names;
  }

  // The two references come before scratch_, whose initialiser uses them: members are initialised
  // in the order they are declared.
  Registry& registry_ = platform::DefaultRegistry();
  platform::RegistryAdmin& admin_ = platform::DefaultRegistryAdmin();
  ScratchKey scratch_{registry_, admin_};
  const KeyHandle root_ = platform::kCurrentUser;
};

TEST_F(RegistrySeamTest, OpensExistingKeysOnly) {
  // One path is enough for both levels: Alpha comes into being on the way to Beta, and the case
  // opens it in its own right below.
  scratch_.Create({"Alpha\\Beta"});

  {
    Opened nested(registry_, root_, scratch_ / "Alpha\\Beta");
    EXPECT_TRUE(nested.get().valid());
    Opened parent(registry_, root_, scratch_ / "Alpha");
    ASSERT_TRUE(parent.get().valid());
    // The path is taken relative to the handle given as base, so an ordinary open key serves there
    // just as a root does.
    Opened below_open_key(registry_, parent.get(), "Beta");
    EXPECT_TRUE(below_open_key.get().valid());
    // The empty path opens the base itself.
    Opened itself(registry_, parent.get(), "");
    ASSERT_TRUE(itself.get().valid());
    EXPECT_EQ(Names(itself.get()), std::vector<std::string>{"Beta"});
  }

  // The name is missing at the end of the path, then below an existing parent, then in the middle
  // of the path. None of the three opens, and the KeyExists check further down shows that trying
  // did not create the key.
  EXPECT_FALSE(registry_.OpenKey(root_, scratch_ / "Missing").valid());
  EXPECT_FALSE(registry_.OpenKey(root_, scratch_ / "Alpha\\Missing").valid());
  EXPECT_FALSE(registry_.OpenKey(root_, scratch_ / "Missing\\Beta").valid());
  // A default-constructed handle stands for no key, so it serves neither as a base nor for a
  // query.
  EXPECT_FALSE(registry_.OpenKey(KeyHandle(), scratch_.path()).valid());
  EXPECT_FALSE(registry_.QueryKeyInfo(KeyHandle()).has_value());
  EXPECT_TRUE(admin_.KeyExists(root_, scratch_ / "Alpha\\Beta"));
  EXPECT_FALSE(admin_.KeyExists(root_, scratch_ / "Alpha\\Missing"));
}

TEST_F(RegistrySeamTest, ClosedHandleIsNoLongerUsable) {
  const KeyHandle key = registry_.OpenKey(root_, scratch_.path());
  ASSERT_TRUE(key.valid());
  EXPECT_TRUE(registry_.CloseKey(key));
  EXPECT_FALSE(registry_.QueryKeyInfo(key).has_value());
  // The empty path would open the base itself, so a refusal here can only come from the closed
  // handle.
  EXPECT_FALSE(registry_.OpenKey(key, "").valid());
}

TEST_F(RegistrySeamTest, NamesIgnoreAsciiCaseAndKeepTheirSpelling) {
  scratch_.Create({"MixedCase\\Inner"});

  Opened other_case(registry_, root_, scratch_ / "MIXEDCASE\\inner");
  EXPECT_TRUE(other_case.get().valid());
  EXPECT_TRUE(admin_.KeyExists(root_, scratch_ / "mixedcase"));
  // Creating it again under another spelling makes no second key and keeps the first spelling.
  EXPECT_TRUE(admin_.CreateKey(root_, scratch_ / "mixedCASE"));
  Opened scratch(registry_, root_, scratch_.path());
  ASSERT_TRUE(scratch.get().valid());
  // One entry in the first spelling shows both that no second key was made and that the later
  // spelling did not replace it.
  EXPECT_EQ(Names(scratch.get()), std::vector<std::string>{"MixedCase"});

  EXPECT_TRUE(registry_.DeleteKey(root_, scratch_ / "MIXEDcase\\INNER"));
  EXPECT_FALSE(admin_.KeyExists(root_, scratch_ / "MixedCase\\Inner"));
}

TEST_F(RegistrySeamTest, QueryReportsCountAndLongestName) {
  scratch_.Create({"ab", "Charlie", "d"});
  Opened scratch(registry_, root_, scratch_.path());
  ASSERT_TRUE(scratch.get().valid());

  const auto info = registry_.QueryKeyInfo(scratch.get());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->subkey_count, 3u);
  // 7 is the length of "Charlie" without its terminator.
  EXPECT_EQ(info->max_subkey_length, 7u);

  Opened leaf(registry_, root_, scratch_ / "d");
  // The leaf's handle needs no check of its own: a query on an invalid handle gives no info, and
  // the next assertion would stop the case.
  const auto empty = registry_.QueryKeyInfo(leaf.get());
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->subkey_count, 0u);
}

TEST_F(RegistrySeamTest, EnumeratesInCaseInsensitiveNameOrder) {
  // '_' lies between the upper- and the lower-case letters: letters compare as their lower case.
  scratch_.Create({"delta", "_under", "Bravo", "alpha", "Charlie", "bravo2", "Alpha1", "1st"});
  Opened scratch(registry_, root_, scratch_.path());
  ASSERT_TRUE(scratch.get().valid());

  // '_' is 0x5F, between 'Z' (0x5A) and 'a' (0x61). Compared as lower case it comes before
  // "alpha"; compared as upper case it would come after "delta". "alpha" precedes "Alpha1" because
  // it is the shorter of two names that agree up to its end.
  EXPECT_EQ(Names(scratch.get()), (std::vector<std::string>{"1st", "_under", "alpha", "Alpha1", "Bravo",
                                                            "bravo2", "Charlie", "delta"}));
  char name[32];
  std::uint32_t length = sizeof name;
  // The eight names have indices 0 to 7, so 8 is the first index past the end. That failure is how
  // a caller without a count would notice the end.
  EXPECT_FALSE(registry_.EnumSubKey(scratch.get(), 8, name, length));
}

TEST_F(RegistrySeamTest, EnumerationNeedsRoomForTheTerminator) {
  scratch_.Create({"Charlie"});
  Opened scratch(registry_, root_, scratch_.path());
  ASSERT_TRUE(scratch.get().valid());

  char name[16] = {};
  // Seven bytes hold the letters of "Charlie" but not the terminator. The call is refused and
  // length keeps the value it was given.
  std::uint32_t length = 7;
  EXPECT_FALSE(registry_.EnumSubKey(scratch.get(), 0, name, length));
  EXPECT_EQ(length, 7u);

  // With one byte more the name fits, and length drops from the 8 offered to the 7 letters
  // written.
  length = 8;
  ASSERT_TRUE(registry_.EnumSubKey(scratch.get(), 0, name, length));
  EXPECT_EQ(length, 7u);
  EXPECT_STREQ(name, "Charlie");
}

TEST_F(RegistrySeamTest, DeleteRefusesKeysWithSubkeysAndMissingKeys) {
  scratch_.Create({"Parent\\Child"});

  // Deleting is not recursive: a key goes only once its subkeys are gone, so whoever removes a
  // tree has to start at the leaves.
  EXPECT_FALSE(registry_.DeleteKey(root_, scratch_ / "Parent"));
  EXPECT_TRUE(admin_.KeyExists(root_, scratch_ / "Parent\\Child"));

  EXPECT_TRUE(registry_.DeleteKey(root_, scratch_ / "Parent\\Child"));
  // The same path a second time is a missing key, which is reported as a failure and not as work
  // already done.
  EXPECT_FALSE(registry_.DeleteKey(root_, scratch_ / "Parent\\Child"));
  EXPECT_FALSE(registry_.DeleteKey(root_, scratch_ / "Missing"));
  EXPECT_TRUE(registry_.DeleteKey(root_, scratch_ / "Parent"));
  EXPECT_FALSE(admin_.KeyExists(root_, scratch_ / "Parent"));
}

TEST_F(RegistrySeamTest, ValuesDoNotHoldTheirKeyBack) {
  scratch_.Create({"Valued"});
  EXPECT_TRUE(admin_.SetString(root_, scratch_ / "Valued", "Colour", "blue"));
  EXPECT_TRUE(admin_.SetString(root_, scratch_ / "Valued", "colour", "red"));
  // The empty name addresses the key's default value.
  EXPECT_TRUE(admin_.SetString(root_, scratch_ / "Valued", "", "default"));
  // Setting a value does not create the key it would belong to.
  EXPECT_FALSE(admin_.SetString(root_, scratch_ / "Missing", "Colour", "blue"));

  EXPECT_TRUE(registry_.DeleteKey(root_, scratch_ / "Valued"));
  EXPECT_FALSE(admin_.KeyExists(root_, scratch_ / "Valued"));
}

TEST_F(RegistrySeamTest, DeletingThroughAnOpenKeyKeepsLowerIndicesValid) {
  scratch_.Create({"a", "b", "c", "d"});
  Opened scratch(registry_, root_, scratch_.path());
  ASSERT_TRUE(scratch.get().valid());
  ASSERT_TRUE(registry_.QueryKeyInfo(scratch.get()).has_value());

  std::vector<std::string> seen;
  // The test and the decrement are one step, so the body sees 3, 2, 1, 0 and the unsigned index is
  // never compared after wrapping. Going down matters: removing index 3 leaves 0 to 2 in place,
  // whereas going up, removing "a" at 0 would move "b" there and index 1 would give "c".
  for (std::uint32_t index = 4; index-- > 0;) {
    char name[8];
    std::uint32_t length = sizeof name;
    ASSERT_TRUE(registry_.EnumSubKey(scratch.get(), index, name, length)) << index;
    seen.emplace_back(name, length);
    // The name just enumerated is deleted relative to the open key, so the handle being walked is
    // also the one being changed.
    EXPECT_TRUE(registry_.DeleteKey(scratch.get(), seen.back()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"d", "c", "b", "a"}));
  EXPECT_EQ(registry_.QueryKeyInfo(scratch.get())->subkey_count, 0u);
}

// An open key's enumeration follows changes made by other handles and paths, not only its own.
TEST_F(RegistrySeamTest, EnumerationSeesChangesMadeElsewhere) {
  scratch_.Create({"b", "d"});
  Opened scratch(registry_, root_, scratch_.path());
  ASSERT_TRUE(scratch.get().valid());
  // The handle is listed before anything changes, so a listing remembered from this point would
  // show up as stale below.
  ASSERT_EQ(Names(scratch.get()), (std::vector<std::string>{"b", "d"}));

  ASSERT_TRUE(admin_.CreateKey(root_, scratch_ / "c"));
  EXPECT_EQ(Names(scratch.get()), (std::vector<std::string>{"b", "c", "d"}));

  {
    Opened again(registry_, root_, scratch_.path());
    ASSERT_TRUE(again.get().valid());
    // The second handle is queried before it deletes, so it too has been read once when its own
    // change comes.
    ASSERT_TRUE(registry_.QueryKeyInfo(again.get()).has_value());
    ASSERT_TRUE(registry_.DeleteKey(again.get(), "d"));
    EXPECT_EQ(Names(again.get()), (std::vector<std::string>{"b", "c"}));
  }
  // The first handle was neither closed nor reopened, yet it must have lost "d", which went
  // through the other handle.
  EXPECT_EQ(Names(scratch.get()), (std::vector<std::string>{"b", "c"}));

  ASSERT_TRUE(registry_.DeleteKey(root_, scratch_ / "b"));
  EXPECT_EQ(Names(scratch.get()), std::vector<std::string>{"c"});
}

TEST_F(RegistrySeamTest, NamesMayHoldPunctuation) {
  const std::vector<std::string> names{"a b", "a/b", "*", "x.y", "semi;colon"};
  // All the names are created before the first is looked up, so they stand side by side in one
  // key.
  for (const std::string& name : names) {
    EXPECT_TRUE(admin_.CreateKey(root_, scratch_ / name)) << name;
  }
  for (const std::string& name : names) {
    EXPECT_TRUE(admin_.KeyExists(root_, scratch_ / name)) << name;
    EXPECT_TRUE(registry_.DeleteKey(root_, scratch_ / name)) << name;
  }
}

TEST_F(RegistrySeamTest, LocalMachineIsARootOfItsOwn) {
  ScratchKey machine(registry_, admin_, platform::kLocalMachine);
  // The scratch key under the machine root must not be visible at the same path under the user
  // root.
  EXPECT_TRUE(admin_.KeyExists(platform::kLocalMachine, machine.path()));
  EXPECT_FALSE(admin_.KeyExists(platform::kCurrentUser, machine.path()));
}

// What the admin side writes reads back the same on both builds: every type's bytes as given.
TEST_F(RegistrySeamTest, TypedValuesReadBackAsWritten) {
  using platform::RegistryValue;
  // The values go into a key of their own, so the full list can be compared exactly.
  scratch_.Create({"Typed"});
  const std::string key = scratch_ / "Typed";
  // Listed in the order a read returns, with the unnamed value first and "Empty" before "expand".
  // Data that holds zero bytes is given with an explicit length, since a plain literal would end
  // at the first one.
  const std::vector<RegistryValue> written{
      {"", platform::kRegSz, std::string("default\0", 8)},
      {"bin", platform::kRegBinary, std::string("\x00\x01\xFE\xFF", 4)},
      {"dword", platform::kRegDword, std::string("\x78\x56\x34\x12", 4)},
      {"Empty", platform::kRegBinary, ""},
      {"expand", platform::kRegExpandSz, std::string("%PATH%\\x\0", 10)},
      {"multi", platform::kRegMultiSz, std::string("a\0bc\0\0", 6)},
      {"none", platform::kRegNone, std::string("\x01\x02", 2)},
      {"Qword", platform::kRegQword, std::string("\x01\x00\x00\x00\x00\x00\x00\x80", 8)},
  };
  // Written out of order: reading gives them in case-insensitive name order.
  for (auto it = written.rbegin(); it != written.rend(); ++it) {
    ASSERT_TRUE(admin_.SetValue(root_, key, it->name, it->type, it->data)) << it->name;
  }
  // Values gives an optional, so a missing key would compare unequal here instead of passing as an
  // empty list.
  EXPECT_EQ(admin_.Values(root_, key), written);

  // Writing to an existing name replaces type and data together: "bin" turns from four binary
  // bytes into a dword, still at index 1 behind the unnamed value.
  ASSERT_TRUE(admin_.SetValue(root_, key, "bin", platform::kRegDword, std::string("\x01\x00\x00\x00", 4)));
  const auto changed = admin_.Values(root_, key);
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ((*changed)[1], (RegistryValue{"bin", platform::kRegDword, std::string("\x01\x00\x00\x00", 4)}));

  // Value names ignore case when deleting too: "NONE" removes "none", so the second call finds
  // nothing.
  EXPECT_TRUE(admin_.DeleteValue(root_, key, "NONE"));
  EXPECT_FALSE(admin_.DeleteValue(root_, key, "none"));
  EXPECT_EQ(admin_.Values(root_, key)->size(), written.size() - 1);
  EXPECT_FALSE(admin_.SetValue(root_, scratch_ / "Missing", "v", platform::kRegDword, std::string(4, '\0')));
  EXPECT_FALSE(admin_.DeleteValue(root_, scratch_ / "Missing", "v"));
  EXPECT_FALSE(admin_.Values(root_, scratch_ / "Missing").has_value());
}

// The empty path names the root itself: it exists, holds values as any key does, and lists its subkeys.
TEST_F(RegistrySeamTest, EmptyPathIsTheRootItself) {
  scratch_.Create({"Below"});
  // This value sits on the real root, outside the scratch key, so the name is one unlikely to be
  // in use and the case deletes it itself further down.
  const std::string name = "KalmoraConformanceRootValue";
  ASSERT_TRUE(admin_.CreateKey(root_, ""));
  EXPECT_TRUE(admin_.KeyExists(root_, ""));
  ASSERT_TRUE(admin_.SetValue(root_, "", name, platform::kRegDword, std::string("\x07\0\0\0", 4)));
  const auto values = admin_.Values(root_, "");
  ASSERT_TRUE(values.has_value());
  // Searched for rather than compared as a whole list, because the root may hold other values that
  // this case knows nothing about.
  EXPECT_NE(std::find(values->begin(), values->end(),
                      platform::RegistryValue{name, platform::kRegDword, std::string("\x07\0\0\0", 4)}),
            values->end());
  EXPECT_TRUE(admin_.DeleteValue(root_, "", name));
  EXPECT_FALSE(admin_.DeleteValue(root_, "", name));
  const auto names = admin_.SubKeyNames(root_, "");
  ASSERT_TRUE(names.has_value());
  EXPECT_NE(std::find(names->begin(), names->end(), "Software"), names->end());
}

TEST_F(RegistrySeamTest, SubKeyNamesFollowEnumeration) {
  scratch_.Create({"List\\b", "List\\C", "List\\a", "List\\b\\deeper", "Leaf"});
  // Only direct subkeys are listed: "deeper" lies below "b" and does not appear.
  EXPECT_EQ(admin_.SubKeyNames(root_, scratch_ / "List"), (std::vector<std::string>{"a", "b", "C"}));
  // A key without subkeys gives an empty list, while a missing key gives no list at all, so a
  // caller can tell the two apart.
  EXPECT_EQ(admin_.SubKeyNames(root_, scratch_ / "Leaf"), std::vector<std::string>{});
  EXPECT_FALSE(admin_.SubKeyNames(root_, scratch_ / "Missing").has_value());
}

}  // namespace
}  // namespace kalmora
