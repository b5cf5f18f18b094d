#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/registry_admin.h"
#include "reset/Registry.h"
#include "tests/fakes/RecordingRegistry.h"
#include "tests/support/ScratchKey.h"

namespace kalmora {
namespace {

using platform::KeyHandle;
using testing::RecordingRegistry;
using testing::RegistryOp;
using testing::ScratchKey;

using Names = std::vector<std::string>;

// The removal over the build's registry, watched through a recording wrapper; every case stays inside a
// scratch key of its own below HKEY_CURRENT_USER.
class KeyRemovalTest : public ::testing::Test {
 protected:
  // The scratch key, opened for use as a base; the removal's own calls are recorded from here on.
  KeyHandle OpenScratch() {
    scratch_handle_ = registry_.OpenKey(platform::kCurrentUser, scratch_.path());
    EXPECT_TRUE(scratch_handle_.valid());
    recorder_.ClearCalls();
    return scratch_handle_;
  }

  void TearDown() override {
    if (scratch_handle_.valid()) registry_.CloseKey(scratch_handle_);
  }

  bool Exists(const std::string& relative) {
    return admin_.KeyExists(platform::kCurrentUser, scratch_ / relative);
  }

  platform::Registry& registry_ = platform::DefaultRegistry();
  platform::RegistryAdmin& admin_ = platform::DefaultRegistryAdmin();
  RecordingRegistry recorder_{registry_};
  ScratchKey scratch_{registry_, admin_};
  KeyHandle scratch_handle_;
};

TEST_F(KeyRemovalTest, DeletesDepthFirstFromTheLastSubkeyDown) {
  scratch_.Create({"A\\B\\D", "A\\C"});
  const KeyHandle base = OpenScratch();

  reset::RemoveKeyTree(recorder_, base, "A");

  EXPECT_EQ(recorder_.Deleted(), (Names{"C", "D", "B", "A"}));
  EXPECT_EQ(recorder_.OpenCount(), 0u) << "every opened key is closed";
  EXPECT_FALSE(Exists("A"));
  // Each key is closed before it is deleted, and the top key is deleted through the base it was named from.
  const auto& calls = recorder_.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().op, RegistryOp::kDeleteKey);
  EXPECT_EQ(calls.back().key, base);
  EXPECT_EQ(calls[calls.size() - 2].op, RegistryOp::kCloseKey);
}

TEST_F(KeyRemovalTest, RemovesEveryLevelOfADeeperTree) {
  scratch_.Create({"Top\\One\\Two\\Three\\Four", "Top\\One\\Side", "Top\\Other"});
  const KeyHandle base = OpenScratch();

  reset::RemoveKeyTree(recorder_, base, "Top");

  EXPECT_EQ(recorder_.Deleted(), (Names{"Other", "Four", "Three", "Two", "Side", "One", "Top"}));
  EXPECT_FALSE(Exists("Top"));
}

TEST_F(KeyRemovalTest, LeadingBackslashNamesTheSameKey) {
  scratch_.Create({"Target\\Inner", "Neighbour"});

  reset::TRegistry registry(recorder_);
  // Built by appending: GCC 12 at -O2 and above warns falsely (-Wrestrict) on "\\" + std::string&&.
  std::string path = "\\";
  path += scratch_ / "Target";
  registry.DeleteKey(path);

  EXPECT_FALSE(Exists("Target"));
  EXPECT_TRUE(Exists("Neighbour"));
  EXPECT_EQ(recorder_.Deleted(), (Names{"Inner", scratch_ / "Target"}));
}

TEST_F(KeyRemovalTest, MissingKeyChangesNothing) {
  scratch_.Create({"Present\\Inner"});
  const KeyHandle base = OpenScratch();

  reset::RemoveKeyTree(recorder_, base, "Absent");
  reset::RemoveKeyTree(recorder_, base, "Present\\Absent");

  EXPECT_TRUE(recorder_.Deleted().empty());
  EXPECT_TRUE(Exists("Present\\Inner"));
  // The delete is still tried after the failed open.
  ASSERT_EQ(recorder_.calls().size(), 4u);
  EXPECT_EQ(recorder_.calls()[1].op, RegistryOp::kDeleteKey);
}

// An empty value (a missing or misspelled script entry) must never remove a whole root or base key.
TEST_F(KeyRemovalTest, EmptyOrBackslashOnlyPathTouchesNothing) {
  scratch_.Create({"Kept"});
  const KeyHandle base = OpenScratch();

  for (const std::string path : {"", "\\", "\\\\", "\\\\\\"}) {
    reset::RemoveKeyTree(recorder_, base, path);
    reset::TRegistry registry(recorder_);
    registry.DeleteKey(path);
  }

  EXPECT_TRUE(recorder_.calls().empty()) << "no call may reach the store";
  EXPECT_TRUE(Exists("Kept"));
}

TEST_F(KeyRemovalTest, KeyWhoseOpenIsRefusedIsStillDeletedWhenItHasNoSubkeys) {
  scratch_.Create({"Parent\\Locked", "Parent\\Open", "Held\\Locked\\Inside"});
  const KeyHandle base = OpenScratch();
  recorder_.RefuseOpen("Locked");

  reset::RemoveKeyTree(recorder_, base, "Parent");
  reset::RemoveKeyTree(recorder_, base, "Held");

  EXPECT_FALSE(Exists("Parent"));
  // A refused key with subkeys cannot be deleted, and neither can anything above it.
  EXPECT_TRUE(Exists("Held\\Locked\\Inside"));
  EXPECT_EQ(recorder_.Deleted(), (Names{"Open", "Locked", "Parent"}));
}

TEST_F(KeyRemovalTest, ValuesGoWithTheirKeys) {
  scratch_.Create({"Settings\\Window", "Settings\\Colours"});
  for (const std::string key : {"Settings", "Settings\\Window", "Settings\\Colours"}) {
    ASSERT_TRUE(admin_.SetString(platform::kCurrentUser, scratch_ / key, "Name", "value"));
    ASSERT_TRUE(admin_.SetString(platform::kCurrentUser, scratch_ / key, "", "default"));
  }
  const KeyHandle base = OpenScratch();

  reset::RemoveKeyTree(recorder_, base, "Settings");

  EXPECT_EQ(recorder_.Deleted(), (Names{"Window", "Colours", "Settings"}));
  EXPECT_FALSE(Exists("Settings"));
}

TEST_F(KeyRemovalTest, RemovalWorksUnderTheCurrentRoot) {
  ScratchKey machine(registry_, admin_, platform::kLocalMachine);
  machine.Create({"Tree\\Leaf"});
  scratch_.Create({"Tree\\Leaf"});

  reset::TRegistry registry(recorder_);
  registry.SelectRoot("HKEY_LOCAL_MACHINE");
  registry.DeleteKey(machine / "Tree");
  // The same relative path below the other root is a different key.
  registry.DeleteKey(scratch_ / "Tree");

  EXPECT_FALSE(admin_.KeyExists(platform::kLocalMachine, machine / "Tree"));
  EXPECT_TRUE(Exists("Tree\\Leaf"));
  ASSERT_FALSE(recorder_.calls().empty());
  EXPECT_EQ(recorder_.calls().front().key, platform::kLocalMachine);
}

struct RootCase {
  const char* value;
  KeyHandle expected;
};

class RootSelectionTest : public ::testing::TestWithParam<RootCase> {};

TEST_P(RootSelectionTest, SelectsOnlyTheSixExactNames) {
  RecordingRegistry unused(platform::DefaultRegistry());
  reset::TRegistry registry(unused);
  EXPECT_EQ(registry.RootKey(), platform::kCurrentUser);
  // Start from a root none of the cases names, so that "unchanged" is visible.
  registry.SelectRoot("HKEY_USERS");
  registry.SelectRoot(GetParam().value);
  EXPECT_EQ(registry.RootKey(), GetParam().expected) << '"' << GetParam().value << '"';
  EXPECT_TRUE(unused.calls().empty());
}

INSTANTIATE_TEST_SUITE_P(RootNames, RootSelectionTest,
                         ::testing::Values(RootCase{"HKEY_CLASSES_ROOT", platform::kClassesRoot},
                                           RootCase{"HKEY_CURRENT_USER", platform::kCurrentUser},
                                           RootCase{"HKEY_LOCAL_MACHINE", platform::kLocalMachine},
                                           RootCase{"HKEY_USERS", platform::kUsers},
                                           RootCase{"HKEY_CURRENT_CONFIG", platform::kCurrentConfig},
                                           RootCase{"HKEY_DYN_DATA", platform::kDynData},
                                           // Everything below selects nothing.
                                           RootCase{"hkey_local_machine", platform::kUsers},
                                           RootCase{"HKEY_Local_Machine", platform::kUsers},
                                           RootCase{"HKEY_PERFORMANCE_DATA", platform::kUsers},
                                           RootCase{"HKLM", platform::kUsers},
                                           RootCase{" HKEY_LOCAL_MACHINE", platform::kUsers},
                                           RootCase{"HKEY_LOCAL_MACHINE ", platform::kUsers},
                                           RootCase{"HKEY_LOCAL_MACHINE\\", platform::kUsers},
                                           RootCase{"", platform::kUsers}));

}  // namespace
}  // namespace kalmora
