#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ini/IniText.h"
#include "platform/files.h"
#include "platform/posix/FilesPosix.h"
#include "platform/posix/ProfilePosix.h"
#include "tests/fakes/FaultyFiles.h"
#include "tests/support/nobody.h"
#include "tests/support/scratch.h"

namespace kalmora {
namespace {

namespace fs = std::filesystem;
using platform::posix::ProfilePosix;
using testing::AsNobody;
using testing::DirectoryEntries;
using testing::FaultyFiles;
using testing::FileMethod;
using testing::ReadBytes;
using testing::ScratchDir;
using testing::WriteBytes;

std::string Value(platform::Profile& profile, const std::string& file, const std::string& section,
                  const std::string& key) {
  char buffer[2048];
  const std::uint32_t copied = profile.ReadValue(file, section, key, buffer, sizeof buffer);
  return std::string(buffer, copied);
}

// Counts the opens for reading, one per time the profile engine reads a file.
class CountingFiles final : public platform::FilesWrapper {
 public:
  using FilesWrapper::FilesWrapper;
  platform::FileHandle OpenFile(const std::string& path, platform::Access access, std::uint32_t share_mode,
                                platform::Disposition disposition) override {
    if (access == platform::Access::kRead) ++reads;
    return target().OpenFile(path, access, share_mode, disposition);
  }
  int reads = 0;
};

using Check = ProfilePosix::ChangeCheck;

// A script in dir/p/a/t.ini, read by that path or through the link dir/l.ini; dir/h.ini is a hard
// link to it and dir/s.ini a symbolic one.
struct ChangeScene {
  fs::path dir;
  std::string file() const { return (dir / "p/a/t.ini").string(); }
};

struct ChangeCase {
  const char* label;
  bool through_link;
  std::function<void(const ChangeScene&)> change;
  std::string expected;  // value of [S] a afterwards
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.label; }

// Rewrites a file in place, through whatever name reaches it, without replacing it.
void WriteInPlace(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

class ProfileCacheTest : public ::testing::TestWithParam<std::tuple<ChangeCase, Check>> {};

// A script that a run changes or removes must read as it now is at the very next read, however little
// the change shows, whether a watch or the stamp sees it.
TEST_P(ProfileCacheTest, ReadsTheFileAsItNowIs) {
  const auto& [c, check] = GetParam();
  ScratchDir dir;
  const ChangeScene scene{dir.path()};
  fs::create_directories(dir.path() / "p/a");
  WriteBytes(scene.file(), "[S]\na=1\n");
  fs::create_hard_link(scene.file(), dir.path() / "h.ini");
  fs::create_symlink(scene.file(), dir.path() / "s.ini");
  fs::create_symlink("p/a/t.ini", dir.path() / "l.ini");
  const std::string read = c.through_link ? dir / "l.ini" : scene.file();
  ProfilePosix profile(platform::DefaultFiles(), check);
  ASSERT_EQ(Value(profile, read, "S", "a"), "1");
  ASSERT_EQ(Value(profile, read, "S", "a"), "1");
  c.change(scene);
  EXPECT_EQ(Value(profile, read, "S", "a"), c.expected);
  char names[64];
  EXPECT_EQ(profile.ReadKeyNames(read, "S", names, sizeof names), c.expected.empty() ? 0u : 2u);
}

const ChangeCase kChanges[] = {
    {"same_size_same_stamp", false,
     [](const ChangeScene& s) {
       // Rewritten in place and its mtime put back: only the change time shows it to a stamp.
       struct stat st {};
       ::stat(s.file().c_str(), &st);
       WriteInPlace(s.file(), "[S]\na=2\n");
       struct timespec times[2] = {st.st_atim, st.st_mtim};
       ::utimensat(AT_FDCWD, s.file().c_str(), times, 0);
     },
     "2"},
    {"same_size_at_once", false, [](const ChangeScene& s) { WriteInPlace(s.file(), "[S]\na=3\n"); }, "3"},
    {"deleted", false, [](const ChangeScene& s) { fs::remove(s.file()); }, ""},
    {"emptied", false, [](const ChangeScene& s) { WriteInPlace(s.file(), ""); }, ""},
    {"replaced_by_rename", false,
     [](const ChangeScene& s) {
       WriteBytes((s.dir / "new").string(), "[S]\na=4\n");
       fs::rename(s.dir / "new", s.file());
     },
     "4"},
    {"recreated", false,
     [](const ChangeScene& s) {
       fs::remove(s.file());
       WriteBytes(s.file(), "[S]\na=5\n");
     },
     "5"},
    {"replaced_by_directory", false,
     [](const ChangeScene& s) {
       fs::remove(s.file());
       fs::create_directory(s.file());
     },
     ""},
    {"written_through_hard_link", false,
     [](const ChangeScene& s) { WriteInPlace((s.dir / "h.ini").string(), "[S]\na=6\n"); }, "6"},
    {"written_through_symbolic_link", false,
     [](const ChangeScene& s) { WriteInPlace((s.dir / "s.ini").string(), "[S]\na=7\n"); }, "7"},
    {"folder_replaced", false,
     [](const ChangeScene& s) {
       fs::rename(s.dir / "p/a", s.dir / "p/old");
       fs::create_directory(s.dir / "p/a");
       WriteBytes(s.file(), "[S]\na=8\n");
     },
     "8"},
    {"folder_above_replaced", false,
     [](const ChangeScene& s) {
       fs::rename(s.dir / "p", s.dir / "old");
       fs::create_directories(s.dir / "p/a");
       WriteBytes(s.file(), "[S]\na=9\n");
     },
     "9"},
    {"link_target_written", true, [](const ChangeScene& s) { WriteInPlace(s.file(), "[S]\na=3\n"); }, "3"},
    {"link_pointed_elsewhere", true,
     [](const ChangeScene& s) {
       WriteBytes((s.dir / "u.ini").string(), "[S]\na=4\n");
       fs::create_symlink("u.ini", s.dir / "l2.ini");
       fs::rename(s.dir / "l2.ini", s.dir / "l.ini");
     },
     "4"},
    {"link_removed", true, [](const ChangeScene& s) { fs::remove(s.dir / "l.ini"); }, ""},
};
INSTANTIATE_TEST_SUITE_P(Changes, ProfileCacheTest,
                         ::testing::Combine(::testing::ValuesIn(kChanges),
                                            ::testing::Values(Check::kWatch, Check::kStamp)),
                         [](const auto& p) {
                           return std::string(std::get<0>(p.param).label) +
                                  (std::get<1>(p.param) == Check::kWatch ? "_watch" : "_stamp");
                         });

// A grain of a day: no time stamp tells two writes of one day apart.
constexpr std::int64_t kDayGrain = std::int64_t{86'400} * 1'000'000'000;

// Runs body for each way of checking, each time with a fresh script t.ini holding a=1.
void ForEachCheck(const std::function<void(Check, const std::string& file, const ScratchDir& dir)>& body) {
  for (const Check check : {Check::kWatch, Check::kStamp}) {
    SCOPED_TRACE(check == Check::kWatch ? "watch" : "stamp");
    ScratchDir dir;
    const std::string file = dir / "t.ini";
    WriteBytes(file, "[S]\na=1\n");
    body(check, file, dir);
  }
}

// Files read in turn each read as themselves, however often the engine switches between them.
TEST(ProfileCache, FilesReadInTurnKeepApart) {
  ScratchDir dir;
  const std::string one = dir / "one.ini";
  const std::string two = dir / "two.ini";
  WriteBytes(one, "[S]\na=1\n");
  WriteBytes(two, "[S]\na=2\n");
  ProfilePosix profile(platform::DefaultFiles());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Value(profile, one, "S", "a"), "1");
    EXPECT_EQ(Value(profile, one, "S", "a"), "1");
    EXPECT_EQ(Value(profile, two, "S", "a"), "2");
  }
  WriteInPlace(one, "[S]\na=3\n");
  EXPECT_EQ(Value(profile, one, "S", "a"), "3");
  EXPECT_EQ(Value(profile, one, "S", "a"), "3");
  EXPECT_EQ(Value(profile, two, "S", "a"), "2");
}

// An unchanged file is read once, however busy its folder; a change costs one read more.
TEST(ProfileCache, UnchangedFileIsNotReadAgain) {
  ForEachCheck([](Check check, const std::string& file, const ScratchDir& dir) {
    CountingFiles files(platform::DefaultFiles());
    ProfilePosix profile(files, check);
    for (int i = 0; i < 20; ++i) {
      // Other names in the folder come and go; the file itself is read and opened by others.
      WriteBytes(dir / ("other" + std::to_string(i)), "x");
      fs::rename(dir / ("other" + std::to_string(i)), dir / "moved");
      ReadBytes(file);
      ASSERT_EQ(Value(profile, file, "S", "a"), "1");
    }
    EXPECT_EQ(files.reads, 1);
    WriteInPlace(file, "[S]\na=2\n");
    EXPECT_EQ(Value(profile, file, "S", "a"), "2");
    EXPECT_EQ(Value(profile, file, "S", "a"), "2");
    EXPECT_EQ(files.reads, 2);
  });
}

// Changes the file in place once the engine's first read of it has taken all its bytes: by a plain
// write, or through the file functions, whose write the write log notes.
class ChangingFiles final : public platform::FilesWrapper {
 public:
  ChangingFiles(Files& target, std::string path, bool logged)
      : FilesWrapper(target), path_(std::move(path)), logged_(logged) {}
  std::int64_t Read(platform::FileHandle file, void* buffer, std::uint32_t size) override {
    const std::int64_t got = target().Read(file, buffer, size);
    // At the end of the file: every byte the engine holds is the old file's.
    if (!changed_ && got == 0) {
      changed_ = true;
      if (!logged_) {
        WriteInPlace(path_, "[S]\na=2\n");
      } else {
        const platform::FileHandle out =
            target().OpenFile(path_, platform::Access::kWrite, platform::kShareRead | platform::kShareWrite,
                              platform::Disposition::kOpenExisting);
        EXPECT_EQ(target().Write(out, "[S]\na=2\n", 8), 8);
        target().Close(out);
      }
    }
    return got;
  }

