#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/profile.h"
#include "tests/fakes/MemorySeams.h"
#include "tests/fakes/PlainSeams.h"
#include "tests/support/scratch.h"
#include "tests/ui/window.h"

using kalmora::testing::Exists;
using kalmora::testing::ReadBytes;
using kalmora::testing::ScratchDir;
using kalmora::testing::WriteBytes;

namespace {

namespace fs = std::filesystem;

const char kDone[] = "Die Einstellungen wurden zurückgesetzt!";

// The window over the real profile engine and file functions, in a scratch directory that is the
// current directory and holds a real Kalmora.ini. No registry keys are named, so the registry is a
// double.
class WindowOverRealScript : public ::testing::Test {
 protected:
  ScratchDir dir_{/*enter=*/true};
  kalmora::testing::EmptyRegistry registry_;
  kalmora::reset::Seams seams_{kalmora::platform::DefaultProfile(), kalmora::platform::DefaultFiles(),
                               registry_, kalmora::testing::kScriptFile};
};

TEST_F(WindowOverRealScript, ReadyToDoneDeletesCopiesAndErases) {
  WriteBytes(dir_ / "old.dat", "stale");
  WriteBytes(dir_ / "keep.dat", "keep");
  const std::string source(3000, 'S');  // more than two 1,024-byte pieces
  WriteBytes(dir_ / "default.cfg", source);
  WriteBytes(dir_ / "user.cfg", "user settings");
  WriteBytes(dir_ / "app.ini", "; settings\r\n[Recent]\r\nFile1=a.txt\r\n[Keep]\r\nX=1\r\n");
  WriteBytes(dir_ / "Kalmora.ini",
             "[DeleteDat]\nf1=old.dat\nf2=missing.dat\n"
             "[CopyDat]\nfrom=default.cfg\nto=user.cfg\n"
             "[DeleteIni]\nfile=app.ini\nsection=Recent\n");
  kalmora::uitest::Window w(seams_);

  w.Press(w.form().Button1);

  EXPECT_TRUE(w.boxes.empty());
  EXPECT_EQ(w.Button1(), "beenden");
  EXPECT_FALSE(w.Button2Shown());
  EXPECT_EQ(w.Label1(), kDone);
  EXPECT_FALSE(Exists(dir_ / "old.dat"));
  EXPECT_TRUE(Exists(dir_ / "keep.dat"));
  EXPECT_EQ(ReadBytes(dir_ / "user.cfg"), source);
  EXPECT_EQ(ReadBytes(dir_ / "default.cfg"), source);
  EXPECT_EQ(ReadBytes(dir_ / "app.ini"), "; settings\r\n[Keep]\r\nX=1\r\n");
  EXPECT_EQ(w.form().Memo1.Lines(), (std::vector<std::string>{"file", "section"}));

  // Done: the press closes; the run does not happen again (the deleted file would stay).
  WriteBytes(dir_ / "old.dat", "back");
  w.Press(w.form().Button1);
  EXPECT_FALSE(w.window()->isVisible());
  EXPECT_TRUE(Exists(dir_ / "old.dat"));
}

TEST_F(WindowOverRealScript, MissingScriptStillReachesDone) {
  kalmora::uitest::Window w(seams_);
  w.Press(w.form().Button1);
  EXPECT_TRUE(w.boxes.empty());
  EXPECT_EQ(w.Button1(), "beenden");
  EXPECT_EQ(w.Label1(), kDone);
  EXPECT_TRUE(w.form().Memo1.Lines().empty());
}

// Of four pairs, the second names a read-only file: the first stays erased, the third and fourth are
// not touched, and the window shows the message under the title and stays in Failed until a press
// succeeds.
TEST_F(WindowOverRealScript, RefusedEraseShowsTheErrorAndTheNextPressRunsAgain) {
  const std::string ini = "[Gone]\nA=1\n[Stay]\nB=2\n";
  for (const char* name : {"one.ini", "two.ini", "three.ini", "four.ini"}) WriteBytes(dir_ / name, ini);
  fs::permissions(dir_ / "two.ini", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  WriteBytes(dir_ / "Kalmora.ini",
             "[DeleteIni]\n1=one.ini\n2=Gone\n3=two.ini\n4=Gone\n5=three.ini\n6=Gone\n7=four.ini\n8=Gone\n");
  kalmora::uitest::Window w(seams_);

  w.Press(w.form().Button1);

  ASSERT_EQ(w.boxes.size(), 1u);
  EXPECT_EQ(w.boxes[0].text, "In two.ini kann nicht geschrieben werden.");
  EXPECT_EQ(w.boxes[0].caption, w.application().Title());
  EXPECT_EQ(w.Button1(), "Aktion");
  EXPECT_FALSE(w.Button2Shown());
  EXPECT_EQ(w.Label1(), "");
  EXPECT_TRUE(w.window()->isVisible());
  EXPECT_EQ(ReadBytes(dir_ / "one.ini"), "[Stay]\nB=2\n");
  EXPECT_EQ(ReadBytes(dir_ / "two.ini"), ini);
  EXPECT_EQ(ReadBytes(dir_ / "three.ini"), ini);
  EXPECT_EQ(ReadBytes(dir_ / "four.ini"), ini);

  // Still refused: the whole run again, the same box.
  w.Press(w.form().Button1);
  ASSERT_EQ(w.boxes.size(), 2u);
  EXPECT_EQ(w.boxes[1].text, w.boxes[0].text);
  EXPECT_EQ(w.Button1(), "Aktion");

  // Writable again: the next press runs from the start and reaches Done.
  fs::permissions(dir_ / "two.ini", fs::perms::owner_write, fs::perm_options::add);
  w.Press(w.form().Button1);
  EXPECT_EQ(w.boxes.size(), 2u);
  EXPECT_EQ(w.Button1(), "beenden");
  EXPECT_EQ(w.Label1(), kDone);
  for (const char* name : {"one.ini", "two.ini", "three.ini", "four.ini"}) {
    EXPECT_EQ(ReadBytes(dir_ / name), "[Stay]\nB=2\n") << name;
  }
  EXPECT_EQ(w.form().Memo1.Lines(), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));
}

}  // namespace
