/*
 * Runs the whole reset on a script with a "DeleteReg" section and checks which registry keys are
 * gone. The section's entries are taken in pairs, a root's name and then a path, and the same path
 * is created under two roots so that the choice of root can be seen. The real registry sits behind
 * a recorder, so a case can also show that a run made no registry call. The profile is wrapped to
 * note which entries were read, and the script is found through the current directory.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/registry_admin.h"
#include "reset/ResetRun.h"
#include "tests/fakes/PlainSeams.h"
#include "tests/fakes/RecordingRegistry.h"
#include "tests/support/ScratchKey.h"
#include "tests/support/scratch.h"

namespace kalmora {
namespace {

using platform::kCurrentUser;
using platform::kLocalMachine;
using testing::RecordingRegistry;
using testing::ScratchKey;

// Remembers which keys of the script had their value read.
class ReadRecordingProfile final : public platform::ProfileWrapper {
 public:
  using ProfileWrapper::ProfileWrapper;
  std::uint32_t ReadValue(const std::string& file, const std::string& section, const std::string& key,
                          char* buffer, std::uint32_t size) override {
    // Noted before the read is passed on, so an entry counts as read even when its value turns out
    // empty.
    read_.insert(section + "/" + key);
    return ProfileWrapper::ReadValue(file, section, key, buffer, size);
  }
  bool WasRead(const std::string& section, const std::string& key) const {
    return read_.contains(section + "/" + key);
  }

 private:
  std::set<std::string> read_;
};

// A run in a scratch directory whose Kalmora.ini has only a "DeleteReg" section. The keys live at one
// path below both HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER, so a removal under the wrong root shows.
class DeleteRegPassTest : public ::testing::Test {
 protected:
  // machine_ looks after the path under the machine root only. Its twin under the user root is
  // made here and purged in the destructor, whose body runs while machine_ and its path still
  // exist.
  DeleteRegPassTest() { admin_.CreateKey(kCurrentUser, machine_.path()); }
  ~DeleteRegPassTest() override { testing::PurgeKey(registry_, kCurrentUser, machine_.path()); }

  // Creates path (below the shared scratch path) under both roots.
  void CreateBoth(const std::string& relative) {
    machine_.Create({relative});
    // A failed ASSERT leaves only this helper, not the case that called it.
    ASSERT_TRUE(admin_.CreateKey(kCurrentUser, machine_ / relative));
  }
  bool Exists(platform::KeyHandle root, const std::string& relative) {
    return admin_.KeyExists(root, machine_ / relative);
  }

  void Run(const std::string& pairs) {
    // A second Run in one case replaces the script, while the recorder, the profile's notes and
    // key_list_ carry over.
    testing::WriteBytes(directory_ / "Kalmora.ini", "[DeleteReg]\r\n" + pairs);
    // The run gets recorder_ and not registry_, so the keys a case sets up through admin_ do not
    // count among the recorded calls.
    reset::RunReset(reset::Seams{profile_, files_, recorder_, testing::kScriptFile}, key_list_);
  }

  // true enters the directory, which lets the script's relative name find the file written there.
  testing::ScratchDir directory_{true};
  // Declared before profile_, which wraps it; recorder_ and machine_ likewise follow the registry
  // references they take.
  testing::PlainProfile plain_;
  ReadRecordingProfile profile_{plain_};
  testing::RefusingFiles files_;
  platform::Registry& registry_ = platform::DefaultRegistry();
  platform::RegistryAdmin& admin_ = platform::DefaultRegistryAdmin();
  RecordingRegistry recorder_{registry_};
  ScratchKey machine_{registry_, admin_, kLocalMachine};
  std::vector<std::string> key_list_;
};

TEST_F(DeleteRegPassTest, RootIsCarriedToPairsThatNameNone) {
  CreateBoth("A\\Inner");
  CreateBoth("B");

  // '/' binds tighter than '+', so each path is joined before it is put into the text. "X" names
  // no root, so the second pair keeps HKEY_LOCAL_MACHINE from the first.
  Run("r1=HKEY_LOCAL_MACHINE\r\np1=" + machine_ / "A" + "\r\nr2=X\r\np2=" + machine_ / "B" + "\r\n");

  // A held the subkey Inner, and a key with subkeys cannot be deleted directly, so the pass has to
  // clear what lies below first.
  EXPECT_FALSE(Exists(kLocalMachine, "A"));
  EXPECT_FALSE(Exists(kLocalMachine, "B"));
  EXPECT_TRUE(Exists(kCurrentUser, "A\\Inner"));
  EXPECT_TRUE(Exists(kCurrentUser, "B"));
}

TEST_F(DeleteRegPassTest, FirstPairWithoutValidRootWorksUnderCurrentUser) {
  CreateBoth("A");

  // The root's name must match in case: in lower case it counts as no root, and the pair falls
  // back to the starting one, the current user.
  Run("r1=hkey_local_machine\r\np1=" + machine_ / "A" + "\r\n");

  EXPECT_FALSE(Exists(kCurrentUser, "A"));
  EXPECT_TRUE(Exists(kLocalMachine, "A"));
}

TEST_F(DeleteRegPassTest, EachRunStartsAgainAtCurrentUser) {
  CreateBoth("A");
  CreateBoth("B");

  Run("r1=HKEY_LOCAL_MACHINE\r\np1=" + machine_ / "A" + "\r\n");
  // Had the machine root outlived the first run, "X" would have kept it and B would be missing
  // there instead of under the current user.
  Run("r1=X\r\np1=" + machine_ / "B" + "\r\n");

  EXPECT_FALSE(Exists(kLocalMachine, "A"));
  EXPECT_TRUE(Exists(kCurrentUser, "A"));
  EXPECT_FALSE(Exists(kCurrentUser, "B"));
  EXPECT_TRUE(Exists(kLocalMachine, "B"));
}

TEST_F(DeleteRegPassTest, OddLastEntryIsNeverRead) {
  CreateBoth("A");
  CreateBoth("Odd");

  // Five entries make two pairs and one left over. The path in p2 was never created, so only the
  // profile's notes can show that its pair was handled.
  Run("r1=HKEY_LOCAL_MACHINE\r\np1=" + machine_ / "A" + "\r\nr2=HKEY_CURRENT_USER\r\np2=" + machine_ / "B" +
      "\r\nlast=" + machine_ / "Odd" + "\r\n");

  EXPECT_FALSE(Exists(kLocalMachine, "A"));
  EXPECT_TRUE(Exists(kLocalMachine, "Odd"));
  EXPECT_TRUE(Exists(kCurrentUser, "Odd"));
  EXPECT_TRUE(profile_.WasRead("DeleteReg", "p2"));
  EXPECT_FALSE(profile_.WasRead("DeleteReg", "last"));
  // With the key list left as the last pass's, the list ends empty: the script has no "DeleteIni".
  EXPECT_TRUE(key_list_.empty());
}

TEST_F(DeleteRegPassTest, EmptyAndMissingValuesRemoveNothing) {
  CreateBoth("A");

  // The paths are empty, one backslash and two backslashes. An empty path can name the root
  // itself, so a removal carried out on it would reach far beyond A.
  Run("r1=HKEY_LOCAL_MACHINE\r\np1=\r\nr2=X\r\np2=\\\r\nr3=X\r\np3=\\\\\r\n");

  EXPECT_TRUE(Exists(kLocalMachine, "A"));
  // Stronger than A still being there: the run made no registry call at all.
  EXPECT_TRUE(recorder_.calls().empty());
}

TEST_F(DeleteRegPassTest, ScriptWithoutTheSectionTouchesNoKey) {
  // Written directly because Run would put the "DeleteReg" header in front.
  testing::WriteBytes(directory_ / "Kalmora.ini", "[Other]\r\nr1=HKEY_LOCAL_MACHINE\r\n");
  reset::RunReset(reset::Seams{profile_, files_, recorder_, testing::kScriptFile}, key_list_);

  EXPECT_TRUE(recorder_.calls().empty());
}

}  // namespace
}  // namespace kalmora
