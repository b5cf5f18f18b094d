/*
 * Checks the contract of the platform's file interface: how files are opened and shared, how the
 * pointer moves, and what removal, renaming and attribute clearing refuse. Each test gets a new
 * fixture, prepares scratch files by name, opens and closes handles through held_, and passes
 * those same handles to files_ for reading, writing, seeking and truncating. Refusals are usually
 * checked twice, by the returned result and by the bytes left on disk, since an operation can
 * report failure after it has already done damage. A handle opened without sharing has to be
 * closed before its file is read back by name.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "tests/support/held_files.h"
#include "tests/support/scratch.h"

namespace kalmora::testing {
namespace {

namespace fs = std::filesystem;
using platform::Access;
using platform::DefaultFiles;
using platform::Disposition;
using platform::FileHandle;
using platform::Files;
using platform::kShareNone;
using platform::kShareRead;
using platform::kShareWrite;
using platform::SeekFrom;

// Removing every write bit is the read-only attribute on Windows and the read-only mark on Linux.

// Runs in a fresh current directory, so relative names and their other spellings all reach scratch files.
class FilesConformance : public ::testing::Test {
 protected:
  // The result is a handle of files_, because held_ is built on it, so tests can pass it straight
  // to files_.Read, Seek and the rest. A refused open shows as a handle whose valid() is false.
  FileHandle Open(const std::string& path, Access access, std::uint32_t share, Disposition disposition) {
    return held_.Open(path, access, share, disposition);
  }
  bool Close(FileHandle handle) { return held_.Close(handle); }

  // Member order matters: the directory is constructed first and destroyed last, so it outlives
  // held_, and files_ is bound before held_ takes it.
  ScratchDir dir_{true};
  Files& files_ = DefaultFiles();
  HeldFiles held_{files_};
};

TEST_F(FilesConformance, DispositionsCreateOpenAndEmptyAsAsked) {
  // One row of the table: whether the file is there beforehand, how it is opened, and what must be
  // left. An empty string in content_after means an existing file of no bytes, which differs from
  // nullptr.
  struct Case {
    const char* label;
    bool exists;
    Disposition disposition;
    bool opens;
    const char* content_after;  // nullptr: no file afterwards
  };
  const Case cases[] = {
      {"open-existing, missing", false, Disposition::kOpenExisting, false, nullptr},
      {"open-existing, present", true, Disposition::kOpenExisting, true, "old bytes"},
      {"create-new, missing", false, Disposition::kCreateNew, true, ""},
      {"create-new, present", true, Disposition::kCreateNew, false, "old bytes"},
      {"create-always, missing", false, Disposition::kCreateAlways, true, ""},
      {"create-always, present", true, Disposition::kCreateAlways, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = "target.bin";
    std::error_code ec;
    // All rows share one name, so whatever the previous row left is removed first. The error code
    // overload keeps a failed removal from throwing.
    fs::remove(name, ec);
    if (c.exists) WriteBytes(name, "old bytes");
    const FileHandle handle = Open(name, Access::kReadWrite, kShareNone, c.disposition);
    EXPECT_EQ(handle.valid(), c.opens);
    if (handle.valid()) {
      // The handle shares nothing, so it is closed before the content is read back through the
      // name.
      EXPECT_TRUE(Close(handle));
    }
    if (c.content_after == nullptr) {
      EXPECT_FALSE(Exists(name));
    } else {
      ASSERT_TRUE(Exists(name));
      EXPECT_EQ(ReadBytes(name), c.content_after);
    }
  }
}

TEST_F(FilesConformance, MissingDirectoryCreatesNothing) {
  // Create-always makes a missing file but not its missing parent directory, so the open fails and
  // the parent stays absent.
  EXPECT_FALSE(Open("no-such-dir/x", Access::kReadWrite, kShareNone, Disposition::kCreateAlways).valid());
  EXPECT_FALSE(Exists("no-such-dir"));
}

// A file held with share mode 0 cannot be opened, nor emptied, through any name that reaches it.
TEST_F(FilesConformance, ExclusiveHoldRefusesEveryOtherOpenAndNeverTruncates) {
  // The directory has to exist for "sub/../held.bin" to resolve on Linux, which looks up each
  // component of a path.
  fs::create_directory("sub");
  WriteBytes("held.bin", "keep these bytes");
  std::vector<std::string> spellings = {"held.bin", "./held.bin", "sub/../held.bin",
                                        (dir_.path() / "held.bin").string()};
  std::error_code ec;
  // A hard link is a second name for the same file, so comparing normalized paths would not detect
  // it. Some file systems have no hard links; the spelling is then left out.
  fs::create_hard_link("held.bin", "hard.bin", ec);
  if (!ec) spellings.push_back("hard.bin");

  const FileHandle held = Open("held.bin", Access::kReadWrite, kShareNone, Disposition::kOpenExisting);
  ASSERT_TRUE(held.valid());
  for (const std::string& spelling : spellings) {
    SCOPED_TRACE(spelling);
    // Each spelling gets four read-write opens, two dispositions by two share modes. Create-always
    // is the dangerous one: the hold must be checked before the file is emptied, or the content
    // check after the loop fails.
    for (Disposition disposition : {Disposition::kOpenExisting, Disposition::kCreateAlways}) {
      for (std::uint32_t share : {kShareNone, kShareRead | kShareWrite}) {
        EXPECT_FALSE(Open(spelling, Access::kReadWrite, share, disposition).valid());
      }
    }
    // Generous sharing on the new open does not help even a plain reader, because the share mode
    // of the existing hold counts as well.
    EXPECT_FALSE(Open(spelling, Access::kRead, kShareRead | kShareWrite, Disposition::kOpenExisting).valid());
  }
  EXPECT_TRUE(Close(held));
  EXPECT_EQ(ReadBytes("held.bin"), "keep these bytes");
  // An exclusive open succeeds only if closing really ended the hold and none of the refused opens
  // left a hold of its own.
  const FileHandle again = Open("./held.bin", Access::kReadWrite, kShareNone, Disposition::kOpenExisting);
  EXPECT_TRUE(again.valid());
}

TEST_F(FilesConformance, SharedReadersCoexistButRefuseAnExclusiveOpen) {
  WriteBytes("shared.bin", "abc");
  const FileHandle first = Open("shared.bin", Access::kRead, kShareRead, Disposition::kOpenExisting);
  const FileHandle second = Open("shared.bin", Access::kRead, kShareRead, Disposition::kOpenExisting);
  EXPECT_TRUE(first.valid());
  EXPECT_TRUE(second.valid());
  // Only reading is asked for, which both holders allow. The refusal comes from the other
  // direction: this open would share with nobody while two readers are already there.
  EXPECT_FALSE(Open("shared.bin", Access::kRead, kShareNone, Disposition::kOpenExisting).valid());
  // The refusal has to come before the emptying, as the final content check shows.
  EXPECT_FALSE(Open("shared.bin", Access::kReadWrite, kShareNone, Disposition::kCreateAlways).valid());
  EXPECT_TRUE(Close(first));
  EXPECT_TRUE(Close(second));
  EXPECT_EQ(ReadBytes("shared.bin"), "abc");
}

TEST_F(FilesConformance, ReadOnlyFileRefusesWritingUntilItsMarkIsCleared) {
  if (!ReadOnlyBinds()) GTEST_SKIP() << "the read-only attribute does not bind here";
  WriteBytes("ro.bin", "read only");
  MarkReadOnly("ro.bin");

  // Both forms of write access are refused under both dispositions, and the bytes checked next
  // show that create-always did not empty the file first.
  for (Access access : {Access::kWrite, Access::kReadWrite}) {
    for (Disposition disposition : {Disposition::kOpenExisting, Disposition::kCreateAlways}) {
      EXPECT_FALSE(Open("ro.bin", access, kShareNone, disposition).valid());
    }
  }
  EXPECT_EQ(ReadBytes("ro.bin"), "read only");
  const FileHandle reader = Open("ro.bin", Access::kRead, kShareRead, Disposition::kOpenExisting);
  ASSERT_TRUE(reader.valid());
  EXPECT_TRUE(Close(reader));

  // On Linux, deleting a file depends on the permissions of its directory, not on its own, so a
  // bare unlink would succeed here. The interface has to refuse by looking at the file's mark.
  EXPECT_FALSE(files_.RemoveFile("ro.bin"));
  EXPECT_TRUE(Exists("ro.bin"));

  // Once the mark is gone, the same open and removal that failed above succeed, which ties those
  // refusals to the mark alone.
  EXPECT_TRUE(files_.ClearAttributes("ro.bin"));
  EXPECT_FALSE(IsReadOnly("ro.bin"));
  const FileHandle writer = Open("ro.bin", Access::kReadWrite, kShareNone, Disposition::kOpenExisting);
  ASSERT_TRUE(writer.valid());
  EXPECT_TRUE(Close(writer));
  EXPECT_TRUE(files_.RemoveFile("ro.bin"));
  EXPECT_FALSE(Exists("ro.bin"));
}

TEST_F(FilesConformance, ClearAttributesAndRemoveOfAMissingFileFail) {
  // A missing file counts as a failure for both calls, not as work already done.
  EXPECT_FALSE(files_.ClearAttributes("missing.bin"));
  EXPECT_FALSE(files_.RemoveFile("missing.bin"));
}

TEST_F(FilesConformance, AHeldFileCannotBeRemovedOrReplaced) {
  WriteBytes("held.bin", "held");
  WriteBytes("other.bin", "other");
  const FileHandle held = Open("held.bin", Access::kReadWrite, kShareNone, Disposition::kOpenExisting);
  ASSERT_TRUE(held.valid());
  // Linux by itself lets an open file be unlinked or replaced, so these two refusals depend on the
  // interface honouring the hold.
  EXPECT_FALSE(files_.RemoveFile("held.bin"));
  EXPECT_FALSE(files_.Rename("other.bin", "held.bin"));
  EXPECT_TRUE(Close(held));
  EXPECT_EQ(ReadBytes("held.bin"), "held");
  EXPECT_EQ(ReadBytes("other.bin"), "other");
  // Removal works once the handle is closed, so the hold was the reason for the earlier refusal.
  EXPECT_TRUE(files_.RemoveFile("held.bin"));
}

TEST_F(FilesConformance, SeekReadAndWriteMoveThePointer) {
  const std::string bytes = Pattern(2500);
  const FileHandle file = Open("data.bin", Access::kReadWrite, kShareNone, Disposition::kCreateNew);
  ASSERT_TRUE(file.valid());
  ASSERT_EQ(files_.Write(file, bytes.data(), 2500), 2500);
  // A move of 0 from the current position changes nothing and returns the pointer, which the write
  // has advanced to 2,500.
  EXPECT_EQ(files_.Seek(file, 0, SeekFrom::kCurrent), 2500);
  EXPECT_EQ(files_.Seek(file, 0, SeekFrom::kEnd), 2500);
  // Offsets are signed and count from the chosen origin: 2,500 - 500 = 2,000, then 2,000 + 100 =
  // 2,100.
  EXPECT_EQ(files_.Seek(file, -500, SeekFrom::kEnd), 2000);
  EXPECT_EQ(files_.Seek(file, 100, SeekFrom::kCurrent), 2100);
  // A move before the start fails and leaves the pointer where it was.
  EXPECT_EQ(files_.Seek(file, -1, SeekFrom::kBegin), -1);
  EXPECT_EQ(files_.Seek(file, 0, SeekFrom::kCurrent), 2100);
  EXPECT_EQ(files_.Seek(file, 0, SeekFrom::kBegin), 0);

  // 1,024 + 1,024 + a short last read of 452, then 0 at the end, again and again.
  std::string read_back;
  char buffer[1024];
  for (std::int64_t expected : {1024, 1024, 452, 0, 0}) {
    const std::int64_t count = files_.Read(file, buffer, sizeof buffer);
    EXPECT_EQ(count, expected);
    // The guard matters for a failed read as well: -1 cast to an unsigned size would be a huge
    // length.
    if (count > 0) read_back.append(buffer, static_cast<std::size_t>(count));
  }
  EXPECT_EQ(read_back, bytes);

  // A write in the middle overwrites in place.
  EXPECT_EQ(files_.Seek(file, 10, SeekFrom::kBegin), 10);
  EXPECT_EQ(files_.Write(file, "XYZ", 3), 3);
  // The write began at 10 and moved the pointer by its 3 bytes, to 13.
  EXPECT_EQ(files_.Seek(file, 0, SeekFrom::kCurrent), 13);
  EXPECT_TRUE(files_.FlushToDisk(file));
  EXPECT_TRUE(Close(file));
  std::string expected = bytes;
  expected.replace(10, 3, "XYZ");
  EXPECT_EQ(ReadBytes("data.bin"), expected);
}

TEST_F(FilesConformance, AccessLimitsWhatAHandleDoes) {
  WriteBytes("data.bin", "0123456789");
  char buffer[16];
  const FileHandle reader = Open("data.bin", Access::kRead, kShareRead, Disposition::kOpenExisting);
  ASSERT_TRUE(reader.valid());
  // A write through a read-only handle gives -1, and the handle stays usable: the read after it
  // still gets its 4 bytes.
  EXPECT_EQ(files_.Write(reader, "zz", 2), -1);
  EXPECT_EQ(files_.Read(reader, buffer, 4), 4);
  EXPECT_TRUE(Close(reader));

  const FileHandle writer = Open("data.bin", Access::kWrite, kShareNone, Disposition::kOpenExisting);
  ASSERT_TRUE(writer.valid());
  EXPECT_EQ(files_.Read(writer, buffer, 4), -1);
  // Open-existing keeps the content and starts at 0, so two bytes are replaced and the other eight
  // stay.
  EXPECT_EQ(files_.Write(writer, "ab", 2), 2);
  EXPECT_TRUE(Close(writer));
  EXPECT_EQ(ReadBytes("data.bin"), "ab23456789");
}

// Truncate ends the file at the pointer; a handle without write access cannot, and the file keeps its
// length.
TEST_F(FilesConformance, TruncateEndsTheFileAtThePointer) {
  WriteBytes("data.bin", "0123456789");
  const FileHandle reader =
      Open("data.bin", Access::kRead, kShareRead | kShareWrite, Disposition::kOpenExisting);
  ASSERT_TRUE(reader.valid());
  // The pointer is put inside the file first, so a truncation that wrongly went through would
  // leave "0123" and be noticed.
  EXPECT_EQ(files_.Seek(reader, 4, SeekFrom::kBegin), 4);
  EXPECT_FALSE(files_.Truncate(reader));
  EXPECT_TRUE(Close(reader));
  EXPECT_EQ(ReadBytes("data.bin"), "0123456789");

  const FileHandle writer = Open("data.bin", Access::kReadWrite, kShareNone, Disposition::kOpenExisting);
  ASSERT_TRUE(writer.valid());
  EXPECT_EQ(files_.Seek(writer, 4, SeekFrom::kBegin), 4);
  EXPECT_TRUE(files_.Truncate(writer));
  // The end is now at 4 and the pointer stands there, so the next write appends and gives
  // "0123ab".
  EXPECT_EQ(files_.Seek(writer, 0, SeekFrom::kEnd), 4);
  EXPECT_EQ(files_.Write(writer, "ab", 2), 2);
  EXPECT_TRUE(Close(writer));
  EXPECT_EQ(ReadBytes("data.bin"), "0123ab");
}

TEST_F(FilesConformance, RenameReplacesTheDestination) {
  WriteBytes("new.tmp", "new content");
  // The old content is longer than the new, so a replacement that merely wrote over it would leave
  // a visible tail.
  WriteBytes("target.ini", "old content that was longer");
  EXPECT_TRUE(files_.Rename("new.tmp", "target.ini"));
  EXPECT_FALSE(Exists("new.tmp"));
  EXPECT_EQ(ReadBytes("target.ini"), "new content");

  EXPECT_TRUE(files_.Rename("target.ini", "fresh.ini"));
  EXPECT_EQ(ReadBytes("fresh.ini"), "new content");
  // A missing source fails without touching the destination that is already there.
  EXPECT_FALSE(files_.Rename("missing.tmp", "fresh.ini"));
  EXPECT_EQ(ReadBytes("fresh.ini"), "new content");
}

TEST_F(FilesConformance, RenameRefusesAReadOnlyDestination) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine replaces a read-only file on rename; Windows refuses, as the Linux files do";
#endif
  WriteBytes("new.tmp", "new");
  WriteBytes("ro.ini", "protected");
  MarkReadOnly("ro.ini");
  // On Linux a plain rename replaces a read-only destination if the directory is writable, so the
  // refusal needs a check of the destination. Both files must survive it.
  EXPECT_FALSE(files_.Rename("new.tmp", "ro.ini"));
  EXPECT_EQ(ReadBytes("ro.ini"), "protected");
  EXPECT_EQ(ReadBytes("new.tmp"), "new");
}

TEST_F(FilesConformance, DirectoryIsNeitherOpenedNorRemoved) {
  fs::create_directory("folder");
  // Linux allows a directory to be opened for reading, so the read case needs its own refusal and
  // does not follow from the read-write one.
  for (Access access : {Access::kRead, Access::kReadWrite}) {
    for (Disposition disposition : {Disposition::kOpenExisting, Disposition::kCreateAlways}) {
      EXPECT_FALSE(Open("folder", access, kShareNone, disposition).valid());
    }
  }
  EXPECT_FALSE(files_.RemoveFile("folder"));
  EXPECT_TRUE(fs::is_directory("folder"));
}

}  // namespace
}  // namespace kalmora::testing