 private:
  std::string path_;
  bool logged_;
  bool changed_ = false;
};

// A change while the file is being read falls after the watch was set and the write log's sequence was
// taken, so the next read sees it.
TEST(ProfileCache, ChangeDuringTheReadIsSeenNext) {
  struct Case {
    const char* label;
    Check check;
    std::int64_t grain;
    bool logged;
  };
  const Case cases[] = {
      {"watch", Check::kWatch, 1, false},
      {"stamp", Check::kStamp, 1, false},
      {"stamp too coarse, own write", Check::kStamp, kDayGrain, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    const std::string file = dir / "t.ini";
    WriteBytes(file, "[S]\na=1\n");
    ChangingFiles files(platform::DefaultFiles(), file, c.logged);
    ProfilePosix profile(files, c.check, c.grain);
    ASSERT_EQ(Value(profile, file, "S", "a"), "1");
    EXPECT_EQ(Value(profile, file, "S", "a"), "2");
  }
}

// A change of mode or times alone counts as a change on both paths, as the stamp's change time shows it.
TEST(ProfileCache, ChangeOfTimesIsReadAgain) {
  ForEachCheck([](Check check, const std::string& file, const ScratchDir&) {
    CountingFiles files(platform::DefaultFiles());
    ProfilePosix profile(files, check);
    ASSERT_EQ(Value(profile, file, "S", "a"), "1");
    const struct timespec times[2] = {{1'000'000, 0}, {1'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_EQ(Value(profile, file, "S", "a"), "1");
    EXPECT_EQ(files.reads, 2);
  });
}

// Where only the stamp is asked, a write that neither the stamp nor the write log shows goes unseen, as
// on a file system without a watch; the same write is seen where the watch is asked. (That the switch
// really leaves the watch out is what makes the stamp cases above a test of the stamp.)
TEST(ProfileCache, StampCheckAloneMissesWhatOnlyAWatchSees) {
  ForEachCheck([](Check check, const std::string& file, const ScratchDir&) {
    ProfilePosix profile(platform::DefaultFiles(), check, kDayGrain);
    ASSERT_EQ(Value(profile, file, "S", "a"), "1");
    WriteInPlace(file, "[S]\na=2\n");
    EXPECT_EQ(Value(profile, file, "S", "a"), check == Check::kWatch ? "2" : "1");
  });
}

// The inotify watches of this process, over all its inotify descriptors.
int WatchesHeld() {
  int watches = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec).string() != "anon_inode:inotify") continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(info, line);) watches += line.rfind("inotify wd:", 0) == 0;
  }
  return watches;
}

// A file replaced again and again keeps a few watches, not one set per version read (the versions
// replaced are kept under other names, so the kernel drops none of the watches itself).
TEST(ProfileCache, WatchesDoNotPileUp) {
  ScratchDir dir;
  const std::string file = dir / "t.ini";
  ProfilePosix profile(platform::DefaultFiles());
  for (int i = 0; i < 50; ++i) {
    if (i > 0) fs::rename(file, dir / ("old" + std::to_string(i)));
    WriteBytes(file, "[S]\na=" + std::to_string(i) + "\n");
    ASSERT_EQ(Value(profile, file, "S", "a"), std::to_string(i));
  }
  EXPECT_LE(WatchesHeld(), 2 + static_cast<int>(std::distance(dir.path().begin(), dir.path().end())));
  profile.EraseSection(file, "S");
  WriteBytes(file, "[S]\na=1\n");
  EXPECT_EQ(Value(profile, file, "S", "a"), "1");
}

// More events than the kernel queues: those lost may have been the file's own.
TEST(ProfileCache, LostEventsCountAsAChange) {
  ScratchDir dir;
  const std::string file = dir / "t.ini";
  WriteBytes(file, "[S]\na=1\n");
  ProfilePosix profile(platform::DefaultFiles());
  ASSERT_EQ(Value(profile, file, "S", "a"), "1");
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  int limit = 16384;
  limit_file >> limit;
  if (limit > 100'000) GTEST_SKIP() << "queue of " << limit << " events";
  const std::string other = dir / "o";
  for (int i = 0; i <= limit; ++i) {
    const int fd = ::open(other.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ::unlink(other.c_str());
  }
  // Its own event, if queued at all, is past the overflow.
  WriteInPlace(file, "[S]\na=2\n");
  EXPECT_EQ(Value(profile, file, "S", "a"), "2");
}

// The run's own write, made through the file functions, where the file system's stamps are too coarse
// to show it (same size, same inode, times within one grain): only the write log tells. With a watch
// the watch sees it too.
TEST(ProfileCache, OwnWriteIsSeenWhereTheStampHidesIt) {
  ForEachCheck([](Check check, const std::string& file, const ScratchDir&) {
    platform::Files& files = platform::DefaultFiles();
    // A grain of a day: no time stamp tells the write apart.
    ProfilePosix profile(files, check, std::int64_t{86'400} * 1'000'000'000);
    ASSERT_EQ(Value(profile, file, "S", "a"), "1");
    const platform::FileHandle handle =
        files.OpenFile(file, platform::Access::kWrite, 0, platform::Disposition::kOpenExisting);
    ASSERT_TRUE(handle.valid());
    ASSERT_EQ(files.Write(handle, "[S]\na=2\n", 8), 8);
    ASSERT_TRUE(files.Close(handle));
    EXPECT_EQ(Value(profile, file, "S", "a"), "2");
  });
}

// A forked child shares its parent's inotify queue: the events it drains are gone for the parent. Each
// side still sees the change by its next read.
TEST(ProfileCache, ChangeSeenByAForkedChildIsSeenByTheParentToo) {
  ScratchDir dir;
  const std::string file = dir / "a.ini";
  WriteBytes(file, "[S]\na=1\n");
  ProfilePosix profile(platform::DefaultFiles());
  ASSERT_EQ(Value(profile, file, "S", "a"), "1");
  const pid_t child = ::fork();
  if (child == 0) {
    WriteBytes(file, "[S]\na=2\n");
    // Read twice, so that whatever its first read queued is drained too.
    const bool seen = Value(profile, file, "S", "a") == "2" && Value(profile, file, "S", "a") == "2";
    ::_exit(seen ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Value(profile, file, "S", "a"), "2");
}

TEST(ProfileCache, FifoReadsAsNoSectionsWithoutBlocking) {
  ScratchDir dir;
  const std::string fifo = dir / "f.ini";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ProfilePosix profile(platform::DefaultFiles());
  char names[16];
  EXPECT_EQ(profile.ReadKeyNames(fifo, "S", names, sizeof names), 0u);
  EXPECT_EQ(Value(profile, fifo, "S", "a"), "");
  EXPECT_FALSE(profile.EraseSection(fifo, "S"));
}

// A file read within a moment of its last change is checked by content, as timestamps tick coarsely;
// these tests need one that has been quiet long enough to be trusted by its stamp alone.
class SettledFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    std::string content;
    for (int s = 0; s < 50; ++s) {
      content += "[Section" + std::to_string(s) + "]\r\n";
      for (int k = 0; k < 40; ++k) {
        content += "key" + std::to_string(k) + " = C:\\some\\path\\file" + std::to_string(k) + ".txt\r\n";
      }
    }
    WriteBytes(*dir_ / "t.ini", content);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string File() { return *dir_ / "t.ini"; }

  static ScratchDir* dir_;
};

ScratchDir* SettledFileTest::dir_ = nullptr;

// Runs last: it changes the file.
TEST_F(SettledFileTest, RewriteWithTheOldMtimeIsSeenByTheChangeTime) {
  ProfilePosix profile(platform::DefaultFiles());
  ASSERT_EQ(Value(profile, File(), "Section0", "key0"), "C:\\some\\path\\file0.txt");
  std::string content = ReadBytes(File());
  content.replace(content.find("file0.txt"), 9, "FILE0.TXT");
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  WriteBytes(File(), content);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, File().c_str(), times, 0), 0);
  EXPECT_EQ(Value(profile, File(), "Section0", "key0"), "C:\\some\\path\\FILE0.TXT");
}

// Hands out at most a few bytes per read, so that a UTF-16 file's pieces end inside a code unit, between
// the two units of a pair and between CR and LF.
class TrickleFiles final : public platform::FilesWrapper {
 public:
  TrickleFiles(Files& target, std::uint32_t most) : FilesWrapper(target), most_(most) {}
  std::int64_t Read(platform::FileHandle file, void* buffer, std::uint32_t size) override {
    return target().Read(file, buffer, std::min(size, most_));
  }

 private:
  std::uint32_t most_;
};

// A UTF-16 file read in pieces of any size reads as the whole-file parser reads it.
TEST(ProfileUtf16, PiecesOfAnySizeReadAsTheWhole) {
  std::u16string text = u"[S]\r\nx=\U0001F600 pair\r\nlone=\xD800 high\rcr=1\r\n\r\nlf=\x8DEF\x5F84\n";
  text += u"low=\xDC00\r\nend=\U00010437";
  for (const bool big_endian : {false, true}) {
    std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    for (const char16_t unit : text) {
      const char high = static_cast<char>(unit >> 8);
      const char low = static_cast<char>(unit & 0xFF);
      bytes += big_endian ? std::string{high, low} : std::string{low, high};
    }
    const ini::IniDocument whole = ini::ParseIni(bytes);
    ASSERT_EQ(whole.sections.size(), 1u);
    ScratchDir dir;
    const std::string file = dir / "u.ini";
    WriteBytes(file, bytes);
    for (const std::uint32_t most : {1u, 2u, 3u, 5u, 7u, 1u << 30}) {
      SCOPED_TRACE(std::to_string(most) + (big_endian ? " big-endian" : " little-endian"));
      TrickleFiles files(platform::DefaultFiles(), most);
      ProfilePosix profile(files);
      for (const ini::IniEntry& entry : whole.sections[0].entries)
        EXPECT_EQ(Value(profile, file, "S", entry.name), entry.value) << entry.name;
      char names[256];
      const std::uint32_t listed = profile.ReadKeyNames(file, "S", names, sizeof names);
      std::string expected;
      for (const ini::IniEntry& entry : whole.sections[0].entries) expected += entry.name + '\0';
      EXPECT_EQ(std::string(names, listed), expected);
    }
  }
}

// Buffers of any size: nothing beyond size is written, and the results follow the same rules as at the
// engine's sizes.
TEST(ProfileBuffers, AnySizeStaysInsideTheBuffer) {
  ScratchDir dir;
  const std::string file = dir / "t.ini";
  WriteBytes(file, "[S]\nab=hello\ncde=\"q\"\n");
  ProfilePosix profile(platform::DefaultFiles());
  const std::string full("ab\0cde\0\0", 8);
  for (std::uint32_t size = 0; size <= full.size() + 2; ++size) {
    std::vector<char> buffer(size + 4, 'X');
    const std::uint32_t returned = profile.ReadKeyNames(file, "S", buffer.data(), size);
    for (std::size_t i = size; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 'X') << "size " << size;
    if (size == 0) {
      EXPECT_EQ(returned, 0u);
    } else if (full.size() <= size - 1) {
      EXPECT_EQ(returned, full.size() - 1) << "size " << size;
      EXPECT_EQ(std::string(buffer.data(), full.size()), full);
    } else {
      EXPECT_EQ(returned, size >= 2 ? size - 2 : 0) << "size " << size;
      EXPECT_EQ(std::string(buffer.data(), returned), full.substr(0, returned));
      EXPECT_EQ(buffer[size - 1], '\0');
      if (size >= 2) {
        EXPECT_EQ(buffer[size - 2], '\0');
      }
    }
  }
  for (std::uint32_t size = 0; size <= 8; ++size) {
    std::vector<char> buffer(size + 4, 'X');
    const std::uint32_t copied = profile.ReadValue(file, "S", "ab", buffer.data(), size);
    for (std::size_t i = size; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 'X') << "size " << size;
    const std::uint32_t expected = size == 0 ? 0 : std::min<std::uint32_t>(5, size - 1);
    EXPECT_EQ(copied, expected);
    if (size > 0) {
      EXPECT_EQ(std::string(buffer.data(), copied + 1), std::string("hello").substr(0, copied) + '\0');
    }
  }
}

TEST(ProfileNames, NameWithoutDirectoryIsInTheCurrentDirectory) {
  ScratchDir dir(true);
  WriteBytes("a.ini", "[A]\na=1\n[B]\nb=2\n");
  ProfilePosix profile(platform::DefaultFiles());
  EXPECT_EQ(Value(profile, "a.ini", "B", "b"), "2");
  EXPECT_TRUE(profile.EraseSection("a.ini", "B"));
  EXPECT_EQ(ReadBytes(dir / "a.ini"), "[A]\na=1\n");
  EXPECT_EQ(DirectoryEntries(dir.path()), std::vector<std::string>{"a.ini"});
}

class ProfileEraseTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
  const std::string file_ = dir_ / "t.ini";
  const std::string content_ = "[A]\r\na=1\r\n[B]\r\nb=2\r\n[C]\r\nc=3\r\n";
  const std::string erased_ = "[A]\r\na=1\r\n[C]\r\nc=3\r\n";
  ProfilePosix profile_{platform::DefaultFiles()};
};

TEST_F(ProfileEraseTest, ReplacesTheFileKeepingModeAndOwner) {
  WriteBytes(file_, content_);
  ASSERT_EQ(::chmod(file_.c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(file_.c_str(), 1234, 5678), 0);
  }
  struct stat before {};
  ASSERT_EQ(::stat(file_.c_str(), &before), 0);
  ASSERT_TRUE(profile_.EraseSection(file_, "b"));
  struct stat after {};
  ASSERT_EQ(::stat(file_.c_str(), &after), 0);
  EXPECT_EQ(ReadBytes(file_), erased_);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file took the old one's place in one step
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(DirectoryEntries(dir_.path()), std::vector<std::string>{"t.ini"});
}

TEST_F(ProfileEraseTest, AbsentSectionLeavesTheFileAlone) {
  WriteBytes(file_, content_);
  struct stat before {};
  ASSERT_EQ(::stat(file_.c_str(), &before), 0);
  ASSERT_TRUE(profile_.EraseSection(file_, "D"));
  struct stat after {};
  ASSERT_EQ(::stat(file_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(ProfileEraseTest, SymbolicLinkIsFollowedAndKept) {
  fs::create_directory(dir_.path() / "real");
  const std::string target = dir_ / "real/target.ini";
  WriteBytes(target, content_);
  fs::create_symlink("real/target.ini", file_);
  ASSERT_TRUE(profile_.EraseSection(file_, "B"));
  EXPECT_TRUE(fs::is_symlink(file_));
  EXPECT_EQ(fs::read_symlink(file_), "real/target.ini");
  EXPECT_EQ(ReadBytes(target), erased_);
  EXPECT_EQ(DirectoryEntries(dir_.path() / "real"), std::vector<std::string>{"target.ini"});
  EXPECT_EQ(DirectoryEntries(dir_.path()), (std::vector<std::string>{"real", "t.ini"}));
}

TEST_F(ProfileEraseTest, DanglingLinkIsAMissingFile) {
  fs::create_symlink("nowhere.ini", file_);
  EXPECT_TRUE(profile_.EraseSection(file_, "B"));
  EXPECT_FALSE(testing::Exists(dir_ / "nowhere.ini"));
}

TEST_F(ProfileEraseTest, ReadOnlyFileIsRefusedEvenForRoot) {
  for (const mode_t mode : {0444, 0400, 0000, 0555}) {
    WriteBytes(file_, content_);
    ASSERT_EQ(::chmod(file_.c_str(), mode), 0);
    EXPECT_FALSE(profile_.EraseSection(file_, "B")) << std::oct << mode;
    ASSERT_EQ(::chmod(file_.c_str(), 0644), 0);
    EXPECT_EQ(ReadBytes(file_), content_);
  }
  EXPECT_EQ(DirectoryEntries(dir_.path()), std::vector<std::string>{"t.ini"});
}

TEST_F(ProfileEraseTest, PathThroughAFileIsRefused) {
  WriteBytes(file_, content_);
  EXPECT_FALSE(profile_.EraseSection(file_ + "/x.ini", "B"));
  EXPECT_EQ(ReadBytes(file_), content_);
}

TEST_F(ProfileEraseTest, RefusedOnlyWhenTheUserMayNotWriteTheFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  // Someone else's file, readable but not writable by the user.
  WriteBytes(file_, content_);
  ASSERT_EQ(::chmod(file_.c_str(), 0644), 0);
  EXPECT_TRUE(AsNobody([&] {
    ProfilePosix profile(platform::DefaultFiles());
    return !profile.EraseSection(file_, "B") && Value(profile, file_, "B", "b") == "2";
  }));
  EXPECT_EQ(ReadBytes(file_), content_);
}

// Where a replacement would change what others see, the file is rewritten in place: same inode, owner,
// group and mode, nothing left beside it.
TEST_F(ProfileEraseTest, WrittenInPlaceWhereReplacingWouldShow) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  const fs::path locked = dir_.path() / "locked";
  fs::create_directory(locked);
  ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);
  struct Case {
    const char* label;
    std::string path;
    uid_t owner;
    gid_t group;
    mode_t mode;
  };
  const Case cases[] = {
      {"own file, folder not writable", (locked / "own.ini").string(), testing::kNobody,
       testing::kNobodyGroup, 0644},
      {"someone else's file the user may write", dir_ / "shared.ini", 0, 0, 0666},
      {"own file in a group the user is not in", dir_ / "group.ini", testing::kNobody, 0, 0664},
  };
  for (const Case& c : cases) {
    WriteBytes(c.path, content_);
    ASSERT_EQ(::chown(c.path.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
    struct stat before {};
    ASSERT_EQ(::stat(c.path.c_str(), &before), 0);
    EXPECT_TRUE(AsNobody([&] {
      ProfilePosix profile(platform::DefaultFiles());
      return profile.EraseSection(c.path, "B");
    })) << c.label;
    EXPECT_EQ(ReadBytes(c.path), "[A]\r\na=1\r\n[C]\r\nc=3\r\n") << c.label;
    struct stat after {};
    ASSERT_EQ(::stat(c.path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << c.label;
    EXPECT_EQ(after.st_uid, c.owner) << c.label;
    EXPECT_EQ(after.st_gid, c.group) << c.label;
    EXPECT_EQ(after.st_mode & 07777, c.mode) << c.label;
  }
  EXPECT_EQ(DirectoryEntries(locked), std::vector<std::string>{"own.ini"});
}

// A file too large to hold in memory reads as unreadable and refuses an erase; no other error leaves
// the engine.
TEST_F(ProfileEraseTest, FileTooLargeToHoldIsUnreadable) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "ASan aborts a failed allocation instead of throwing";
#endif
  WriteBytes(file_, content_);
  if (::truncate(file_.c_str(), off_t{1} << 40) != 0) GTEST_SKIP() << "no sparse file of 1 TiB here";
  char names[64];
  EXPECT_EQ(profile_.ReadKeyNames(file_, "A", names, sizeof names), 0u);
  EXPECT_FALSE(profile_.EraseSection(file_, "B"));
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, off_t{1} << 40);
}

// The temporary file's name does not grow with the target's, which may be as long as a name can be.
TEST_F(ProfileEraseTest, LongestFileNameIsErased) {
  const std::string longest = dir_ / (std::string(251, 'n') + ".ini");
  WriteBytes(longest, content_);
  EXPECT_TRUE(profile_.EraseSection(longest, "B"));
  EXPECT_EQ(ReadBytes(longest), erased_);
  EXPECT_EQ(DirectoryEntries(dir_.path()).size(), 1u);
}

// The erase finds sections by their header lines alone, and the reads build a section only when it is
// asked for; both must agree with the full parse, whatever the bytes: the scan on every section's name
// and extent, the reader on every key list (whole and cut) and every value of the sections read.
TEST(ProfileSectionScan, AgreesWithTheParser) {
  using namespace std::string_literals;
  const std::string alphabet[] = {
      "[",   "]", " ",   "\t",        "\x1a", "\r",           "\n",   "\r\n", "a",  "B",    "=",
      "\0"s, ";", "[b]", "[ B ]\r\n", "x=[",  "\xEF\xBB\xBF", "\xFF", "\xFE", "\"", "a=1\n"};
  std::vector<std::string> inputs = {"",
                                     "[",
                                     "[]",
                                     "\xEF\xBB\xBF[a]\n",
                                     "\xEF\xBB\xBF\xEF\xBB\xBF[a]\n[b]",
                                     " \t[a]x]\r[b",
                                     "\xFF\xFE[\0a\0]\0\r\0\n\0 \0[\0b\0]\0"s,
                                     "\xFE\xFF\0[\0a\0]\0\n"s,
                                     "\xFF\xFE[\0a\0]\0\n\0k\0=\0\xFC\0\r\0;\0c\0=\0\x01\xD8\n\0"s};
  std::mt19937 random(7);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    const int pieces = static_cast<int>(random() % 40);
    for (int p = 0; p < pieces; ++p) text += alphabet[random() % std::size(alphabet)];
    inputs.push_back(std::move(text));
  }
  for (const std::string& input : inputs) {
    const ini::IniDocument document = ini::ParseIni(input);
    std::string storage;
    const auto spans = ini::FindSections(input, storage);
    ASSERT_EQ(spans.size(), document.sections.size()) << ::testing::PrintToString(input);
    for (std::size_t i = 0; i < spans.size(); ++i) {
      EXPECT_EQ(spans[i].name, document.sections[i].name) << ::testing::PrintToString(input);
      EXPECT_EQ(spans[i].begin, document.sections[i].begin) << ::testing::PrintToString(input);
      EXPECT_EQ(spans[i].end, document.sections[i].end) << ::testing::PrintToString(input);
    }

    ini::IniReader reader(input);
    std::vector<std::string> asked = {"none"};
    for (const ini::IniSection& section : document.sections) asked.push_back(section.name);
    for (const std::string& name : asked) {
      const auto first = std::find_if(document.sections.begin(), document.sections.end(),
                                      [&](const ini::IniSection& s) { return ini::SameName(s.name, name); });
      std::string list;
      std::vector<std::string> keys = {"none"};
      if (first != document.sections.end()) {
        for (const ini::IniEntry& entry : first->entries) {
          keys.push_back(entry.name);
          if (entry.listed) list += entry.name + '\0';
        }
      }
      const auto where = ::testing::PrintToString(input) + " section |" + name + "|";
      for (const std::size_t room : {list.size() + 3, list.size(), list.size() / 2}) {
        std::string out(room, 'X');
        std::size_t written = 0;
        const bool whole = reader.KeyList(name, out.data(), room, written);
        EXPECT_EQ(whole, list.size() <= room) << where;
        EXPECT_EQ(out.substr(0, written), list.substr(0, std::min(list.size(), room))) << where;
      }
      for (const std::string& key : keys) {
        std::optional<std::string> expected;
        if (first != document.sections.end()) {
          for (const ini::IniEntry& entry : first->entries) {
            if (!ini::SameName(entry.name, key)) continue;
            expected = entry.value;
            break;
          }
        }
        const auto value = reader.Value(name, key);
        EXPECT_EQ(value.has_value(), expected.has_value()) << where << " key |" << key << "|";
        if (value && expected) {
          EXPECT_EQ(*value, *expected) << where << " key |" << key << "|";
        }
      }
    }
  }
}

// An index is held to a fraction of the text it covers; names past it are found by scanning, with the
// same first-occurrence and case rules.
TEST(ProfileSectionScan, NamesPastTheIndexAreFound) {
  constexpr int kCount = 200000;  // far more names than a quarter of their bytes can index
  std::string text;
  for (int i = 0; i < kCount; ++i) text += "[S" + std::to_string(i) + "]\nk=" + std::to_string(i) + "\n";
  text += "[Big]\n";
  for (int i = 0; i < kCount; ++i)
    text.append("k").append(std::to_string(i)).append("=v").append(std::to_string(i)) += '\n';
  text.append("K")
      .append(std::to_string(kCount - 1))
      .append("=late\nk0=late\n[s")
      .append(std::to_string(kCount - 1)) += "]\nk=late\n";
  ini::IniReader reader(text);
  const std::string last = std::to_string(kCount - 1);
  const struct {
    std::string section, key;
    std::optional<std::string> value;
  } cases[] = {{"S0", "k", "0"},
               {"s" + last, "K", last},
               {"S" + std::to_string(kCount / 2), "k", std::to_string(kCount / 2)},
               {"S" + std::to_string(kCount), "k", std::nullopt},
               {"big", "k0", "v0"},
               {"BIG", "k" + last, "v" + last},
               {"Big", "k" + std::to_string(kCount / 2), "v" + std::to_string(kCount / 2)},
               {"Big", "k" + std::to_string(kCount), std::nullopt}};
  for (const auto& c : cases) {
    const auto value = reader.Value(c.section, c.key);
    EXPECT_EQ(value ? std::optional<std::string>(*value) : std::nullopt, c.value)
        << c.section << " " << c.key;
  }
}

// Memory in proportion to the script: under an address-space limit of a few times its size, a script
// of 16 MB of headers and entries reads in full instead of reading as empty.
TEST(ProfileLargeScript, ReadsWithinAFewTimesItsSize) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "ASan reserves address space far beyond any limit";
#endif
  ScratchDir dir;
  const std::string file = dir / "large.ini";
  const auto lines = [](const std::string& line, std::size_t bytes) {
    std::string block;
    while (block.size() < 4096) block += line;
    std::string out;
    while (out.size() < bytes) out += block;
    return out;
  };
  std::string text = "[DeleteDat]\nfirst=C:\\x.txt\n" + lines("a=b\n", std::size_t{8} << 20) +
                     lines("[]\n", std::size_t{8} << 20) + "[CopyDat]\nsrc=dst\n";
  WriteBytes(file, text);
  const std::size_t size = text.size();
  text = std::string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::ifstream status("/proc/self/status");
    std::size_t vm_kb = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmSize:", 0) == 0) vm_kb = std::stoul(line.substr(7));
    }
    const rlimit limit{vm_kb * 1024 + size * 5 / 2 + (std::size_t{32} << 20), RLIM_INFINITY};
    if (vm_kb == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    platform::posix::FilesPosix files;
    ProfilePosix profile(files);
    char names[64];
    const bool ok = profile.ReadKeyNames(file, "CopyDat", names, sizeof names) == 4 &&
                    std::string(names, 4) == std::string("src\0", 4) &&
                    Value(profile, file, "CopyDat", "src") == "dst" &&
                    Value(profile, file, "DeleteDat", "first") == "C:\\x.txt" &&
                    Value(profile, file, "DeleteDat", "a") == "b";
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: read wrongly under the limit; 3: no limit set";
}

// Kept pieces of over a mebibyte, written straight from the file's bytes, between short ones, which are
// gathered first.
TEST(ProfileLargeErase, KeepsEveryOtherByte) {
  ScratchDir dir;
  const std::string file = dir / "large.ini";
  std::string content = "top=1\n";
  std::string erased = content;
  const std::string long_value(1000, 'v');
  for (int s = 0; s < 40; ++s) {
    const bool victim = s % 3 == 1;
    const std::size_t lines = (s % 7 == 0 || s % 7 == 3) ? 1200 : s % 5;
    // Appended piece by piece: GCC 12 at -O3 misreads "literal" + std::string as an overlapping copy.
    std::string section = victim ? "[ Gone ]\r\n" : "[Keep";
    if (!victim) section.append(std::to_string(s)).append("]\r\n");
    for (std::size_t l = 0; l < lines; ++l) {
      section.append("k").append(std::to_string(l)).append("=").append(long_value).append("\r\n");
    }
    content += section;
    if (!victim) erased += section;
  }
  WriteBytes(file, content);
  ProfilePosix profile(platform::DefaultFiles());
  ASSERT_TRUE(profile.EraseSection(file, "gone"));
  EXPECT_TRUE(ReadBytes(file) == erased);
}

struct SweepCase {
  const char* label;
  std::vector<FileMethod> methods;
  bool persistent;
  FaultyFiles::Fault fault;
};

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.label; }

// The route under the sweep: a file with one link is replaced, one with a second hard link is
// rewritten in place.
class ProfileEraseSweepTest : public ::testing::TestWithParam<std::tuple<SweepCase, bool>> {};

// Fails the n-th call for n = 1, 2, ... until no fault fires. Each time the erase reports what
// happened: the original untouched when it reports false, correctly erased when true; no temporary
// file is left, and in place, the inode and its other link stay.
TEST_P(ProfileEraseSweepTest, OriginalIsUntouchedOrErased) {
  const auto& [c, in_place] = GetParam();
  ScratchDir dir;
  const std::string file = dir / "t.ini";
  const std::string link = dir / "u.ini";
  std::string content = "; kept\n[A]\r\na=1\r\n";
  for (int i = 0; i < 2000; ++i)
    content += "[B]\nb" + std::to_string(i) + "=x\n[C" + std::to_string(i) + "]\nc=3\n";
  std::string erased = "; kept\n[A]\r\na=1\r\n";
  for (int i = 0; i < 2000; ++i) erased += "[C" + std::to_string(i) + "]\nc=3\n";
  const std::vector<std::string> entries =
      in_place ? std::vector<std::string>{"t.ini", "u.ini"} : std::vector<std::string>{"t.ini"};
  FaultyFiles files(platform::DefaultFiles());
  bool fired = true;
  for (std::uint64_t n = 1; fired; ++n) {
    ASSERT_LT(n, 1000u) << "the faults never stop";
    ::unlink(link.c_str());
    WriteBytes(file, content);
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    if (in_place) {
      ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
    }
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    ProfilePosix profile(files);
    files.Arm(n, c.methods, c.persistent, c.fault);
    const bool ok = profile.EraseSection(file, "B");
    fired = files.Fired() > 0;
    // In place, a persistent fault fails the write-back as well; the journal left puts it right.
    if (!ok && in_place && c.persistent)
      platform::posix::RecoverInterruptedErase(platform::DefaultFiles(), file);
    const std::string now = ReadBytes(file);
    if (!fired || c.fault == FaultyFiles::Fault::kShortWrite) {
      EXPECT_TRUE(ok) << "n=" << n;
    }
    EXPECT_TRUE(now == (ok ? erased : content)) << "n=" << n << (ok ? ": not erased" : ": changed");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (in_place) {
      EXPECT_EQ(st.st_ino, before.st_ino) << "n=" << n;
      EXPECT_EQ(st.st_nlink, 2u) << "n=" << n;
    }
    EXPECT_EQ(DirectoryEntries(dir.path()), entries) << "n=" << n;
  }
}

using Fault = FaultyFiles::Fault;
const std::vector<FileMethod> kEveryMethod = {
    FileMethod::kOpenFile, FileMethod::kSeek,        FileMethod::kRead,  FileMethod::kWrite,
    FileMethod::kTruncate, FileMethod::kFlushToDisk, FileMethod::kClose, FileMethod::kRename};
const SweepCase kSweeps[] = {
    {"open", {FileMethod::kOpenFile}, false, Fault::kFail},
    {"read", {FileMethod::kRead}, false, Fault::kFail},
    {"write", {FileMethod::kWrite}, false, Fault::kFail},
    {"flush", {FileMethod::kFlushToDisk}, false, Fault::kFail},
    {"close", {FileMethod::kClose}, false, Fault::kFail},
    {"every_call", kEveryMethod, false, Fault::kFail},
    {"every_call_persistent", kEveryMethod, true, Fault::kFail},
    {"short_write", {FileMethod::kWrite}, false, Fault::kShortWrite},
    {"short_writes_persistent", {FileMethod::kWrite}, true, Fault::kShortWrite},
};
std::string SweepName(const ::testing::TestParamInfo<std::tuple<SweepCase, bool>>& info) {
  return std::string(std::get<0>(info.param).label) + (std::get<1>(info.param) ? "_in_place" : "_replaced");
}
INSTANTIATE_TEST_SUITE_P(Faults, ProfileEraseSweepTest,
                         ::testing::Combine(::testing::ValuesIn(kSweeps), ::testing::Bool()), SweepName);

}  // namespace
}  // namespace kalmora
