/*
 * Checks the POSIX file backend against real files, links, FIFOs, sockets and device nodes, and
 * then the one-file copy that runs on top of it. Each test starts in its own scratch directory,
 * which is also the current directory, so bare names such as "f" land there. A test sets up modes
 * and links with direct system calls, acts through the backend, and reads the outcome back with
 * lstat or plain reads, so the backend never vouches for itself. The copy tests go through a
 * recording wrapper instead, which also lets them assert that no read or write was made.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/posix/FilesPosix.h"
#include "reset/FileActions.h"
#include "tests/fakes/RecordingFiles.h"
#include "tests/support/held_files.h"
#include "tests/support/scratch.h"

namespace kalmora::testing {
namespace {

namespace fs = std::filesystem;
using platform::Access;
using platform::Disposition;
using platform::FileHandle;
using platform::kShareNone;
using platform::kShareRead;
using platform::SeekFrom;
using Kind = FileCall::Kind;

// Uses lstat, so a link's own mode is reported and not its target's. The mask drops the file type
// but keeps the set-id and sticky bits, which is how a case can expect 02755.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class FilesPosixTest : public ::testing::Test {
 protected:
  // Tests that take a handle here do not close it themselves. Those that need to control the
  // moment of closing call OpenFile on the backend directly.
  FileHandle Open(const std::string& path, Access access, std::uint32_t share, Disposition disposition) {
    return held_.Open(path, access, share, disposition);
  }

  // The order of these members matters: the directory exists before anything opens files in it,
  // and held_, which refers to files_, is destroyed before it.
  ScratchDir dir_{true};
  platform::posix::FilesPosix files_;
  HeldFiles held_{files_};
};

// Each would block a plain open (a FIFO without a peer) or never end a copy (/dev/zero). The open returns
// at once, refused, whatever the access and disposition.
TEST_F(FilesPosixTest, SpecialFilesAreRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo("fifo", 0666), 0);
  for (const char* path : {"fifo", "/dev/zero", "/dev/null"}) {
    for (Access access : {Access::kRead, Access::kWrite, Access::kReadWrite}) {
      // Create-always is tried as well because it is the disposition that could empty or replace
      // what it finds.
      for (Disposition disposition : {Disposition::kOpenExisting, Disposition::kCreateAlways}) {
        SCOPED_TRACE(std::string(path) + " access " + std::to_string(static_cast<int>(access)));
        EXPECT_FALSE(Open(path, access, kShareNone, disposition).valid());
      }
    }
  }
  // The refused opens must also leave the nodes as they were, not turned into regular files.
  EXPECT_TRUE(fs::is_fifo("fifo"));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST_F(FilesPosixTest, ClearAttributesAddsTheOwnerWriteBitOnly) {
  struct Case {
    mode_t before;
    mode_t after;
  };
  // Only 0200 is added: 0444 becomes 0644, and 0000 becomes 0200 without gaining a read bit. 02555
  // keeps its set-group-id bit, and 0640 already has the owner's write bit, so it stays as it is.
  for (const Case c :
       {Case{0444, 0644}, Case{0400, 0600}, Case{0000, 0200}, Case{02555, 02755}, Case{0640, 0640}}) {
    SCOPED_TRACE(std::to_string(c.before));
    WriteBytes("f", "x");
    ASSERT_EQ(::chmod("f", c.before), 0);
    EXPECT_TRUE(files_.ClearAttributes("f"));
    EXPECT_EQ(ModeOf("f"), c.after);
    ::unlink("f");
  }
}

TEST_F(FilesPosixTest, SymbolicLinkToAReadOnlyFileIsNeverFollowed) {
  WriteBytes("target", "protected");
  ASSERT_EQ(::chmod("target", 0444), 0);
  ASSERT_EQ(::symlink("target", "link"), 0);
  EXPECT_FALSE(files_.ClearAttributes("link"));
  // Had the call followed the link, the target would now be 0644.
  EXPECT_EQ(ModeOf("target"), 0444u);

  // Removing the link removes the link only.
  EXPECT_TRUE(files_.RemoveFile("link"));
  EXPECT_FALSE(Exists("link"));
  EXPECT_EQ(ReadBytes("target"), "protected");
}

TEST_F(FilesPosixTest, SymbolicLinkToAHeldFileIsRefused) {
  WriteBytes("held", "keep");
  ASSERT_EQ(::symlink("held", "link"), 0);
  // The same file is reached by a relative and by an absolute link, so a refusal cannot depend on
  // how the link's text is spelled.
  ASSERT_EQ(::symlink((dir_.path() / "held").c_str(), "absolute-link"), 0);
  ASSERT_TRUE(Open("held", Access::kReadWrite, kShareNone, Disposition::kOpenExisting).valid());
  for (const char* link : {"link", "absolute-link"}) {
    for (Disposition disposition : {Disposition::kOpenExisting, Disposition::kCreateAlways}) {
      EXPECT_FALSE(Open(link, Access::kReadWrite, kShareRead, disposition).valid()) << link;
    }
  }
  // A create-always that got through either link would have emptied the file.
  EXPECT_EQ(ReadBytes("held"), "keep");
}

// False both when nothing has that name and when something of another type does. Since lstat does
// not follow links, a link matches S_IFLNK only.
bool Present(const std::string& path, mode_t type) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

using Remover = bool (platform::Files::*)(const std::string&);
const std::pair<const char*, Remover> kRemovers[] = {
    {"RemoveFile", &platform::Files::RemoveFile},
    {"ClearAttributesAndRemove", &platform::Files::ClearAttributesAndRemove},
};

// Delete reaches only what the platform's delete can: a FIFO, a socket or a device node stays, with its
// mode; a symbolic link to one goes itself.
TEST_F(FilesPosixTest, DeleteRefusesSpecialFilesButRemovesALinkToOne) {
  // Mode 0444 has no write bit, so a delete that first cleared the read-only mark and only then
  // refused would show up as 0644.
  ASSERT_EQ(::mkfifo("fifo", 0444), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The relative name keeps the address within the small sun_path array, however long the scratch
  // directory's path is.
  std::snprintf(address.sun_path, sizeof address.sun_path, "socket");
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  std::vector<std::pair<std::string, mode_t>> specials{{"fifo", S_IFIFO}, {"socket", S_IFSOCK}};
  // The null device's numbers: nothing happens even if it were opened. Needs the right to make nodes.
  if (::mknod("device", S_IFCHR | 0444, makedev(1, 3)) == 0) specials.emplace_back("device", S_IFCHR);
  for (const auto& [name, type] : specials) {
    for (const auto& [remover_name, remove] : kRemovers) {
      SCOPED_TRACE(name + " by " + remover_name);
      EXPECT_FALSE((files_.*remove)(name));
      EXPECT_TRUE(Present(name, type));
      // A socket's mode is the umask's.
      if (type != S_IFSOCK) {
        EXPECT_EQ(ModeOf(name), 0444u);
      }
      // The link is made anew for each remover, as the one before has just deleted it.
      ASSERT_EQ(::symlink(name.c_str(), "link"), 0);
      EXPECT_TRUE((files_.*remove)("link"));
      EXPECT_FALSE(Present("link", S_IFLNK));
      EXPECT_TRUE(Present(name, type));
    }
  }
  ::close(sock);
}

// The delete that holds the file once ends as its two steps do, read-only, held or a directory.
TEST_F(FilesPosixTest, ClearAttributesAndRemoveEndsAsTheTwoStepsDo) {
  struct Case {
    const char* what;
    mode_t mode;
    bool directory;
    bool held;
    bool removed;
    mode_t after;  // when kept
  };
  // In the held, read-only case the first step succeeds and the second fails: 0444 gains 0200, the
  // hold then refuses the delete, and the file stays behind as 0644. The directory likewise goes
  // from 0555 to 0755 and is kept.
  const Case cases[] = {
      {"writable", 0644, false, false, true, 0},
      {"read-only", 0444, false, false, true, 0},
      {"no permission bits", 0000, false, false, true, 0},
      {"group-writable only", 0464, false, false, true, 0},
      {"held, read-only", 0444, false, true, false, 0644},
      {"held, writable", 0600, false, true, false, 0600},
      {"read-only directory", 0555, true, false, false, 0755},
  };
  for (const Case& c : cases) {
    for (const bool one_step : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (one_step ? ", one step" : ", two steps"));
      if (c.directory) {
        ASSERT_TRUE(fs::create_directory("x"));
      } else {
        WriteBytes("x", "bytes");
      }
      ASSERT_EQ(::chmod("x", c.mode), 0);
      // Opened for reading so that a 0444 file can be held too; sharing nothing is what makes the
      // delete fail. Without a hold the default handle is invalid, which the next check relies on.
      const FileHandle holder =
          c.held ? files_.OpenFile("x", Access::kRead, kShareNone, Disposition::kOpenExisting) : FileHandle{};
      ASSERT_EQ(holder.valid(), c.held);
      bool result;
      if (one_step) {
        result = files_.ClearAttributesAndRemove("x");
      } else {
        // The result is ignored because only the final outcome is compared with the single call.
        files_.ClearAttributes("x");
        result = files_.RemoveFile("x");
      }
      EXPECT_EQ(result, c.removed);
      EXPECT_EQ(Present("x", c.directory ? S_IFDIR : S_IFREG), !c.removed);
      if (!c.removed) {
        EXPECT_EQ(ModeOf("x"), c.after);
      }
      // The hold has to end within the pass, as the next one reuses the name. The removal after it
      // clears whatever was kept and does nothing if the file is already gone.
      if (holder.valid()) files_.Close(holder);
      fs::remove("x");
    }
  }
}

// The read-only mark binds root as the read-only attribute binds administrators.
TEST_F(FilesPosixTest, ReadOnlyFileIsNeverOpenedForWritingEvenByRoot) {
  WriteBytes("ro", "protected");
  for (mode_t mode : {0444, 0000, 0555}) {
    SCOPED_TRACE(std::to_string(mode) + (::geteuid() == 0 ? " as root" : ""));
    ASSERT_EQ(::chmod("ro", mode), 0);
    for (Access access : {Access::kWrite, Access::kReadWrite}) {
      for (Disposition disposition : {Disposition::kOpenExisting, Disposition::kCreateAlways}) {
        EXPECT_FALSE(Open("ro", access, kShareNone, disposition).valid());
      }
    }
    EXPECT_FALSE(files_.RemoveFile("ro"));
  }
  ASSERT_EQ(::chmod("ro", 0444), 0);
  EXPECT_EQ(ReadBytes("ro"), "protected");
  // Any one write bit is enough to lift the mark.
  ASSERT_EQ(::chmod("ro", 0464), 0);
  EXPECT_TRUE(Open("ro", Access::kReadWrite, kShareNone, Disposition::kOpenExisting).valid());
}

TEST_F(FilesPosixTest, SparseFileAbove4GiBMeasuresItsFullSize) {
  // 5 GiB plus 123 bytes is 5368709243, which does not fit in 32 bits; cut to 32 bits it would
  // read as 1073741947.
  constexpr std::int64_t kSize = (std::int64_t{5} << 30) + 123;
  WriteBytes("sparse", "");
  std::error_code ec;
  fs::resize_file("sparse", static_cast<std::uintmax_t>(kSize), ec);
  if (ec) GTEST_SKIP() << "no sparse file of 5 GiB here: " << ec.message();
  const FileHandle file = Open("sparse", Access::kRead, kShareNone, Disposition::kOpenExisting);
  ASSERT_TRUE(file.valid());
  EXPECT_EQ(files_.Seek(file, 0, SeekFrom::kEnd), kSize);
  // From the end, going back 4 GiB lands at 1073741947. An offset cut to 32 bits would be 0 and
  // leave the position at the end.
  EXPECT_EQ(files_.Seek(file, -(std::int64_t{1} << 32), SeekFrom::kCurrent), kSize - (std::int64_t{1} << 32));
  char buffer[16];
  EXPECT_EQ(files_.Seek(file, -3, SeekFrom::kEnd), kSize - 3);
  // Sixteen bytes are asked for with three left, so the read returns the short count and not an
  // error.
  EXPECT_EQ(files_.Read(file, buffer, sizeof buffer), 3);
}

// Only descriptors this backend opened are handles: never the standard streams.
TEST_F(FilesPosixTest, ForeignDescriptorsAreNotHandles) {
  char buffer[4];
  EXPECT_EQ(files_.Read(FileHandle(STDIN_FILENO), buffer, sizeof buffer), -1);
  EXPECT_EQ(files_.Write(FileHandle(STDOUT_FILENO), "no", 2), -1);
  EXPECT_EQ(files_.Seek(FileHandle(STDERR_FILENO), 0, SeekFrom::kCurrent), -1);
  EXPECT_FALSE(files_.FlushToDisk(FileHandle(STDOUT_FILENO)));
  EXPECT_FALSE(files_.Close(FileHandle(STDERR_FILENO)));
  EXPECT_FALSE(files_.Close(FileHandle{}));
  // F_GETFD fails on a closed descriptor, so this shows that the refused Close really left
  // standard error open.
  EXPECT_NE(::fcntl(STDERR_FILENO, F_GETFD), -1);

  WriteBytes("f", "x");
  const FileHandle file = files_.OpenFile("f", Access::kRead, kShareNone, Disposition::kOpenExisting);
  ASSERT_TRUE(file.valid());
  EXPECT_TRUE(files_.Close(file));
  // A closed handle must stop being valid, since the kernel reuses descriptor numbers and a second
  // close could hit an unrelated file.
  EXPECT_FALSE(files_.Close(file));
}

TEST_F(FilesPosixTest, DestroyingTheBackendReleasesItsFiles) {
  WriteBytes("f", "x");
  {
    platform::posix::FilesPosix scoped;
    ASSERT_TRUE(scoped.OpenFile("f", Access::kReadWrite, kShareNone, Disposition::kOpenExisting).valid());
    // The hold belongs to another backend object, so sharing has to be enforced between instances
    // and not just within one.
    EXPECT_FALSE(Open("f", Access::kRead, kShareRead, Disposition::kOpenExisting).valid());
  }
  EXPECT_TRUE(Open("f", Access::kReadWrite, kShareNone, Disposition::kOpenExisting).valid());
}

// The create-always that meets a dangling link does not create the link's target.
TEST_F(FilesPosixTest, CreateAlwaysThroughADanglingLinkCreatesNothing) {
  ASSERT_EQ(::symlink("nowhere", "dangling"), 0);
  // A plain open with O_CREAT follows a dangling link and creates the file it names.
  EXPECT_FALSE(Open("dangling", Access::kReadWrite, kShareNone, Disposition::kCreateAlways).valid());
  EXPECT_FALSE(Exists("nowhere"));
}

// A file this open creates is its own even when the umask leaves it without a write bit.
TEST_F(FilesPosixTest, NewFileIsWritableThroughItsHandleWhateverTheUmask) {
  // This mask strips all write bits, so the new files end up as 0444. It applies to the whole
  // process, so it is put back before any assertion can leave the test early.
  const mode_t previous = ::umask(0222);
  const FileHandle created_new = Open("new", Access::kReadWrite, kShareNone, Disposition::kCreateNew);
  const FileHandle created_always = Open("always", Access::kWrite, kShareNone, Disposition::kCreateAlways);
  ::umask(previous);
  ASSERT_TRUE(created_new.valid());
  ASSERT_TRUE(created_always.valid());
  EXPECT_EQ(files_.Write(created_new, "abc", 3), 3);
  EXPECT_EQ(files_.Write(created_always, "de", 2), 2);
  EXPECT_EQ(ModeOf("new"), 0444u);
}

class CopyPosixTest : public ::testing::Test {
 protected:
  ScratchDir dir_{true};
  RecordingFiles files_{platform::DefaultFiles()};
};

TEST_F(CopyPosixTest, SameFileThroughASymbolicLinkIsLeftUnchanged) {
  WriteBytes("same", std::string(1500, 's'));
  ASSERT_EQ(::symlink("same", "link"), 0);
  reset::CopyOneFile(files_, "same", "link");
  reset::CopyOneFile(files_, "link", "same");
  EXPECT_EQ(ReadBytes("same"), std::string(1500, 's'));
  // The bytes alone would not prove it: a copy that wrote the same 1500 bytes back would pass the
  // check above.
  EXPECT_TRUE(files_.CallsOf(Kind::kWrite).empty());
}

TEST_F(CopyPosixTest, SpecialFileAtEitherEndIsRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo("fifo", 0666), 0);
  WriteBytes("src", "source");
  WriteBytes("dst", "destination");
  reset::CopyOneFile(files_, "fifo", "dst");
  reset::CopyOneFile(files_, "/dev/zero", "dst");
  // The destination keeps its bytes, so it must not be emptied before the source has been
  // accepted.
  EXPECT_EQ(ReadBytes("dst"), "destination");
  reset::CopyOneFile(files_, "fifo", "new");
  EXPECT_FALSE(Exists("new"));

  reset::CopyOneFile(files_, "src", "fifo");
  reset::CopyOneFile(files_, "src", "/dev/null");
  EXPECT_TRUE(fs::is_fifo("fifo"));
  // This covers all five copies above: even the good source is not read once the destination is
  // refused.
  EXPECT_TRUE(files_.CallsOf(Kind::kRead).empty());
  EXPECT_TRUE(files_.CallsOf(Kind::kWrite).empty());
  EXPECT_EQ(ReadBytes("src"), "source");
}

}  // namespace
}  // namespace kalmora::testing
