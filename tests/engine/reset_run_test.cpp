// The reset run over a scratch directory with a real script file, through the build's own backends.
// Thin wrappers journal the actions so that the order of the passes can be asserted.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "reset/IniFiles.h"
#include "reset/ResetRun.h"
#include "tests/fakes/PlainSeams.h"
#include "tests/support/scratch.h"

namespace kalmora {
namespace {

using testing::Exists;
using testing::ReadBytes;
using testing::ScratchDir;
using testing::WriteBytes;

using Journal = std::vector<std::string>;

class JournalFiles final : public platform::FilesWrapper {
 public:
  explicit JournalFiles(Journal& journal) : FilesWrapper(platform::DefaultFiles()), journal_(journal) {}
  // As the two calls, so that the delete is journaled.
  bool ClearAttributesAndRemove(const std::string& path) override {
    return Files::ClearAttributesAndRemove(path);
  }
  bool RemoveFile(const std::string& path) override {
    journal_.push_back("delete " + path);
    return FilesWrapper::RemoveFile(path);
  }
  platform::FileHandle OpenFile(const std::string& path, platform::Access access, std::uint32_t share,
                                platform::Disposition disposition) override {
    journal_.push_back((disposition == platform::Disposition::kCreateAlways ? "copy to " : "open ") + path);
    return FilesWrapper::OpenFile(path, access, share, disposition);
  }

 private:
  Journal& journal_;
};

class JournalProfile final : public platform::ProfileWrapper {
 public:
  explicit JournalProfile(Journal& journal) : ProfileWrapper(platform::DefaultProfile()), journal_(journal) {}
  std::uint32_t ReadValue(const std::string& file, const std::string& section, const std::string& key,
                          char* buffer, std::uint32_t size) override {
    values_read.push_back(section + "/" + key);
    return ProfileWrapper::ReadValue(file, section, key, buffer, size);
  }
  bool EraseSection(const std::string& file, const std::string& section) override {
    journal_.push_back("erase " + section);
    return ProfileWrapper::EraseSection(file, section);
  }
  bool Flush(const std::string& file) override {
    journal_.push_back("release " + file);
    return ProfileWrapper::Flush(file);
  }
  std::vector<std::string> values_read;

 private:
  Journal& journal_;
};

class JournalRegistry final : public platform::RegistryWrapper {
 public:
  explicit JournalRegistry(Journal& journal)
      : RegistryWrapper(platform::DefaultRegistry()), journal_(journal) {}
  bool DeleteKey(platform::KeyHandle base, const std::string& path) override {
    journal_.push_back("remove key " + path);
    return RegistryWrapper::DeleteKey(base, path);
  }
  void EndPass() override {
    journal_.push_back("registry freed");
    RegistryWrapper::EndPass();
  }

 private:
  Journal& journal_;
};

class ResetRunTest : public ::testing::Test {
 protected:
  void Script(const std::string& text) { WriteBytes("Kalmora.ini", text); }
  void Run() { reset::RunReset({profile_, files_, registry_, testing::kScriptFile}, key_list_); }
  // Journal entries that start with prefix, in order.
  // Whether the INI file still has the section, as the platform's own reads see it.
  static bool HasSection(const std::string& file, const std::string& section) {
    char names[reset::kKeyListBufferSize];
    return platform::DefaultProfile().ReadKeyNames(file, section, names, sizeof names) > 0;
  }
  // INI files named by absolute path: the platform resolves a bare name elsewhere than the current
  // directory.
  std::string Ini(const std::string& name) const { return dir_ / name; }
  std::vector<std::string> Entries(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& entry : journal_) {
      if (entry.rfind(prefix, 0) == 0) found.push_back(entry);
    }
    return found;
  }

