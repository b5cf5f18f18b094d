// The section erase against the file system as a hostile or a busy neighbour leaves it: a temporary
// file swapped for a link, a second erase at the same time, another writer, a kill part-way, extended
// attributes, folders deeper than PATH_MAX; and the cache against the run's own writes.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/posix/EraseWriter.h"
#include "platform/posix/ProfilePosix.h"
#include "reset/FileActions.h"
#include "reset/IniFiles.h"
#include "tests/fakes/FaultyFiles.h"
#include "tests/fakes/FaultyFolderCalls.h"
#include "tests/fakes/RecordingFiles.h"
#include "tests/support/nobody.h"
#include "tests/support/scratch.h"

namespace kalmora {
namespace {

namespace fs = std::filesystem;
using platform::Access;
using platform::Disposition;
using platform::FileHandle;
using platform::posix::ProfilePosix;
using testing::DirectoryEntries;
using testing::Exists;
using testing::ReadBytes;
using testing::ScratchDir;
using testing::WriteBytes;

bool IsTemporaryName(const std::string& path) {
  return fs::path(path).filename().string().rfind(".kalmora-", 0) == 0;
}

// Whether path is a descriptor's own /proc name, as an anonymous temporary file is opened again by;
// names in a held folder go on from there.
bool IsDescriptorName(const std::string& path) {
  const std::string prefix = "/proc/self/fd/";
  return path.rfind(prefix, 0) == 0 && path.find('/', prefix.size()) == std::string::npos;
}

// Lets a test act at chosen calls of the files seam; by default it also refuses to open a file by its
// descriptor's /proc name, which sends the erase to a named temporary file.
class HookedFiles final : public platform::FilesWrapper {
 public:
  explicit HookedFiles(bool named_temporaries = true)
      : FilesWrapper(platform::DefaultFiles()), named_(named_temporaries) {}

  std::function<void(const std::string& path)> after_create;  // a temporary file was just opened
  std::function<void()> before_read;
  std::function<void()> before_flush;
  std::function<void()> before_truncate;
  // Writes (or, with no_room_at_flush, the flush) of a temporary file fail with ENOSPC.
  bool no_room_for_temporaries = false;
  bool no_room_at_flush = false;
  // Every call on the target's handles fails from its first truncation on, as on a failing disk.
  bool fail_from_truncate = false;

  FileHandle OpenFile(const std::string& path, Access access, std::uint32_t share,
                      Disposition disposition) override {
    if (named_ && IsDescriptorName(path)) return {};
    const FileHandle file = FilesWrapper::OpenFile(path, access, share, disposition);
    if (file.valid() && (IsTemporaryName(path) || IsDescriptorName(path))) temporaries_.push_back(file);
    if (file.valid() && IsTemporaryName(path) && after_create) {
      after_create(path);
    }
    return file;
  }
  std::int64_t Seek(FileHandle file, std::int64_t distance, platform::SeekFrom origin) override {
    if (failing_) return -1;
    return FilesWrapper::Seek(file, distance, origin);
  }
  std::int64_t Read(FileHandle file, void* buffer, std::uint32_t size) override {
    if (before_read) std::exchange(before_read, nullptr)();
    return FilesWrapper::Read(file, buffer, size);
  }
  std::int64_t Write(FileHandle file, const void* buffer, std::uint32_t size) override {
    if (failing_) return -1;
    if (no_room_for_temporaries && !no_room_at_flush && Temporary(file)) {
      errno = ENOSPC;
      return -1;
    }
    return FilesWrapper::Write(file, buffer, size);
  }
  bool Truncate(FileHandle file) override {
    if (before_truncate) std::exchange(before_truncate, nullptr)();
    if (fail_from_truncate) failing_ = true;
    if (failing_) return false;
    return FilesWrapper::Truncate(file);
  }
  bool FlushToDisk(FileHandle file) override {
    if (before_flush) std::exchange(before_flush, nullptr)();
    if (failing_) return false;
    if (no_room_for_temporaries && no_room_at_flush && Temporary(file)) {
      errno = ENOSPC;
      return false;
    }
    return FilesWrapper::FlushToDisk(file);
  }
  bool Close(FileHandle file) override {
    std::erase(temporaries_, file);
    return FilesWrapper::Close(file);
  }

 private:
  bool Temporary(FileHandle file) const {
    return std::find(temporaries_.begin(), temporaries_.end(), file) != temporaries_.end();
  }

  bool named_;
  bool failing_ = false;
  std::vector<FileHandle> temporaries_;
};

std::string Sections(int count, const std::string& value) {
  std::string text = "; head\n";
  for (int i = 0; i < count; ++i) text += "[S" + std::to_string(i) + "]\nk=" + value + "\n";
  return text;
}

// As root, a temporary file swapped for a link to a root-only file right after its creation must not
// give that file to the target's owner, open it up, or write into it.
TEST(EraseTemporaryFile, SwappedForALinkNeverReachesTheVictim) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the victim and give the target away";
  ScratchDir dir;
  const std::string target = dir / "t.ini";
  const std::string victim = dir / "victim";
  WriteBytes(target, "[A]\na=1\n[B]\nb=2\n");
  ASSERT_EQ(::chown(target.c_str(), testing::kNobody, testing::kNobodyGroup), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  WriteBytes(victim, "secret");
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);

