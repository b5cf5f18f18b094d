#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "tests/support/scratch.h"
#include "tests/ui/fakes.h"
#include "tests/ui/window.h"

using kalmora::testing::Exists;
using kalmora::testing::ReadBytes;
using kalmora::testing::ScratchDir;
using kalmora::testing::WriteBytes;

namespace {

// The window over the real file functions in a scratch directory that is the current directory: a
// press of "Aktion" really deletes and copies.
TEST(WindowOverRealFiles, ReadyToDoneDeletesAndCopies) {
  ScratchDir dir(/*enter=*/true);
  WriteBytes(dir / "old.dat", "stale");
  WriteBytes(dir / "keep.dat", "keep");
  const std::string source(3000, 'S');  // more than two 1,024-byte pieces
  WriteBytes(dir / "default.cfg", source);
  WriteBytes(dir / "user.cfg", "user settings");

  kalmora::uitest::MemoryProfile profile;
  profile.Set("./Kalmora.ini", "DeleteDat", {{"1", "old.dat"}, {"2", "missing.dat"}});
  profile.Set("./Kalmora.ini", "CopyDat", {{"from", "default.cfg"}, {"to", "user.cfg"}});
  kalmora::uitest::EmptyRegistry registry;
  kalmora::uitest::Window w({profile, kalmora::platform::DefaultFiles(), registry});

  w.Press(w.form().Button1);

  EXPECT_TRUE(w.boxes.empty());
  EXPECT_EQ(w.Button1(), "beenden");
  EXPECT_EQ(w.Label1(), "Die Einstellungen wurden zurückgesetzt!");
  EXPECT_FALSE(Exists(dir / "old.dat"));
  EXPECT_TRUE(Exists(dir / "keep.dat"));
  EXPECT_EQ(ReadBytes(dir / "user.cfg"), source);
  EXPECT_EQ(ReadBytes(dir / "default.cfg"), source);
}

}  // namespace