  ScratchDir dir_{true};
  Journal journal_;
  JournalFiles files_{journal_};
  JournalProfile profile_{journal_};
  JournalRegistry registry_{journal_};
  std::vector<std::string> key_list_{"Memo1"};
};

TEST_F(ResetRunTest, PassesRunInFixedOrderWhateverTheirOrderInTheFile) {
  WriteBytes("gone.txt", "x");
  WriteBytes("source.txt", "new");
  WriteBytes("target.ini", "[Keep]\na=1\n[Drop]\nb=2\n");
  Script("[DeleteIni]\n1=" + Ini("target.ini") +
         "\n2=Drop\n"
         "[CopyDat]\n1=source.txt\n2=copy.txt\n"
         "[DeleteReg]\n1=HKEY_CURRENT_USER\n2=Software\\KalmoraRunOrderTest\n"
         "[DeleteDat]\n1=gone.txt\n");
  Run();

  // The registry object goes right after its pass, before the first copy opens its source: a copy that
  // puts back the store's file is not undone by a connection closed later. The script goes last.
  const Journal expected{"delete gone.txt",
                         "remove key Software\\KalmoraRunOrderTest",
                         "registry freed",
                         "open source.txt",
                         "copy to copy.txt",
                         "erase Drop",
                         "release " + Ini("target.ini"),
                         "release " + testing::kScriptFile};
  EXPECT_EQ(journal_, expected);
  // Released, the script is no longer held: the platform lets it be renamed and deleted.
  EXPECT_TRUE(platform::DefaultFiles().Rename("Kalmora.ini", "done.ini"));
  EXPECT_TRUE(platform::DefaultFiles().RemoveFile("done.ini"));
  EXPECT_FALSE(Exists("gone.txt"));
  EXPECT_EQ(ReadBytes("copy.txt"), "new");
  EXPECT_FALSE(HasSection(Ini("target.ini"), "Drop"));
  EXPECT_TRUE(HasSection(Ini("target.ini"), "Keep"));
  EXPECT_EQ(key_list_, (std::vector<std::string>{"1", "2"})) << "the key list ends as DeleteIni's names";
}

TEST_F(ResetRunTest, DeleteBeforeCopyEvenWhenCopyDatIsWrittenFirst) {
  WriteBytes("a.txt", "source");
  WriteBytes("b.txt", "destination");
  Script("[CopyDat]\ns=a.txt\nd=b.txt\n[DeleteDat]\nx=a.txt\n");
  Run();
  EXPECT_FALSE(Exists("a.txt"));
  EXPECT_EQ(ReadBytes("b.txt"), "destination") << "the copy ran after its source was deleted";
}

TEST_F(ResetRunTest, OddLastEntryOfAPairedSectionIsNeverRead) {
  for (const char* name : {"1.txt", "3.txt", "5.txt"}) WriteBytes(name, name);
  Script("[CopyDat]\na=1.txt\nb=2.txt\nc=3.txt\nd=4.txt\ne=5.txt\n");
  Run();
  EXPECT_EQ(ReadBytes("2.txt"), "1.txt");
  EXPECT_EQ(ReadBytes("4.txt"), "3.txt");
  for (const auto& read : profile_.values_read) EXPECT_NE(read, "CopyDat/e");
  EXPECT_EQ(Entries("copy to ").size(), 2u);
}

TEST_F(ResetRunTest, DuplicateKeyNamesAllYieldTheFirstValue) {
  WriteBytes("first.txt", "1");
  WriteBytes("second.txt", "2");
  Script("[DeleteDat]\nf=first.txt\nf=second.txt\n");
  Run();
  EXPECT_FALSE(Exists("first.txt"));
  EXPECT_TRUE(Exists("second.txt"));
  EXPECT_EQ(Entries("delete "), (Journal{"delete first.txt", "delete first.txt"}));
}

// The profile lists a "=value" line as an empty name; the walk ends there, so the entries after it are
// never taken, even though the profile lists them.
TEST_F(ResetRunTest, EmptyKeyNameEndsTheSectionsList) {
  for (const char* name : {"before.txt", "after.txt"}) WriteBytes(name, name);
  Script("[DeleteDat]\n1=before.txt\n=after.txt\n2=after.txt\n");
  Run();
  EXPECT_FALSE(Exists("before.txt"));
  EXPECT_TRUE(Exists("after.txt"));
  EXPECT_EQ(profile_.values_read, (Journal{"DeleteDat/1"}));
}

TEST_F(ResetRunTest, MissingScriptCompletesAndLeavesAnEmptyKeyList) {
  WriteBytes("bystander.txt", "stay");
  ASSERT_NO_THROW(Run());
  EXPECT_TRUE(key_list_.empty());
  EXPECT_EQ(ReadBytes("bystander.txt"), "stay");
  EXPECT_TRUE(Entries("delete ").empty());
}

// The pass count is taken once; once the script is gone every later value reads "" and nothing else is
// touched, so no cached copy of the deleted script is ever served.
TEST_F(ResetRunTest, ScriptThatDeletesItselfReadsAsEmptyAfterwards) {
  WriteBytes("later.txt", "stay");
  WriteBytes("src.txt", "s");
  Script("[DeleteDat]\n1=Kalmora.ini\n2=later.txt\n3=src.txt\n[CopyDat]\n1=src.txt\n2=dst.txt\n");
  Run();
  EXPECT_FALSE(Exists("Kalmora.ini"));
  EXPECT_TRUE(Exists("later.txt"));
  EXPECT_FALSE(Exists("dst.txt"));
  EXPECT_EQ(profile_.values_read, (Journal{"DeleteDat/1", "DeleteDat/2", "DeleteDat/3"}));
  EXPECT_EQ(Entries("delete "), (Journal{"delete Kalmora.ini", "delete ", "delete "}));
}

TEST_F(ResetRunTest, TwoPairsOnOneFileEraseBothSectionsEachWithItsOwnRelease) {
  WriteBytes("a.ini", "[One]\nx=1\n[Two]\ny=2\n[Three]\nz=3\n");
  const std::string ini = Ini("a.ini");
  Script("[DeleteIni]\n1=" + ini + "\n2=One\n3=" + ini + "\n4=Three\n");
  Run();
  EXPECT_FALSE(HasSection(ini, "One"));
  EXPECT_TRUE(HasSection(ini, "Two"));
  EXPECT_FALSE(HasSection(ini, "Three"));
  EXPECT_EQ(Entries("release " + ini).size(), 2u);
}

// A pair whose section name is empty erases nothing, on either build, and the run goes on with the
// pair's release and the next pair.
TEST_F(ResetRunTest, EmptySectionNameIsSkippedAndReleased) {
  WriteBytes("a.ini", "top=keep me\n[Two]\ny=2\n[]\ne=5\n");
  const std::string ini = Ini("a.ini");
  Script("[DeleteIni]\n1=" + ini + "\n2=\n3=" + ini + "\n4=Two\n");
  Run();
  const std::string now = ReadBytes("a.ini");
  EXPECT_NE(now.find("top=keep me"), std::string::npos) << now;
  EXPECT_NE(now.find("e=5"), std::string::npos) << now;
  EXPECT_FALSE(HasSection(ini, "Two"));
  EXPECT_EQ(Entries("erase "), (Journal{"erase Two"}));
  EXPECT_EQ(Entries("release " + ini).size(), 2u);
}

// A directory that does not exist is refused by every platform, for every user.
TEST_F(ResetRunTest, RefusedEraseStopsTheRunAtOnce) {
  const std::string first = "[S]\na=1\n[T]\nb=2\n";
  const std::string later = "[S]\nc=3\n";
  WriteBytes("first.ini", first);
  WriteBytes("third.ini", later);
  WriteBytes("fourth.ini", later);
  const std::string refused = "missing-dir/x.ini";
  Script("[DeleteIni]\n1=" + Ini("first.ini") + "\n2=S\n3=" + refused + "\n4=S\n5=" + Ini("third.ini") +
         "\n6=S\n7=" + Ini("fourth.ini") + "\n8=S\n");

  try {
    Run();
    FAIL() << "the refused erase did not raise";
  } catch (const reset::EIniFileException& error) {
    EXPECT_STREQ(error.what(), ("In " + refused + " kann nicht geschrieben werden").c_str());
  }
  EXPECT_FALSE(HasSection(Ini("first.ini"), "S"));
  EXPECT_TRUE(HasSection(Ini("first.ini"), "T"));
  EXPECT_EQ(ReadBytes("third.ini"), later);
  EXPECT_EQ(ReadBytes("fourth.ini"), later);
  // Released: the first pair's file only; neither the refused pair's nor the script's.
  EXPECT_EQ(Entries("release "), (Journal{"release " + Ini("first.ini")}));
  EXPECT_EQ(Entries("erase "), (Journal{"erase S", "erase S"}));
}

TEST_F(ResetRunTest, PercentSignsInTheRefusedPathAreKeptVerbatim) {
  const std::string refused = "no-such-%s-%n-dir/a.ini";
  Script("[DeleteIni]\n1=" + refused + "\n2=S\n");
  try {
    Run();
    FAIL() << "the refused erase did not raise";
  } catch (const reset::EIniFileException& error) {
    EXPECT_STREQ(error.what(), ("In " + refused + " kann nicht geschrieben werden").c_str());
  }
}

}  // namespace
}  // namespace kalmora