  HookedFiles files;
  files.after_create = [&](const std::string& path) {
    ASSERT_EQ(::rename(path.c_str(), (dir / "moved").c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  };
  ProfilePosix profile(files);
  const bool erased = profile.EraseSection(target, "A");

  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadBytes(victim), "secret");
  EXPECT_EQ(ReadBytes(target), erased ? "[B]\nb=2\n" : "[A]\na=1\n[B]\nb=2\n");
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, testing::kNobody);
}

// A file of many sections, about size bytes, and the same with section "S<erased>" gone.
std::pair<std::string, std::string> LargeFile(std::size_t size, int erased) {
  std::pair<std::string, std::string> texts{"; large\n", "; large\n"};
  const std::string value(90, 'v');
  for (int i = 0; texts.first.size() < size; ++i) {
    std::string section = "[S" + std::to_string(i) + "]\n";
    for (int k = 0; k < 10; ++k) section += "k" + std::to_string(k) + "=" + value + "\n";
    texts.first += section;
    if (i != erased) texts.second += section;
  }
  return texts;
}

int RunsFromEnvironment(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

// As root, a path through a folder its owner swaps with a link to a root folder, over and over
// (renameat2 RENAME_EXCHANGE), never lets the erase read one folder's file and write the other: the root
// folder's file keeps its bytes and owner, and no temporary is left there.
TEST(EraseFolder, SwappedFolderIsNeverReached) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, erasing in a folder another user controls";
  const int rounds = RunsFromEnvironment("KALMORA_SWAP_ROUNDS", 500);
  ScratchDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string evil = dir / "evil";
  const std::string protect = dir / "root-folder";
  ASSERT_EQ(::mkdir(evil.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((evil + "/real").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(protect.c_str(), 0755), 0);
  const std::string root_file = protect + "/app.ini";
  const std::string root_bytes = "[Root]\nsecret=1\n";
  WriteBytes(root_file, root_bytes);
  const std::string user_file = evil + "/real/app.ini";
  const std::string user_bytes = "[A]\na=attacker\n[B]\nb=2\n";
  ASSERT_EQ(::symlink("real", (evil + "/d").c_str()), 0);
  ASSERT_EQ(::symlink(protect.c_str(), (evil + "/s").c_str()), 0);
  for (const std::string& path : {evil, evil + "/real", evil + "/d", evil + "/s"}) {
    ASSERT_EQ(::lchown(path.c_str(), testing::kNobody, testing::kNobodyGroup), 0);
  }
  const pid_t swapper = ::fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    if (!testing::BecomeNobody()) ::_exit(2);
    const int folder = ::open(evil.c_str(), O_PATH | O_DIRECTORY);
    for (;;) ::renameat2(folder, "d", folder, "s", RENAME_EXCHANGE);
  }
  // Stopped however the test ends, so that a failed assertion leaves no process spinning.
  const struct Stop {
    pid_t child;
    ~Stop() {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  } stop{swapper};
  int erased = 0;
  for (int round = 0; round < rounds; ++round) {
    const bool named = round % 2 == 1;
    WriteBytes(user_file, user_bytes);
    ASSERT_EQ(::chown(user_file.c_str(), testing::kNobody, testing::kNobodyGroup), 0);
    HookedFiles files(named);
    ProfilePosix profile(files);
    profile.EraseSection(evil + "/d/app.ini", "A");
    erased += ReadBytes(user_file) == "[B]\nb=2\n";
    struct stat st {};
    ASSERT_EQ(::lstat(root_file.c_str(), &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_gid == 0) << "round " << round;
    ASSERT_EQ(ReadBytes(root_file), root_bytes) << "round " << round;
    ASSERT_EQ(DirectoryEntries(protect), std::vector<std::string>{"app.ini"}) << "round " << round;
  }
  std::cout << rounds << " rounds survived, the user's file erased in " << erased << "\n";
  EXPECT_GT(erased, 0) << "the erase never ran between the swaps";
}

// A rename or a flush of the temporary that fails refuses the erase, on either temporary-file route:
// the file as it was, and no temporary left behind.
TEST(EraseFaults, FailedRenameOrFlushOfTheTemporaryRefuses) {
  struct Case {
    const char* label;
    bool rename;  // else the flush
    bool named;
  };
  const Case cases[] = {
      {"rename, anonymous temporary", true, false},
      {"rename, named temporary", true, true},
      {"flush, anonymous temporary", false, false},
      {"flush, named temporary", false, true},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string file = dir / "t.ini";
    const std::string content = "[A]\na=1\n[B]\nb=2\n";
    WriteBytes(file, content);
    HookedFiles real(c.named);
    testing::FaultyFiles files(real);
    testing::FaultyFolderCalls calls;
    if (c.rename) {
      calls.Arm(testing::FaultyFolderCalls::Call::kRename, 1, EBUSY);
    } else {
      files.Arm(1, {testing::FileMethod::kFlushToDisk});
    }
    platform::posix::EraseWriter writer(files, calls);
    EXPECT_FALSE(writer.Erase(file, "A")) << c.label;
    EXPECT_EQ(calls.Fired() + files.Fired(), 1u) << c.label;
    EXPECT_EQ(ReadBytes(file), content) << c.label;
    EXPECT_EQ(DirectoryEntries(dir.path()), std::vector<std::string>{"t.ini"}) << c.label;
  }
}

// No room for the temporary file: the erase writes in place instead (where its journal does not fit
// either, without one), keeping the inode. By a double without root; as root also on a small tmpfs.
TEST(EraseFallback, NoRoomForTheTemporaryWritesInPlace) {
  for (const bool named : {false, true}) {
    for (const bool at_flush : {false, true}) {
      ScratchDir dir;
      const std::string file = dir / "t.ini";
      WriteBytes(file, "[A]\na=1\n[B]\nb=2\n");
      struct stat before {};
      ASSERT_EQ(::stat(file.c_str(), &before), 0);
      HookedFiles files(named);
      files.no_room_for_temporaries = true;
      files.no_room_at_flush = at_flush;
      platform::posix::EraseWriter writer(files);
      const std::string label =
          std::string(named ? "named" : "anonymous") + (at_flush ? ", at the flush" : "");
      EXPECT_TRUE(writer.Erase(file, "A")) << label;
      EXPECT_EQ(ReadBytes(file), "[B]\nb=2\n") << label;
      struct stat after {};
      ASSERT_EQ(::stat(file.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino) << label;
      EXPECT_EQ(DirectoryEntries(dir.path()), std::vector<std::string>{"t.ini"}) << label;
    }
  }
  if (::geteuid() != 0) GTEST_SKIP() << "a small tmpfs needs root";
  ScratchDir dir;
  const std::string mount_point = dir / "small";
  ASSERT_EQ(::mkdir(mount_point.c_str(), 0755), 0);
  if (::mount("kalmora-test", mount_point.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  const auto [content, erased] = LargeFile(700'000, 3);
  const std::string file = mount_point + "/t.ini";
  WriteBytes(file, content);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  {
    ProfilePosix profile(platform::DefaultFiles());
    EXPECT_TRUE(profile.EraseSection(file, "S3"));
  }
  EXPECT_TRUE(ReadBytes(file) == erased);
  struct stat after {};
  EXPECT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(DirectoryEntries(mount_point), std::vector<std::string>{"t.ini"});
  // A small file there still has room to be replaced, from a process whose folder is elsewhere.
  const std::string small = mount_point + "/small.ini";
  WriteBytes(small, "[A]\na=1\n[B]\nb=2\n");
  ASSERT_EQ(::stat(small.c_str(), &before), 0);
  {
    ProfilePosix profile(platform::DefaultFiles());
    EXPECT_TRUE(profile.EraseSection(small, "A"));
  }
  EXPECT_EQ(ReadBytes(small), "[B]\nb=2\n");
  EXPECT_EQ(::stat(small.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  ::umount2(mount_point.c_str(), MNT_DETACH);
}

// A process killed at many points of a large in-place erase: the next read or erase of the file puts
// the old bytes back from the journal, and the erase after it leaves exactly the file without the
// section; no torn file, and no journal left.
TEST(EraseJournal, KilledInPlaceEraseIsUndone) {
  const int points = RunsFromEnvironment("KALMORA_KILL_POINTS", 24);
  const auto [content, erased] = LargeFile(4'000'000, 2);
  ScratchDir dir;
  const std::string file = dir / "t.ini";
  const std::string link = dir / "link";
  const auto erase_in_child = [&](useconds_t kill_after) -> bool {
    const pid_t child = ::fork();
    if (child == 0) {
      ProfilePosix profile(platform::DefaultFiles());
      ::_exit(profile.EraseSection(file, "S2") ? 0 : 1);
    }
    if (kill_after > 0) {
      ::usleep(kill_after);
      ::kill(child, SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status);
  };
  const auto reset = [&] {
    ::unlink(link.c_str());
    WriteBytes(file, content);
    EXPECT_EQ(::link(file.c_str(), link.c_str()), 0);
  };
  reset();
  const auto start = std::chrono::steady_clock::now();
  erase_in_child(0);
  const auto whole =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  ASSERT_TRUE(ReadBytes(file) == erased);
  int killed = 0;
  int torn = 0;
  for (int point = 0; point < points; ++point) {
    reset();
    killed += erase_in_child(static_cast<useconds_t>(whole.count() * (point + 1) / (points + 1)));
    if (point % 2 == 0) {
      // A read first: it sees the file whole, before or after the erase.
      ProfilePosix profile(platform::DefaultFiles());
      EXPECT_EQ(reset::TIniFile(profile, file).ReadString("S5", "k1"), std::string(90, 'v'));
      const std::string now = ReadBytes(file);
      torn += now != content && now != erased;
    }
    ProfilePosix profile(platform::DefaultFiles());
    EXPECT_TRUE(profile.EraseSection(file, "S2"));
    const std::string now = ReadBytes(file);
    torn += now != erased;
    EXPECT_EQ(DirectoryEntries(dir.path()), (std::vector<std::string>{"link", "t.ini"})) << "point " << point;
  }
  std::cout << points << " kill points over " << whole.count() / 1000 << " ms, " << killed << " killed, "
            << torn << " torn after the next read or erase\n";
  EXPECT_EQ(torn, 0);
  EXPECT_GT(killed, 0);
}

std::string JournalOf(const std::string& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
  return ".kalmora-" + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino) + ".journal";
}

// An in-place erase whose disk fails from the truncation on, so that neither the cut nor the write-back
// lands: the file torn, its journal left where the erase put it. Returns the torn bytes.
std::string TearInPlace(const std::string& file, const std::string& content) {
  WriteBytes(file, content);
  EXPECT_EQ(::link(file.c_str(), (file + ".link").c_str()), 0);
  HookedFiles files;
  files.fail_from_truncate = true;
  platform::posix::EraseWriter writer(files);
  EXPECT_FALSE(writer.Erase(file, "S0"));
  return ReadBytes(file);
}

// The journal undoes what its own erase tore, and nothing else: one cut short, one another user made,
// one reached through a link, or a file written by someone since, are left alone.
TEST(EraseJournal, OnlyItsOwnJournalPutsBytesBack) {
  enum class Then { kAsLeft, kCutShort, kChangedByte, kOtherUser, kLink, kWrittenSince };
  struct Case {
    const char* label;
    Then then;
    bool restored;
    bool journal_stays;
  };
  const Case cases[] = {
      {"as left", Then::kAsLeft, true, false},
      {"cut short", Then::kCutShort, false, false},
      {"a byte of it changed", Then::kChangedByte, false, false},
      {"made by another user", Then::kOtherUser, false, true},
      {"a link to it in its place", Then::kLink, false, true},
      {"the file written since", Then::kWrittenSince, false, false},
  };
  const auto [content, erased] = LargeFile(20'000, 0);
  for (const Case& c : cases) {
    if (c.then == Then::kOtherUser && ::geteuid() != 0) continue;  // needs a file of another owner
    ScratchDir dir;
    const std::string file = dir / "t.ini";
    std::string torn = TearInPlace(file, content);
    ASSERT_TRUE(torn != content) << c.label;
    const std::string journal = dir / JournalOf(file);
    ASSERT_TRUE(Exists(journal)) << c.label;
    switch (c.then) {
      case Then::kAsLeft:
        break;
      case Then::kCutShort:
        ASSERT_EQ(::truncate(journal.c_str(), static_cast<off_t>(ReadBytes(journal).size() - 1)), 0);
        break;
      case Then::kChangedByte: {
        std::string bytes = ReadBytes(journal);
        bytes[100] ^= 1;  // among the saved old bytes, past the header
        WriteBytes(journal, bytes);
        break;
      }
      case Then::kOtherUser:
        ASSERT_EQ(::chown(journal.c_str(), testing::kNobody, testing::kNobodyGroup), 0);
        break;
      case Then::kLink:
        ASSERT_EQ(::rename(journal.c_str(), (dir / "saved").c_str()), 0);
        ASSERT_EQ(::symlink((dir / "saved").c_str(), journal.c_str()), 0);
        break;
      case Then::kWrittenSince:
        torn.back() = 'X';
        WriteBytes(file, torn);
        break;
    }
    platform::posix::RecoverInterruptedErase(platform::DefaultFiles(), file);
    EXPECT_TRUE(ReadBytes(file) == (c.restored ? content : torn)) << c.label;
    EXPECT_EQ(Exists(journal), c.journal_stays) << c.label;
  }
}

// A program that only looks (kalmora-plan) reads a torn file as it stands and leaves its journal for the
// next run to put right; a run's read then does.
TEST(EraseJournal, LookingReadsLeaveTheJournal) {
  const auto [content, erased] = LargeFile(20'000, 0);
  ScratchDir dir;
  const std::string file = dir / "t.ini";
  const std::string torn = TearInPlace(file, content);
  const std::string journal = dir / JournalOf(file);
  ASSERT_TRUE(Exists(journal));
  const std::string journal_bytes = ReadBytes(journal);
  platform::LookingFiles looking(platform::DefaultFiles());
  ProfilePosix look(looking);
  reset::TIniFile(look, file).ReadString("S1", "k1");
  EXPECT_TRUE(ReadBytes(file) == torn);
  EXPECT_TRUE(ReadBytes(journal) == journal_bytes);
  ProfilePosix run(platform::DefaultFiles());
  reset::TIniFile(run, file).ReadString("S1", "k1");
  EXPECT_TRUE(ReadBytes(file) == content);
  EXPECT_FALSE(Exists(journal));
}

// A user who may write the file but not its folder keeps the journal in their own state folder
// ($XDG_STATE_HOME/kalmora, made 0700), where their next read finds it; a state folder of another
// user's is not used.
TEST(EraseJournal, UnwritableFolderKeepsItInTheStateFolder) {
  const bool root = ::geteuid() == 0;
  for (const bool theirs : {true, false}) {
    if (!theirs && !root) continue;  // needs a folder of another owner
    ScratchDir dir;
    const std::string folder = dir / "folder";
    const std::string state = dir / "state";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(state.c_str(), 0755), 0);
    if (!theirs) {
      ASSERT_EQ(::mkdir((state + "/kalmora").c_str(), 0777), 0);
      ASSERT_EQ(::chmod((state + "/kalmora").c_str(), 0777), 0);
    }
    const std::string file = folder + "/t.ini";
    const auto [content, erased] = LargeFile(20'000, 0);
    if (root) {
      ASSERT_EQ(::chown(state.c_str(), testing::kNobody, testing::kNobodyGroup), 0);
    }
    // Run as the user (nobody, under root): each step's result is the child's exit status.
    const auto as_user = [&](const std::function<bool()>& step) {
      return testing::InChild(
          [&] {
            ::setenv("XDG_STATE_HOME", state.c_str(), 1);
            return step();
          },
          root);
    };
    WriteBytes(file, content);
    ASSERT_EQ(::link(file.c_str(), (file + ".link").c_str()), 0);
    if (root) {
      ASSERT_EQ(::chown(file.c_str(), testing::kNobody, testing::kNobodyGroup), 0);
    } else {
      ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    }
    const std::string journal = state + "/kalmora/" + JournalOf(file);
    EXPECT_TRUE(as_user([&] {
      HookedFiles files;
      files.fail_from_truncate = true;
      platform::posix::EraseWriter writer(files);
      return !writer.Erase(file, "S0");
    }));
    const std::string torn = ReadBytes(file);
    EXPECT_TRUE(torn != content);
    EXPECT_EQ(Exists(journal), theirs);
    EXPECT_EQ(DirectoryEntries(folder), (std::vector<std::string>{"t.ini", "t.ini.link"}));
    if (theirs) {
      struct stat st {};
      ASSERT_EQ(::stat((state + "/kalmora").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    } else {
      EXPECT_TRUE(DirectoryEntries(state + "/kalmora").empty());
    }
    // Torn, the file lacks the section its journal would put back.
    EXPECT_EQ(as_user([&] {
                ProfilePosix profile(platform::DefaultFiles());
                return reset::TIniFile(profile, file).ReadString("S0", "k0") == std::string(90, 'v');
              }),
              theirs);
    EXPECT_TRUE(ReadBytes(file) == (theirs ? content : torn)) << "theirs " << theirs;
    EXPECT_FALSE(Exists(journal));
    ::chmod(folder.c_str(), 0755);
  }
}

// Two processes erase different sections of one file at the same time, on either temporary-file route;
// neither undoes the other, and neither is refused or reports a failure for the other's rename. The
// second starts a little later each round, so that it also meets the first just after its rename.
TEST(EraseConcurrency, TwoErasesOfOneFileBothLast) {
  ScratchDir dir;
  const std::string file = dir / "t.ini";
  const std::string value(2000, 'v');
  const std::string content = Sections(200, value);
  std::string expected = "; head\n";
  for (int i = 0; i < 200; ++i) {
    if (i != 7 && i != 150) expected += "[S" + std::to_string(i) + "]\nk=" + value + "\n";
  }
  for (const bool named : {false, true}) {
    for (int round = 0; round < 25; ++round) {
      const std::string label =
          std::string(named ? "named" : "anonymous") + " temporary, round " + std::to_string(round);
      WriteBytes(file, content);
      std::vector<pid_t> children;
      for (const char* section : {"S7", "S150"}) {
        const bool later = children.size() == 1;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
          if (later) ::usleep(static_cast<useconds_t>(round % 13) * 1000);
          HookedFiles files(named);
          ProfilePosix profile(files);
          ::_exit(profile.EraseSection(file, section) ? 0 : 1);
        }
        children.push_back(child);
      }
      for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << label;
      }
      ASSERT_TRUE(ReadBytes(file) == expected) << label << ": an erase was lost";
      ASSERT_EQ(DirectoryEntries(dir.path()), std::vector<std::string>{"t.ini"}) << label;
    }
  }
}

// Another program appends to the file while the erase runs: the erase starts again from the file as it
// now is, on either route, and the appended section stays. Written through a descriptor opened before the
// rename and written after it, the line reaches the replaced file, and is carried over from there.
TEST(EraseConcurrency, AnotherWriterMeanwhileIsNotUndone) {
  enum class When {
    kRead,
    kFlush,
    kAcrossTheRename,
    kAcrossTheRenameTimeSetBack,
    kRewrittenAcrossTheRename,
    kLastByteRewrittenAcrossTheRename,
    kAcrossTheRenameThenBeforeTheNextRename,
    kBeforeTheCut,
  };
  struct Case {
    const char* label;
    bool in_place;
    When when;
  };
  const Case cases[] = {
      {"replaced, written during the read", false, When::kRead},
      {"replaced, written before the rename", false, When::kFlush},
      {"replaced, opened before the rename and written after it", false, When::kAcrossTheRename},
      {"replaced, across the rename, its modification time set back as by a coarse clock", false,
       When::kAcrossTheRenameTimeSetBack},
      {"replaced, rewritten at the same size across the rename", false, When::kRewrittenAcrossTheRename},
      {"replaced, its last line end rewritten across the rename", false,
       When::kLastByteRewrittenAcrossTheRename},
      {"replaced, across the rename and again before the next round's rename", false,
       When::kAcrossTheRenameThenBeforeTheNextRename},
      {"in place, written during the read", true, When::kRead},
      {"in place, written after the last look at its stamp", true, When::kFlush},
      {"in place, appended by another program between the last look at its size and the cut", true,
       When::kBeforeTheCut},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string file = dir / "t.ini";
    WriteBytes(file, "[A]\na=1\n[B]\nb=2\n");
    if (c.in_place) {
      ASSERT_EQ(::link(file.c_str(), (dir / "other-name").c_str()), 0);
    }
    const auto open_appending = [&] { return ::open(file.c_str(), O_WRONLY | O_APPEND); };
    const auto append_to = [](int fd) {
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "[New]\nn=1\n", 10), 10);
      ::close(fd);
    };
    const auto append = [&] { append_to(open_appending()); };
    HookedFiles files(false);
    testing::FaultyFolderCalls calls;
    pid_t appender = -1;
    switch (c.when) {
      case When::kRead:
        files.before_read = append;
        break;
      case When::kBeforeTheCut:
        // Another process: this one's own open would wait for the erase it is part of.
        files.before_truncate = [&] {
          appender = ::fork();
          if (appender == 0) {
            const int fd = open_appending();
            ::_exit(fd >= 0 && ::write(fd, "[New]\nn=1\n", 10) == 10 ? 0 : 1);
          }
          ::usleep(100'000);
        };
        break;
      case When::kFlush:
        files.before_flush = append;
        break;
      case When::kAcrossTheRename:
        calls.around_rename = [&, once = true](const std::function<bool()>& rename) mutable {
          if (!std::exchange(once, false)) return rename();
          const int fd = open_appending();
          const bool renamed = rename();
          append_to(fd);
          return renamed;
        };
        break;
      case When::kAcrossTheRenameTimeSetBack:
      case When::kRewrittenAcrossTheRename:
      case When::kLastByteRewrittenAcrossTheRename:
      case When::kAcrossTheRenameThenBeforeTheNextRename:
        calls.around_rename = [&, once = true](const std::function<bool()>& rename) mutable {
          if (!std::exchange(once, false)) return rename();
          const int fd = ::open(file.c_str(), O_WRONLY);
          struct stat st {};
          EXPECT_EQ(::fstat(fd, &st), 0);
          const bool renamed = rename();
          if (c.when == When::kRewrittenAcrossTheRename) {
            EXPECT_EQ(::pwrite(fd, "3", 1, 14), 1);  // b=2 becomes b=3
          } else if (c.when == When::kLastByteRewrittenAcrossTheRename) {
            EXPECT_EQ(::pwrite(fd, "\r\n", 2, 15), 2);
          } else {
            EXPECT_EQ(::pwrite(fd, "[New]\nn=1\n", 10, st.st_size), 10);
          }
          if (c.when == When::kAcrossTheRenameTimeSetBack) {
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            EXPECT_EQ(::futimens(fd, times), 0);
          }
          if (c.when == When::kAcrossTheRenameThenBeforeTheNextRename) {
            files.before_flush = [&] {
              const int next = open_appending();
              ASSERT_GE(next, 0);
              ASSERT_EQ(::write(next, "[Two]\nt=2\n", 10), 10);
              ::close(next);
            };
          }
          ::close(fd);
          return renamed;
        };
        break;
    }
    platform::posix::EraseWriter writer(files, calls);
    EXPECT_TRUE(writer.Erase(file, "A")) << c.label;
    if (appender > 0) {
      int status = 0;
      ASSERT_EQ(::waitpid(appender, &status, 0), appender);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.label;
    }
    const char* expected = "[B]\nb=2\n[New]\nn=1\n";
    if (c.when == When::kRewrittenAcrossTheRename) expected = "[B]\nb=3\n";
    if (c.when == When::kLastByteRewrittenAcrossTheRename) expected = "[B]\nb=2\r\n";
    if (c.when == When::kAcrossTheRenameThenBeforeTheNextRename)
      expected = "[B]\nb=2\n[Two]\nt=2\n[New]\nn=1\n";
    EXPECT_EQ(ReadBytes(file), expected) << c.label;
    EXPECT_EQ(DirectoryEntries(dir.path()).size(), c.in_place ? 2u : 1u) << c.label;
  }
}

// The writer's line number n.
std::string WriterLine(int n) {
  std::string line = "w";
  line += std::to_string(n);
  line += "=1\n";
  return line;
}

// A writer that opens the file for appending, writes a line and closes it every 5 ms, while one section
// of a 2.4 MB file is erased: no line is lost, on either route. KALMORA_APPEND_RUNS sets the runs (the
// README's figure is of 1,000).
TEST(EraseConcurrency, AppendingWriterLosesNoLine) {
  const int runs = RunsFromEnvironment("KALMORA_APPEND_RUNS", 20);
  constexpr int kLines = 6;
  const auto [content, erased] = LargeFile(2'400'000, 1200);
  for (const bool in_place : {false, true}) {
    ScratchDir dir;
    const std::string file = dir / "t.ini";
    int lost = 0;
    int refused = 0;
    for (int run = 0; run < runs; ++run) {
      ::unlink((dir / "link").c_str());
      WriteBytes(file, content);
      if (in_place) {
        ASSERT_EQ(::link(file.c_str(), (dir / "link").c_str()), 0);
      }
      const pid_t writer = ::fork();
      ASSERT_GE(writer, 0);
      if (writer == 0) {
        for (int line = 0; line < kLines; ++line) {
          const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
          const std::string text = WriterLine(line);
          if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            ::_exit(1);
          ::close(fd);
          ::usleep(5000);
        }
        ::_exit(0);
      }
      ::usleep(static_cast<useconds_t>(run % 10) * 1000);
      ProfilePosix profile(platform::DefaultFiles());
      const bool ok = profile.EraseSection(file, "S1200");
      int status = 0;
      ASSERT_EQ(::waitpid(writer, &status, 0), writer);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      const std::string now = ReadBytes(file);
      refused += !ok;
      if (ok) {
        ASSERT_EQ(now.find("[S1200]"), std::string::npos) << "run " << run;
      }
      for (int line = 0; line < kLines; ++line) {
        lost += now.find("\n" + WriterLine(line)) == std::string::npos;
      }
    }
    std::cout << (in_place ? "in place" : "replaced") << ": " << lost << " lines lost of " << runs * kLines
              << " in " << runs << " runs; " << refused << " erases refused\n";
    EXPECT_EQ(lost, 0) << (in_place ? "in place" : "replaced");
  }
}

// A killed erase leaves the file as it was, and nothing beside it for good: an anonymous temporary
// vanishes with the process, a named one goes at the next erase there.
TEST(EraseLeftovers, KilledEraseLeavesNothing) {
  for (const bool named : {false, true}) {
    ScratchDir dir;
    const std::string file = dir / "t.ini";
    const std::string content = Sections(100, "1");
    WriteBytes(file, content);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      HookedFiles files(named);
      files.before_flush = [] { ::raise(SIGKILL); };
      ProfilePosix profile(files);
      profile.EraseSection(file, "S3");
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(ReadBytes(file), content);
    const int anonymous = ::open(dir.path().c_str(), O_TMPFILE | O_RDWR, 0600);
    if (anonymous >= 0) ::close(anonymous);
    if (named || anonymous < 0) {
      EXPECT_EQ(DirectoryEntries(dir.path()).size(), 2u) << "named " << named;
      HookedFiles files(named);
      ProfilePosix profile(files);
      EXPECT_TRUE(profile.EraseSection(file, "S4"));
    }
    EXPECT_EQ(DirectoryEntries(dir.path()), std::vector<std::string>{"t.ini"}) << "named " << named;
  }
}

// Where the erase must name its temporary file, it first removes those this host's processes left and
// are gone; another host's, on a shared folder, may be a live erase's.
TEST(EraseLeftovers, StaleTemporaryFilesOfDeadProcessesGo) {
  ScratchDir dir;
  const pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  char host_buffer[256] = {};
  ASSERT_EQ(::gethostname(host_buffer, sizeof host_buffer - 1), 0);
  const std::string host = host_buffer;
  const std::string pid = std::to_string(dead);
  const std::string stale = ".kalmora-" + host + "-" + pid + "-3.tmp";
  const std::vector<std::string> kept = {".kalmora-" + host + "-1-3.tmp",
                                         ".kalmora-" + host + "-" + pid + "-x.tmp",
                                         ".kalmora-" + host + "-" + pid + "-3.tmp.bak",
                                         ".kalmora-other-" + host + "-" + pid + "-3.tmp",
                                         ".kalmora-" + pid + "-3.tmp",
                                         "t.ini"};
  WriteBytes(dir / stale, "left by a killed erase");
  for (const std::string& name : kept) WriteBytes(dir / name, "[A]\na=1\n");
  HookedFiles files;
  ProfilePosix profile(files);
  EXPECT_TRUE(profile.EraseSection(dir / "t.ini", "A"));
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(DirectoryEntries(dir.path()), expected);
  EXPECT_EQ(ReadBytes(dir / "t.ini"), "");
}

// An access ACL granting one more user read access, in the kernel's xattr form.
std::string ReadAccessFor(std::uint32_t user) {
  std::string acl;
  const auto put = [&acl](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) acl += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  put(2, 4);  // version
  const std::uint32_t kAnyone = 0xffffffff;
  const std::uint32_t entries[][3] = {
      {0x01, 6, kAnyone}, {0x02, 4, user}, {0x04, 4, kAnyone}, {0x10, 4, kAnyone}, {0x20, 0, kAnyone}};
  for (const auto& entry : entries) {
    put(entry[0], 2);
    put(entry[1], 2);
    put(entry[2], 4);
  }
  return acl;
}

std::string Attribute(const std::string& path, const char* name) {
  char value[256];
  const ssize_t size = ::getxattr(path.c_str(), name, value, sizeof value);
  return size < 0 ? std::string("(none)") : std::string(value, static_cast<std::size_t>(size));
}

// Extended attributes and the ACL survive the replacement, on both temporary-file routes.
TEST(EraseAttributes, ExtendedAttributesAndAclsAreKept) {
  const std::string acl = ReadAccessFor(testing::kNobody);
  for (const bool named : {false, true}) {
    ScratchDir dir;
    const std::string file = dir / "t.ini";
    WriteBytes(file, "[A]\na=1\n[B]\nb=2\n");
    if (::setxattr(file.c_str(), "user.kalmora", "kept", 4, 0) != 0 ||
        ::setxattr(file.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
      GTEST_SKIP() << "no extended attributes or ACLs here: " << std::strerror(errno);
    }
    const std::string acl_before = Attribute(file, "system.posix_acl_access");
    HookedFiles files(named);
    ProfilePosix profile(files);
    EXPECT_TRUE(profile.EraseSection(file, "A"));
    EXPECT_EQ(ReadBytes(file), "[B]\nb=2\n");
    EXPECT_EQ(Attribute(file, "user.kalmora"), "kept") << "named " << named;
    EXPECT_EQ(Attribute(file, "system.posix_acl_access"), acl_before) << "named " << named;
  }
}

// An erase in a folder whose path is longer than PATH_MAX, by a relative name and through a link.
TEST(EraseLongPath, FolderDeeperThanPathMax) {
  ScratchDir dir;
  const int home = ::open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(home, 0);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  const std::string component(200, 'd');
  int depth = 0;
  for (std::size_t length = dir.path().string().size(); length <= PATH_MAX + 200;
       length += component.size() + 1) {
    ASSERT_EQ(::mkdir(component.c_str(), 0700), 0);
    ASSERT_EQ(::chdir(component.c_str()), 0);
    ++depth;
  }
  WriteBytes("a.ini", "[A]\na=1\n[B]\nb=2\n[C]\nc=3\n");
  ASSERT_EQ(::symlink("a.ini", "link.ini"), 0);
  {
    ProfilePosix profile(platform::DefaultFiles());
    EXPECT_TRUE(profile.EraseSection("a.ini", "A"));
    EXPECT_TRUE(profile.EraseSection("link.ini", "C"));
    EXPECT_EQ(reset::TIniFile(profile, "a.ini").ReadString("B", "b"), "2");
  }
  EXPECT_EQ(ReadBytes("a.ini"), "[B]\nb=2\n");
  struct stat st {};
  EXPECT_TRUE(::lstat("link.ini", &st) == 0 && S_ISLNK(st.st_mode));
  // Taken down by relative names, which the path-based removal of the scratch folder could not do.
  ::unlink("a.ini");
  ::unlink("link.ini");
  for (; depth > 0; --depth) {
    ASSERT_EQ(::chdir(".."), 0);
    ASSERT_EQ(::rmdir(component.c_str()), 0);
  }
  ASSERT_EQ(::fchdir(home), 0);
  ::close(home);
}

// The cache sees the run's own copy over the script even when it keeps the size and lands within one
// tick of the clock, so that the stamp alone cannot tell (kernels with fine-grained stamps for files
// that were looked at make that tick rare); copies and deletions of other files leave the script's
// entry standing.
TEST(ProfileCache, OwnWritesAreSeenOthersKeepTheEntry) {
  ScratchDir dir;
  const std::string script = dir / "Kalmora.ini";
  const std::string other = dir / "other.txt";
  for (int attempt = 0; attempt < 50; ++attempt) {
    const std::string old_value = attempt % 2 ? "1" : "2";
    const std::string new_value = attempt % 2 ? "2" : "1";
    WriteBytes(script, "[S]\nv=" + old_value + "\n");
    WriteBytes(dir / "new.ini", "[S]\nv=" + new_value + "\n");
    ProfilePosix profile(platform::DefaultFiles());
    ASSERT_EQ(reset::TIniFile(profile, script).ReadString("S", "v"), old_value);
    reset::CopyOneFile(platform::DefaultFiles(), dir / "new.ini", script);
    ASSERT_EQ(reset::TIniFile(profile, script).ReadString("S", "v"), new_value) << "attempt " << attempt;
  }

  WriteBytes(script, "[S]\nv=1\n");
  WriteBytes(other, "x");
  testing::RecordingFiles files(platform::DefaultFiles());
  ProfilePosix profile(files);
  ASSERT_EQ(reset::TIniFile(profile, script).ReadString("S", "v"), "1");
  reset::CopyOneFile(files, script, dir / "copy.txt");
  reset::CopyOneFile(files, other, dir / "copy.txt");
  reset::DeleteOneFile(files, other);
  ASSERT_EQ(reset::TIniFile(profile, script).ReadString("S", "v"), "1");
  int script_opens = 0;
  for (const auto& call : files.CallsOf(testing::FileCall::Kind::kOpenFile))
    script_opens += call.path == script;
  EXPECT_EQ(script_opens, 2) << "the script is read once, and opened once more as a copy source";
}

}  // namespace
}  // namespace kalmora
