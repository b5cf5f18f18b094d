/*
 * Checks how one file is deleted and how one file is copied, by the bytes left on disk and by the
 * exact sequence of file calls. A recorder in front of the real backend notes each call with its
 * result. For failures the disk will not produce on demand, a wrapper that fakes chosen results
 * goes between the two, so the recorder sees the faked results as the copy does. The copy opens
 * and measures the source before it opens the destination, and many cases rest on that order:
 * whatever goes wrong earlier leaves the destination as it was.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "reset/FileActions.h"
#include "tests/fakes/RecordingFiles.h"
#include "tests/support/scratch.h"

namespace kalmora::testing {
namespace {

namespace fs = std::filesystem;
using platform::Access;
using platform::Disposition;
using platform::FileHandle;
using platform::SeekFrom;
using reset::CopyOneFile;
using reset::DeleteOneFile;
using Kind = FileCall::Kind;

class FileActions : public ::testing::Test {
 protected:
  // true makes the scratch directory the current one, so the bare file names in the cases land
  // there.
  ScratchDir dir_{true};
  RecordingFiles files_{platform::DefaultFiles()};
};

TEST_F(FileActions, DeleteClearsTheReadOnlyMarkThenRemoves) {
  WriteBytes("ro.dat", "x");
  MarkReadOnly("ro.dat");
  DeleteOneFile(files_, "ro.dat");
  EXPECT_FALSE(Exists("ro.dat"));
  // The order counts: where the read-only mark binds, a removal tried first would be refused.
  EXPECT_EQ(files_.Kinds(), (std::vector<Kind>{Kind::kClearAttributes, Kind::kRemoveFile}));
  EXPECT_EQ(files_.ResultsOf(Kind::kRemoveFile), std::vector<std::int64_t>{1});
}

TEST_F(FileActions, DeleteLeavesMissingPathsAndDirectoriesAlone) {
  fs::create_directory("folder");
  WriteBytes("folder/inside.dat", "kept");
  DeleteOneFile(files_, "missing.dat");
  // The delete works on files only: a directory given by name stays, together with what it holds.
  DeleteOneFile(files_, "folder");
  EXPECT_TRUE(fs::is_directory("folder"));
  EXPECT_EQ(ReadBytes("folder/inside.dat"), "kept");
}

TEST_F(FileActions, CopyMovesPiecesOfAtMost1024BytesInTheWrittenOrder) {
  const std::string source = Pattern(2500);
  WriteBytes("src.dat", source);
  CopyOneFile(files_, "src.dat", "dst.dat");
  EXPECT_EQ(ReadBytes("dst.dat"), source);

  // Both ends are opened for reading and writing and shared with nobody. The cases on read-only
  // files and on copying a file onto itself follow from these two settings.
  const std::vector<FileCall> opens = files_.CallsOf(Kind::kOpenFile);
  ASSERT_EQ(opens.size(), 2u);
  for (const FileCall& open : opens) {
    EXPECT_EQ(open.access, Access::kReadWrite);
    EXPECT_EQ(open.share_mode, platform::kShareNone);
  }
  EXPECT_EQ(opens[0].path, "src.dat");
  EXPECT_EQ(opens[0].disposition, Disposition::kOpenExisting);
  EXPECT_EQ(opens[1].path, "dst.dat");
  EXPECT_EQ(opens[1].disposition, Disposition::kCreateAlways);

  // The two seeks measure the source and rewind it before the destination is opened, because
  // kCreateAlways empties an existing file. There is no fourth read: the loop stops when the
  // measured 2500 bytes are done.
  EXPECT_EQ(files_.Kinds(), (std::vector<Kind>{Kind::kOpenFile, Kind::kSeek, Kind::kSeek, Kind::kOpenFile,
                                               Kind::kRead, Kind::kWrite, Kind::kRead, Kind::kWrite,
                                               Kind::kRead, Kind::kWrite, Kind::kClose, Kind::kClose}));
  const std::vector<FileCall> seeks = files_.CallsOf(Kind::kSeek);
  EXPECT_EQ(seeks[0].origin, SeekFrom::kEnd);
  EXPECT_EQ(seeks[0].result, 2500);
  EXPECT_EQ(seeks[1].origin, SeekFrom::kBegin);
  // 2500 is 1024 + 1024 + 452.
  EXPECT_EQ(files_.ResultsOf(Kind::kRead), (std::vector<std::int64_t>{1024, 1024, 452}));
  EXPECT_EQ(files_.ResultsOf(Kind::kWrite), (std::vector<std::int64_t>{1024, 1024, 452}));
  for (const FileCall& write : files_.CallsOf(Kind::kWrite)) EXPECT_EQ(write.file, opens[1].file);
  const std::vector<FileCall> closes = files_.CallsOf(Kind::kClose);
  // The source is closed first, then the destination.
  EXPECT_EQ(closes[0].file, opens[0].file);
  EXPECT_EQ(closes[1].file, opens[1].file);
}

TEST_F(FileActions, DestinationEndsExactlyAsLongAsTheSource) {
  struct Case {
    const char* label;
    std::size_t source_size;
    bool destination_exists;
    std::size_t destination_size;
  };
  const Case cases[] = {
      {"longer destination shrinks", 1500, true, 5000},
      {"shorter destination grows", 3000, true, 10},
      {"empty source empties the destination", 0, true, 700},
      {"empty source makes an empty destination", 0, false, 0},
      {"one whole piece", 1024, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string source = Pattern(c.source_size);
    WriteBytes("src.dat", source);
    // With ec the removal reports an error instead of throwing; a destination left by the case
    // before must not carry over into this one.
    std::error_code ec;
    fs::remove("dst.dat", ec);
    if (c.destination_exists) WriteBytes("dst.dat", std::string(c.destination_size, 'D'));
    // Forgets the calls of the case before, so the reads counted below belong to this copy alone.
    files_.Clear();
    CopyOneFile(files_, "src.dat", "dst.dat");
    EXPECT_EQ(ReadBytes("dst.dat"), source);
    // The size divided by 1024, rounded up: 1500 gives 2, 3000 gives 3, 1024 gives 1 and 0 gives
    // 0. A whole piece is not followed by an empty read.
    EXPECT_EQ(files_.CallsOf(Kind::kRead).size(), (c.source_size + 1023) / 1024);
  }
}

// The source is held with share mode 0, so the destination's open is refused before it can empty the file.
TEST_F(FileActions, SameFileByAnyNameIsLeftUnchanged) {
  const std::string bytes = Pattern(1800);
  WriteBytes("same.dat", bytes);
  fs::create_directory("sub");
  // Comparing path strings would catch only the first of these; the others reach the same file
  // under another spelling.
  std::vector<std::string> destinations = {"same.dat", "./same.dat", "sub/../same.dat",
                                           (dir_.path() / "same.dat").string()};
  std::error_code ec;
  fs::create_hard_link("same.dat", "hard.dat", ec);
  // Hard links are not available on every file system, so this name joins the list only if the
  // link could be made.
  if (!ec) destinations.push_back("hard.dat");
  for (const std::string& destination : destinations) {
    SCOPED_TRACE(destination);
    files_.Clear();
    CopyOneFile(files_, "same.dat", destination);
    EXPECT_EQ(ReadBytes("same.dat"), bytes);
    // The source opens (1) and the destination is refused (0), so nothing is truncated or written.
    EXPECT_EQ(files_.ResultsOf(Kind::kOpenFile), (std::vector<std::int64_t>{1, 0}));
    EXPECT_TRUE(files_.CallsOf(Kind::kWrite).empty());
  }
}

TEST_F(FileActions, ReadOnlySourceIsNotCopiedAndNoDestinationAppears) {
  if (!ReadOnlyBinds()) GTEST_SKIP() << "the read-only attribute does not bind here";
  WriteBytes("ro.dat", "source");
  MarkReadOnly("ro.dat");
  // The source is opened for writing as well as reading, so its read-only mark alone makes the
  // open fail, and the destination is never reached.
  CopyOneFile(files_, "ro.dat", "dst.dat");
  EXPECT_FALSE(Exists("dst.dat"));

  WriteBytes("old.dat", "old destination");
  CopyOneFile(files_, "ro.dat", "old.dat");
  EXPECT_EQ(ReadBytes("old.dat"), "old destination");
}

TEST_F(FileActions, ReadOnlyDestinationIsUnchanged) {
  if (!ReadOnlyBinds()) GTEST_SKIP() << "the read-only attribute does not bind here";
  WriteBytes("src.dat", "new bytes");
  WriteBytes("ro.dat", "protected, and longer than the source");
  MarkReadOnly("ro.dat");
  CopyOneFile(files_, "src.dat", "ro.dat");
  // The old text is longer than the source, so a truncation or a partial overwrite would both
  // show.
  EXPECT_EQ(ReadBytes("ro.dat"), "protected, and longer than the source");
  EXPECT_EQ(ReadBytes("src.dat"), "new bytes");
}

TEST_F(FileActions, DirectoryAtEitherEndIsRefused) {
  fs::create_directory("folder");
  WriteBytes("src.dat", "bytes");
  // A directory as source fails before any destination exists; as destination it is refused and
  // stays a directory.
  CopyOneFile(files_, "folder", "dst.dat");
  EXPECT_FALSE(Exists("dst.dat"));
  CopyOneFile(files_, "src.dat", "folder");
  EXPECT_TRUE(fs::is_directory("folder"));
  EXPECT_EQ(ReadBytes("src.dat"), "bytes");
}

TEST_F(FileActions, MissingSourceCreatesNoDestination) {
  CopyOneFile(files_, "missing.dat", "dst.dat");
  EXPECT_FALSE(Exists("dst.dat"));
  // After the failed open there is nothing to measure and nothing to close, so no other call
  // follows.
  EXPECT_EQ(files_.Kinds(), std::vector<Kind>{Kind::kOpenFile});
}

// Faults a chosen call of the copy; everything else reaches the real backend.
class CopyFaults : public platform::FilesWrapper {
 public:
  using FilesWrapper::FilesWrapper;

  // -1 matches no call, since the counters start at 0 and go up; fail_write_at works the same way.
  int fail_read_at = -1;          // the 0-based read that faults
  std::int64_t failed_read = -1;  // what it returns
  std::uint32_t write_cap = 0;    // when set, no write moves more than this
  int fail_write_at = -1;
  // -2 means "not set" because -1 is itself a result the cases want to report.
  std::int64_t end_position = -2;  // when not -2, what a move to the end reports
  bool fail_rewind = false;

  std::int64_t Read(FileHandle file, void* buffer, std::uint32_t size) override {
    // The counter moves on with each call, failed or not: with fail_read_at at 1 the first read
    // passes and the second returns failed_read.
    if (reads_++ == fail_read_at) return failed_read;
    return FilesWrapper::Read(file, buffer, size);
  }
  std::int64_t Write(FileHandle file, const void* buffer, std::uint32_t size) override {
    // Fails without reaching the backend, so none of that piece lands on disk.
    if (writes_++ == fail_write_at) return -1;
    // With a cap of 300, a write of 1024 moves 300, while the last 124 go through whole. The short
    // count is returned as it is, and the caller has to continue from there.
    return FilesWrapper::Write(file, buffer, write_cap != 0 && size > write_cap ? write_cap : size);
  }
  std::int64_t Seek(FileHandle file, std::int64_t distance, SeekFrom origin) override {
    // The real file position does not move here; only the reported size is made up.
    if (origin == SeekFrom::kEnd && end_position != -2) return end_position;
    if (origin == SeekFrom::kBegin && fail_rewind) return -1;
    return FilesWrapper::Seek(file, distance, origin);
  }

 private:
  // Nothing resets the counters, so each copy that is to fault gets a new CopyFaults.
  int reads_ = 0;
  int writes_ = 0;
};

// A read that fails or yields nothing before the measured end ends the loop instead of spinning.
TEST_F(FileActions, FailedOrEmptyReadBeforeTheEndStopsTheCopy) {
  // An error (-1) and an end of file (0) must both stop the loop, although 1976 of the 3000
  // measured bytes are still to come.
  for (std::int64_t fault : {std::int64_t{-1}, std::int64_t{0}}) {
    SCOPED_TRACE(fault);
    WriteBytes("src.dat", Pattern(3000));
    CopyFaults faulty(platform::DefaultFiles());
    faulty.fail_read_at = 1;
    faulty.failed_read = fault;
    // The recorder wraps the faulty layer, so the made-up results appear in its lists.
    RecordingFiles recorded(faulty);
    CopyOneFile(recorded, "src.dat", "dst.dat");
    EXPECT_EQ(recorded.ResultsOf(Kind::kRead), (std::vector<std::int64_t>{1024, fault}));
    // What was copied before the fault stays in the destination; the copy does not undo it.
    EXPECT_EQ(ReadBytes("dst.dat"), Pattern(3000).substr(0, 1024));
    EXPECT_EQ(recorded.CallsOf(Kind::kClose).size(), 2u);
  }
}

TEST_F(FileActions, ShortWritesAreContinuedUntilThePieceIsWhole) {
  const std::string source = Pattern(2500);
  WriteBytes("src.dat", source);
  CopyFaults faulty(platform::DefaultFiles());
  faulty.write_cap = 300;
  RecordingFiles recorded(faulty);
  CopyOneFile(recorded, "src.dat", "dst.dat");
  EXPECT_EQ(ReadBytes("dst.dat"), source);
  // 1,024 as 300 + 300 + 300 + 124, twice; 452 as 300 + 152.
  EXPECT_EQ(recorded.ResultsOf(Kind::kWrite),
            (std::vector<std::int64_t>{300, 300, 300, 124, 300, 300, 300, 124, 300, 152}));
}

TEST_F(FileActions, FailedWriteEndsTheCopy) {
  WriteBytes("src.dat", Pattern(5000));
  CopyFaults faulty(platform::DefaultFiles());
  faulty.fail_write_at = 1;
  RecordingFiles recorded(faulty);
  CopyOneFile(recorded, "src.dat", "dst.dat");
  // 5000 bytes would take five pieces. The second write fails, so the copy ends after two reads
  // and still closes both files.
  EXPECT_EQ(recorded.ResultsOf(Kind::kWrite), (std::vector<std::int64_t>{1024, -1}));
  EXPECT_EQ(recorded.CallsOf(Kind::kRead).size(), 2u);
  EXPECT_EQ(recorded.CallsOf(Kind::kClose).size(), 2u);
}

TEST_F(FileActions, SourceThatCannotBeMeasuredCreatesNoDestination) {
  // Measuring takes a move to the end and a move back, and either may fail; both must stop the
  // copy before the destination is opened.
  for (bool fail_rewind : {false, true}) {
    SCOPED_TRACE(fail_rewind);
    WriteBytes("src.dat", "bytes");
    WriteBytes("old.dat", "old destination");
    CopyFaults faulty(platform::DefaultFiles());
    if (fail_rewind) {
      faulty.fail_rewind = true;
    } else {
      faulty.end_position = -1;
    }
    CopyOneFile(faulty, "src.dat", "dst.dat");
    CopyOneFile(faulty, "src.dat", "old.dat");
    EXPECT_FALSE(Exists("dst.dat"));
    // Opening this file as a destination would already have emptied it, so its old text shows the
    // open never took place.
    EXPECT_EQ(ReadBytes("old.dat"), "old destination");
    // The source was released: it opens again exclusively.
    const FileHandle again = platform::DefaultFiles().OpenFile(
        "src.dat", Access::kReadWrite, platform::kShareNone, Disposition::kOpenExisting);
    // The copy shares its source with nobody, so a handle left open would make this exclusive open
    // fail.
    EXPECT_TRUE(again.valid());
    platform::DefaultFiles().Close(again);
  }
}

// Sizes are 64-bit: a size whose low 32 bits read as 0 or as a negative count still copies everything.
// The real file is short, so the copy ends where its reads run dry.
TEST_F(FileActions, SizesAbove32BitsAreCountedWhole) {
  // Cut to 32 bits, these sizes would read as 0, as 100 and, when signed, as a negative number,
  // and the copy would end too early in all three cases.
  for (std::int64_t reported :
       {std::int64_t{1} << 32, (std::int64_t{1} << 32) + 100, (std::int64_t{1} << 31) + 5}) {
    SCOPED_TRACE(reported);
    const std::string source = Pattern(3000);
    WriteBytes("src.dat", source);
    WriteBytes("dst.dat", "stale");
    CopyFaults faulty(platform::DefaultFiles());
    faulty.end_position = reported;
    RecordingFiles recorded(faulty);
    CopyOneFile(recorded, "src.dat", "dst.dat");
    EXPECT_EQ(ReadBytes("dst.dat"), source);
    // 1024 + 1024 + 952 is the real 3000 bytes. The reported size asks for more, so a fourth read
    // follows, and its 0 ends the copy.
    EXPECT_EQ(recorded.ResultsOf(Kind::kRead), (std::vector<std::int64_t>{1024, 1024, 952, 0}));
  }
}

}  // namespace
}  // namespace kalmora::testing
