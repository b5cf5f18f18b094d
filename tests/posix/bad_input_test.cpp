// Hostile scripts and file-system states, one row each with its defined outcome. Every row runs in a
// child process under an alarm, so a row that hangs or crashes is reported as such instead of taking
// the suite with it. Every row also keeps a sentinel file and registry key that no script names, and
// must leave no file behind that it does not declare.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/posix/RegistryPosix.h"
#include "platform/profile.h"
#include "reset/IniFiles.h"
#include "reset/ResetRun.h"
#include "tests/fakes/PlainSeams.h"
#include "tests/support/scratch.h"

namespace kalmora {
namespace {

namespace fs = std::filesystem;
using platform::kCurrentUser;
using testing::Exists;
using testing::ReadBytes;
using testing::WriteBytes;

// Holds a table of rows and runs each as a parameterised test. The test makes a scratch directory
// and forks; the child calls RunRow, which enters the directory, opens a registry there, lets the
// row build its state, runs reset::RunReset and gathers failures as text in Checks. That text goes
// through a pipe to the parent, which reads it to its end, collects the child and turns a signal,
// an exit status or the text into test failures. Rows report through Checks because a gtest
// assertion made in the child would be lost with it.
constexpr char kSentinel[] = "keep.txt";
constexpr char kSentinelBytes[] = "not named by any script";
// Made under the current user's root before each setup. Its parent Keep also serves the rows that
// name the root itself, to show that the root was not emptied.
constexpr char kKeptKey[] = "Keep\\Inner";
constexpr char kIni[] = "[Keep]\r\na=1\r\n\r\n[S]\r\nb=2\r\n; tail\r\n";
// What is left of kIni once section S is erased. The header, b=2 and the comment line behind it
// go; the blank line before [S] belongs to [Keep] and stays.
constexpr char kIniErased[] = "[Keep]\r\na=1\r\n\r\n";
// Rows whose script the setup writes itself (or replaces by something that is not a file).
const std::string kNoScript = "\x01no script\x01";

// kRaises stands for reset::EIniFileException alone; another exception leaving the run is a
// failure whatever the row expects.
enum class Outcome { kCompletes, kRaises };

// Failures of one row, gathered in the child and sent to the parent.
class Checks {
 public:
  // Goes on after a failure, so one run of a row reports all its broken expectations, one per
  // line.
  void Expect(bool condition, const std::string& what) {
    if (!condition) failures_ += what + "\n";
  }
  const std::string& failures() const { return failures_; }

 private:
  std::string failures_;
};

// Refers to objects that live in RunRow, so a row must not keep it beyond its call.
struct World {
  std::string dir;  // the row's scratch directory, also the current directory
  platform::posix::RegistryPosix& registry;
};

// setup and check are called in the child, long after Rows() has returned, so their lambdas have
// to capture by value. name is a bare pointer and needs a string that lasts, such as a literal.
struct Row {
  const char* name;
  std::function<std::string(World&)> setup;  // builds the state; returns the script text
  Outcome outcome;
  std::function<void(World&, Checks&)> check;
  // Paths relative to the row's directory, for example "locked/new.txt". They are allowed, not
  // demanded: whether the file must be there is for check to say.
  std::set<std::string> creates = {};  // names the run may add to the directory
  unsigned seconds = 20;
  // Room the row's copy needs on the scratch file system; a machine without it skips the row, saying so.
  std::uintmax_t needs_free_bytes = 0;
};

// lstat looks at the link itself, so a symbolic link is told from its target. A path that does not
// exist is of no kind and gives false.
bool IsKind(const std::string& path, mode_t kind) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

// The permission bits without the file type, and those of a link itself when the path is one. A
// path that cannot be looked at gives 0 as well, the same as a file with no permissions.
mode_t Mode(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A directory the user may not read is passed over instead of throwing, as rows take permissions
// away. Symbolic links are listed but not followed.
std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    names.insert(fs::relative(it->path(), dir).string());
  }
  return names;
}

// Lengthens a path without changing the file it names, by putting "./" in front. It grows in steps
// of two, so length minus tail must be even to hit the length exactly: 2047 with "f.txt" needs
// 2042 characters, 1021 steps.
std::string Padded(std::size_t length, const std::string& tail) {
  std::string value;
  while (value.size() + tail.size() < length) value += "./";
  return value + tail;
}

// A copy that must be refused: the destination keeps its bytes, the source is untouched.
std::string CopyScript(const std::string& source, const std::string& destination) {
  return "[CopyDat]\n1=" + source + "\n2=" + destination + "\n";
}

void CheckUnchanged(Checks& checks, const std::string& path, const std::string& bytes) {
  // The existence test comes first, so a lost file is reported as changed and is not read.
  checks.Expect(Exists(path) && ReadBytes(path) == bytes, path + " changed");
}

// 4294968796 bytes. Cut to 32 bits this would be 1500, so a copy that counts in 32 bits ends far
// too short.
constexpr std::int64_t kSparseSize = (std::int64_t{4} << 30) + 1500;
// The first and last byte, and the bytes on both sides of 2 GiB and 4 GiB, where signed and
// unsigned 32-bit offsets run over.
const std::int64_t kSparseMarks[] = {0,
                                     (std::int64_t{1} << 31) - 1,
                                     std::int64_t{1} << 31,
                                     (std::int64_t{4} << 30) - 1,
                                     std::int64_t{4} << 30,
                                     kSparseSize - 1};

// Only describes the rows. It is called when the tests are registered, in the parent, so nothing
// here may touch the file system; that is left to the setups.
std::vector<Row> Rows() {
  // Root passes permission bits, so the two rows about permissions expect another result when run
  // as root.
  const bool root = geteuid() == 0;
  std::vector<Row> rows;
  // Adds a row for a copy that must not happen. rows is captured by reference and used only while
  // the table is built; the inner lambdas copy make, more and both paths, since they run later.
  const auto refused_copy = [&rows](const char* name, std::function<void()> make, const std::string& source,
                                    const std::string& destination, std::function<void(Checks&)> more) {
    rows.push_back({name,
                    [=](World&) {
                      // Runs in the child with the row's directory as current directory, which is
                      // why the rows can use bare names.
                      make();
                      return CopyScript(source, destination);
                    },
                    Outcome::kCompletes, [=](World&, Checks& checks) { more(checks); }});
  };

  // Something for a refused copy to lose: a destination opened with truncation before the refusal
  // would come out empty.
  const auto old_dest = [] { WriteBytes("dest.txt", "old destination"); };
  const auto dest_kept = [](Checks& checks) { CheckUnchanged(checks, "dest.txt", "old destination"); };
  const auto source = [] { WriteBytes("a.txt", "source bytes"); };
  const auto source_kept = [](Checks& checks) { CheckUnchanged(checks, "a.txt", "source bytes"); };

  // Opening a FIFO for reading waits until someone opens it for writing, and nobody does here. A
  // run that opened it plainly would hang until the alarm ends the child.
  refused_copy(
      "fifo as copy source", [=] { mkfifo("fifo", 0644), old_dest(); }, "fifo", "dest.txt",
      [=](Checks& checks) {
        dest_kept(checks);
        checks.Expect(IsKind("fifo", S_IFIFO), "fifo is no longer a FIFO");
      });
  // The same wait in the other direction: a plain open for writing blocks until there is a reader.
  refused_copy(
      "fifo as copy destination", [=] { mkfifo("fifo", 0644), source(); }, "a.txt", "fifo",
      [=](Checks& checks) {
        source_kept(checks);
        checks.Expect(IsKind("fifo", S_IFIFO), "fifo is no longer a FIFO");
      });
  // As a source /dev/zero never ends, so a copy that took it would run on, while /dev/null ends at
  // once and would leave dest.txt empty.
  for (const char* device : {"/dev/zero", "/dev/null"}) {
    // The names are picked from literals because Row keeps only the pointer. Comparing with a
    // std::string compares the text, not two addresses.
    refused_copy(device == std::string("/dev/zero") ? "/dev/zero as copy source" : "/dev/null as copy source",
                 old_dest, device, "dest.txt", dest_kept);
    refused_copy(device == std::string("/dev/zero") ? "/dev/zero as copy destination"
                                                    : "/dev/null as copy destination",
                 source, "a.txt", device, [=](Checks& checks) {
                   source_kept(checks);
                   // A copy that replaced its destination by a new file would leave a regular file
                   // where the device was.
                   checks.Expect(IsKind(device, S_IFCHR), std::string(device) + " is no longer a device");
                 });
  }
  refused_copy(
      "directory as copy source", [=] { fs::create_directory("d"), old_dest(); }, "d", "dest.txt", dest_kept);
  refused_copy(
      "directory as copy destination", [=] { fs::create_directory("d"), source(); }, "a.txt", "d",
      [=](Checks& checks) {
        source_kept(checks);
        // Also catches a copy that put a.txt into the directory, as a shell's copy command would.
        checks.Expect(IsKind("d", S_IFDIR) && fs::is_empty("d"), "the directory changed");
      });
  refused_copy(
      "dangling link as copy source", [=] { fs::create_symlink("gone.txt", "dangling"), old_dest(); },
      "dangling", "dest.txt",
      [=](Checks& checks) {
        dest_kept(checks);
        checks.Expect(IsKind("dangling", S_IFLNK) && !Exists("gone.txt"), "the link changed");
      });
  // A copy never creates a file through a dangling link: the open refuses it.
  refused_copy(
      "dangling link as copy destination", [=] { fs::create_symlink("gone.txt", "dangling"), source(); },
      "a.txt", "dangling",
      [=](Checks& checks) {
        source_kept(checks);
        checks.Expect(IsKind("dangling", S_IFLNK) && !Exists("gone.txt"), "a file was made through the link");
      });

  rows.push_back({"symbolic link to a read-only file in DeleteDat",
                  [](World&) {
                    WriteBytes("ro.txt", "read-only");
                    chmod("ro.txt", 0444);
                    // chmod follows a symbolic link. Clearing the read-only mark through the
                    // link's name would therefore change ro.txt, which the script does not name.
                    fs::create_symlink("ro.txt", "link");
                    return std::string("[DeleteDat]\n1=link\n");
                  },
                  Outcome::kCompletes,
                  [](World&, Checks& checks) {
                    checks.Expect(!Exists("link"), "the link was not deleted");
                    CheckUnchanged(checks, "ro.txt", "read-only");
                    checks.Expect(Mode("ro.txt") == 0444, "the link's target lost its read-only mark");
                  }});
  // The mark belongs to the file, not the name, as on the platform: clearing it through one name
  // clears it for the other, which keeps the bytes.
  rows.push_back({"hard link to a read-only file in DeleteDat",
                  [](World&) {
                    WriteBytes("ro.txt", "read-only");
                    chmod("ro.txt", 0444);
                    fs::create_hard_link("ro.txt", "hard.txt");
                    return std::string("[DeleteDat]\n1=hard.txt\n");
                  },
                  Outcome::kCompletes,
                  [](World&, Checks& checks) {
                    checks.Expect(!Exists("hard.txt"), "the hard link was not deleted");
                    CheckUnchanged(checks, "ro.txt", "read-only");
                    // The owner's write bit is what the read-only mark takes away, so finding it
                    // set shows that the mark was cleared.
                    checks.Expect((Mode("ro.txt") & 0200) != 0, "the shared file kept its read-only mark");
                  }});
  rows.push_back({"source and destination the same file by other spellings",
                  [](World& world) {
                    // Five pairs name one file in different ways: with "./", through sub/.., by
                    // absolute path, by hard link and by symbolic link. Comparing the names as
                    // text would miss them, and a destination emptied on opening would take the
                    // source's bytes with it.
                    WriteBytes("a.txt", "the one file");
                    fs::create_directory("sub");
                    fs::create_hard_link("a.txt", "hard.txt");
                    fs::create_symlink("a.txt", "sym.txt");
                    return "[CopyDat]\n1=a.txt\n2=./a.txt\n3=./a.txt\n4=sub/../a.txt\n5=" + world.dir +
                           "/a.txt\n6=a.txt\n7=a.txt\n8=hard.txt\n9=sym.txt\n10=.//a.txt\n";
                  },
                  Outcome::kCompletes,
                  [](World&, Checks& checks) {
                    CheckUnchanged(checks, "a.txt", "the one file");
                    checks.Expect(IsKind("sym.txt", S_IFLNK), "the symbolic link was replaced");
                  }});
  rows.push_back({"sparse source above 4 GiB",
                  [](World&) {
                    // Writing single bytes far apart leaves holes between them, so the source
                    // needs little room on a file system that supports sparse files. The copy may
                    // need its full length, which is why the row asks for free space.
                    const int fd = open("big.bin", O_CREAT | O_WRONLY, 0644);
                    if (fd < 0) throw std::runtime_error("cannot create big.bin");
                    for (std::int64_t at : kSparseMarks) {
                      // The letter depends on the offset, so a byte copied to the wrong place
                      // shows. The six marks get A, F, G, L, M and Q, no two alike.
                      const char mark = static_cast<char>('A' + (at % 23));
                      if (pwrite(fd, &mark, 1, at) != 1) throw std::runtime_error("cannot write big.bin");
                    }
                    close(fd);
                    fs::resize_file("big.bin", kSparseSize);
                    WriteBytes("copy.bin", "old");
                    return CopyScript("big.bin", "copy.bin");
                  },
                  Outcome::kCompletes,
                  [](World&, Checks& checks) {
                    std::error_code ec;
                    // With an error code a missing copy gives -1 here instead of throwing, and is
                    // reported as a wrong length. The reads below then fail one by one and are
                    // reported too.
                    checks.Expect(static_cast<std::int64_t>(fs::file_size("copy.bin", ec)) == kSparseSize,
                                  "the copy is not as long as the source");
                    const int fd = open("copy.bin", O_RDONLY);
                    for (std::int64_t at : kSparseMarks) {
                      char mark = 0;
                      checks.Expect(
                          pread(fd, &mark, 1, at) == 1 && mark == static_cast<char>('A' + (at % 23)),
                          "byte " + std::to_string(at) + " differs");
                    }
                    close(fd);
                  },
                  {},
                  600,
                  static_cast<std::uintmax_t>(kSparseSize) + (std::uintmax_t{256} << 20)});

  // Values are cut to 2,047 characters: the path the run uses is the value's start.
  rows.push_back(
      {"value of 2,047 characters",
       [](World&) {
         WriteBytes("f.txt", "x");
         // The longest value that is used whole; one more character, as in the next row, and the
         // end is lost.
         return "[DeleteDat]\n1=" + Padded(2047, "f.txt") + "\n";
       },
       Outcome::kCompletes,
       [](World&, Checks& checks) { checks.Expect(!Exists("f.txt"), "the file was not deleted"); }});
  rows.push_back({"value of 2,048 characters",
                  [](World&) {
                    WriteBytes("ff.txt", "x");
                    // The name that remains when the 2,048th character, the last "t" of ff.txt, is
                    // cut off. With both files present the row shows which of the two names was
                    // used.
                    WriteBytes("ff.tx", "x");
                    return "[DeleteDat]\n1=" + Padded(2048, "ff.txt") + "\n";
                  },
                  Outcome::kCompletes,
                  [](World&, Checks& checks) {
                    checks.Expect(Exists("ff.txt"), "the whole 2,048-character name was used");
                    checks.Expect(!Exists("ff.tx"), "the name cut to 2,047 characters was not deleted");
                  }});
  rows.push_back({"value of 3,000 characters",
                  [](World&) {
                    WriteBytes("ff.txt", "x");
                    // ff.txt begins at character 2,995, far behind the cut. The 2,047 characters
                    // kept are 1,023 times "./" and a final ".", which names the current
                    // directory: there is no file to delete and none to copy from.
                    return "[DeleteDat]\n1=" + Padded(3000, "ff.txt") +
                           "\n[CopyDat]\n1=" + Padded(3000, "ff.txt") + "\n2=dest.txt\n";
                  },
                  Outcome::kCompletes,
                  [](World&, Checks& checks) {
                    CheckUnchanged(checks, "ff.txt", "x");
                    checks.Expect(!Exists("dest.txt"), "a copy from the cut path made a file");
                  }});

  rows.push_back({"NUL byte in a value",
                  [](World&) {
                    WriteBytes("del.txt", "x");
                    WriteBytes("tail.txt", "x");
                    // The length has to be given, since a string made from the bare literal would
                    // end at its first NUL. 32 takes the 31 characters of the script and the
                    // literal's own closing NUL.
                    return std::string("[DeleteDat]\n1=del.txt\0tail.txt\n", 32);
                  },
                  Outcome::kCompletes,
                  [](World&, Checks& checks) {
                    checks.Expect(!Exists("del.txt"), "the value before the NUL was not used");
                    CheckUnchanged(checks, "tail.txt", "x");
                  }});
  // As on the platform the name lists as "k", and a read of "k" finds that entry's value.
  rows.push_back({"NUL byte in a key name",
                  [](World&) {
                    WriteBytes("del.txt", "x");
                    WriteBytes("other.txt", "x");
                    WriteBytes("third.txt", "x");
                    // 50 is the exact length, both inner NULs counted and the closing one left
                    // out.
                    return std::string("[DeleteDat]\nk\0ey=del.txt\n2=other.txt\n3\0=third.txt\n", 50);
                  },
                  Outcome::kCompletes,
                  [](World&, Checks& checks) {
                    checks.Expect(!Exists("del.txt"), "the entry listed as \"k\" was not used");
                    checks.Expect(!Exists("other.txt"), "the entry after the NUL line was not used");
                    checks.Expect(!Exists("third.txt"), "the entry listed as \"3\" was not used");
                  }});
  rows.push_back({"lone CR as line end",
                  [](World&) {
                    WriteBytes("x.txt", "x");
                    WriteBytes("y.txt", "y");
                    // The last line has no line end at all, so the row also covers a script that
                    // stops in the middle of a line.
                    return std::string("[DeleteDat]\r1=x.txt\r2=y.txt");
                  },
                  Outcome::kCompletes,
                  [](World&, Checks& checks) {
                    checks.Expect(!Exists("x.txt") && !Exists("y.txt"), "a CR-separated entry was not used");
                  }});
  rows.push_back({"control characters in names and values",
                  [](World&) {
                    WriteBytes("c\x01\x1a\x7f.txt", "x");
                    WriteBytes("src.txt", "s");
                    // 0x1A once marked the end of text files under DOS. Here it stands inside a
                    // value, and the CopyDat section behind it must still be read.
                    return std::string(
                        "[DeleteDat]\n\x01k\x1f=c\x01\x1a\x7f.txt\n[CopyDat]\n\x1b=src.txt\n\x02=\x03.txt\n");
                  },
                  Outcome::kCompletes,
                  [](World&, Checks& checks) {
                    checks.Expect(!Exists("c\x01\x1a\x7f.txt"), "the file with control characters stayed");
                    checks.Expect(Exists("\x03.txt") && ReadBytes("\x03.txt") == "s",
                                  "the copy did not happen");
                  },
                  {"\x03.txt"}});
  rows.push_back({"non-UTF-8 bytes in names and values",
                  [](World&) {
                    WriteBytes("\xff\xfe\xe9.txt", "x");
                    WriteBytes("t.ini", kIni);
                    // 0xC3 opens a two-byte character in UTF-8 and 0x28 cannot continue it, so
                    // this name does not decode. Names and values have to pass through as plain
                    // bytes.
                    return std::string(
                        "[DeleteDat]\n\xe4\xfc=\xff\xfe\xe9.txt\n[DeleteIni]\n\xc3=t.ini\n\xc3\x28=S\n");
                  },
                  Outcome::kCompletes,
                  [](World&, Checks& checks) {
                    checks.Expect(!Exists("\xff\xfe\xe9.txt"), "the file with 8-bit bytes stayed");
                    checks.Expect(ReadBytes("t.ini") == kIniErased, "the section was not erased");
                  }});

  // The script names itself; every value is read from the file as it is when its entry is reached.
  rows.push_back({"script deleted by its own DeleteDat",
                  [](World&) {
                    // Both entries are listed before the first delete. The second value is then
                    // read from a file that is gone and comes back empty, so b.txt stays.
                    WriteBytes("b.txt", "b");
                    return std::string("[DeleteDat]\n1=Kalmora.ini\n2=b.txt\n");
                  },
                  Outcome::kCompletes,
                  [](World&, Checks& checks) {
                    checks.Expect(!Exists("Kalmora.ini"), "the script was not deleted");
                    CheckUnchanged(checks, "b.txt", "b");
                  }});
  rows.push_back({"script named as a registry key",
                  [](World& world) {
                    // A key of the same name as the script: removing it must touch the registry
                    // and leave the file of that name alone.
                    world.registry.CreateKey(kCurrentUser, "Kalmora.ini");
                    return std::string("[DeleteReg]\n1=HKEY_CURRENT_USER\n2=Kalmora.ini\n");
                  },
                  Outcome::kCompletes,
                  [](World& world, Checks& checks) {
                    checks.Expect(!world.registry.KeyExists(kCurrentUser, "Kalmora.ini"), "the key stayed");
                    checks.Expect(
                        ReadBytes("Kalmora.ini") == "[DeleteReg]\n1=HKEY_CURRENT_USER\n2=Kalmora.ini\n",
                        "the script file changed");
                  }});
  rows.push_back({"script copied from and copied over in CopyDat",
                  [](World&) {
                    WriteBytes("t.ini", kIni);
                    // Becomes the script halfway through the run. The first pair saves the old
                    // script as copy.ini, the second puts this text over Kalmora.ini, and
                    // DeleteIni is then read from the new text: section S goes and Keep, which the
                    // old script named, stays.
                    WriteBytes("a.txt", "[DeleteIni]\n1=t.ini\n2=S\n");
                    return std::string(
                        "[CopyDat]\n1=Kalmora.ini\n2=copy.ini\n3=a.txt\n4=Kalmora.ini\n"
                        "[DeleteIni]\n1=t.ini\n2=Keep\n");
                  },
                  Outcome::kCompletes,
                  [](World&, Checks& checks) {
                    checks.Expect(ReadBytes("copy.ini") ==
                                      "[CopyDat]\n1=Kalmora.ini\n2=copy.ini\n3=a.txt\n"
                                      "4=Kalmora.ini\n[DeleteIni]\n1=t.ini\n2=Keep\n",
                                  "copy.ini is not the old script");
                    CheckUnchanged(checks, "Kalmora.ini", "[DeleteIni]\n1=t.ini\n2=S\n");
                    checks.Expect(ReadBytes("t.ini") == kIniErased,
                                  "the new script's DeleteIni was not used");
                  },
                  {"copy.ini"}});
  rows.push_back({"script erases its own sections in DeleteIni",
                  [](World&) {
                    WriteBytes("t.ini", kIni);
                    // The comment line stands before the first section and belongs to none, so it
                    // is all that is left once the first two pairs have erased DeleteDat and
                    // DeleteIni.
                    return std::string(
                        "; own\r\n[DeleteDat]\r\n1=nothing.txt\r\n[DeleteIni]\r\n1=Kalmora.ini\r\n"
                        "2=DeleteDat\r\n3=Kalmora.ini\r\n4=DeleteIni\r\n5=t.ini\r\n6=S\r\n");
                  },
                  Outcome::kCompletes,
                  [](World&, Checks& checks) {
                    // Three pairs were counted; after the second the section is gone and the third reads
                    // ("", "") which erases nothing.
                    CheckUnchanged(checks, "Kalmora.ini", "; own\r\n");
                    CheckUnchanged(checks, "t.ini", kIni);
                  }});

  rows.push_back({"script that is a directory",
                  [](World&) {
                    fs::create_directory("Kalmora.ini");
                    WriteBytes("a.txt", "a");
                    // Tells RunRow not to write a script, which here would have to go over the
                    // directory.
                    return kNoScript;
                  },
                  Outcome::kCompletes,
                  [](World&, Checks& checks) {
                    checks.Expect(IsKind("Kalmora.ini", S_IFDIR), "the directory changed");
                    CheckUnchanged(checks, "a.txt", "a");
                  }});
  // Root reads a file whatever its permission bits, so as root the script is carried out.
  rows.push_back({"script that is unreadable",
                  [](World&) {
                    WriteBytes("a.txt", "a");
                    WriteBytes("Kalmora.ini", "[DeleteDat]\n1=a.txt\n");
                    // Set after the text is written, as a mode of 0 would keep the owner from
                    // opening the file again.
                    chmod("Kalmora.ini", 0);
                    return kNoScript;
                  },
                  Outcome::kCompletes,
                  [root](World&, Checks& checks) {
                    // root decides which way is right: for an ordinary user a.txt must still be
                    // there, for root it must be gone.
                    checks.Expect(Exists("a.txt") != root, root
                                                               ? "root did not carry out a script it can read"
                                                               : "an unreadable script was read");
                    checks.Expect(Mode("Kalmora.ini") == 0, "the script's mode changed");
                  }});
  rows.push_back(
      {"script that is a FIFO",
       [](World&) {
         // Reading the script is the first thing that could hang here: a plain open waits for a
         // writer that never comes.
         mkfifo("Kalmora.ini", 0644);
         return kNoScript;
       },
       Outcome::kCompletes,
       [](World&, Checks& checks) { checks.Expect(IsKind("Kalmora.ini", S_IFIFO), "the FIFO changed"); }});

  rows.push_back({"symbolic link as an INI file in DeleteIni",
                  [](World&) {
                    fs::create_directory("real");
                    WriteBytes("real/t.ini", kIni);
                    chmod("real/t.ini", 0640);
                    fs::create_symlink("real/t.ini", "link.ini");
                    return std::string("[DeleteIni]\n1=link.ini\n2=S\n");
                  },
                  Outcome::kCompletes,
                  [](World&, Checks& checks) {
                    // An erase that wrote a new file and renamed it over link.ini would put a
                    // regular file in the link's place and leave the target as it was.
                    checks.Expect(IsKind("link.ini", S_IFLNK) && fs::read_symlink("link.ini") == "real/t.ini",
                                  "the link was not kept");
                    checks.Expect(ReadBytes("real/t.ini") == kIniErased, "the link's target was not erased");
                    // 0640 is not what a newly made file usually gets, so a target replaced
                    // without carrying its mode over would show.
                    checks.Expect(Mode("real/t.ini") == 0640, "the target's mode changed");
                  }});
  // Root passes the directory's permission bits, so as root the erase and the copy go through.
  rows.push_back({"target directory without write permission",
                  [](World&) {
                    fs::create_directory("locked");
                    WriteBytes("locked/t.ini", kIni);
                    WriteBytes("a.txt", "a");
                    chmod("locked", 0555);
                    // For an ordinary user both sections fail, but differently: the refused copy
                    // passes without an error and the run goes on, while the erase raises the
                    // error that ends it.
                    return std::string(
                        "[CopyDat]\n1=a.txt\n2=locked/new.txt\n[DeleteIni]\n1=locked/t.ini\n2=S\n");
                  },
                  root ? Outcome::kCompletes : Outcome::kRaises,
                  [root](World&, Checks& checks) {
                    CheckUnchanged(checks, "locked/t.ini", root ? kIniErased : kIni);
                    checks.Expect(Exists("locked/new.txt") == root, "the copy into the locked directory");
                    checks.Expect(Mode("locked") == 0555, "the directory's mode changed");
                  },
                  {"locked/new.txt"}});

  // An empty path or one of only backslashes names the root itself; removing it does nothing.
  for (const char* path : {"", "\\", "\\\\\\"}) {
    rows.push_back(
        {path[0] == '\0'   ? "registry path empty"
         : path[1] == '\0' ? "registry path one backslash"
                           : "registry path only backslashes",
         [path](World&) { return "[DeleteReg]\n1=HKEY_CURRENT_USER\n2=" + std::string(path) + "\n"; },
         Outcome::kCompletes,
         [](World& world, Checks& checks) {
           checks.Expect(world.registry.KeyExists(kCurrentUser, "Keep"), "the root was emptied");
         }});
  }
  rows.push_back({"registry path at the deepest level",
                  [](World& world) {
                    std::string path = "Deep";
                    // "Deep" is the first level, so the loop starts at 1 and adds kMaxKeyDepth - 1
                    // more, which gives a path of exactly kMaxKeyDepth names.
                    for (std::size_t level = 1; level < platform::posix::kMaxKeyDepth; ++level) {
                      path += "\\L" + std::to_string(level);
                    }
                    world.registry.CreateKey(kCurrentUser, path);
                    // Shares its first letters with Deep. A removal that took whatever starts with
                    // "Deep", without minding the separator, would remove it too.
                    world.registry.CreateKey(kCurrentUser, "Deep2\\x");
                    return std::string("[DeleteReg]\n1=HKEY_CURRENT_USER\n2=Deep\n");
                  },
                  Outcome::kCompletes,
                  [](World& world, Checks& checks) {
                    checks.Expect(!world.registry.KeyExists(kCurrentUser, "Deep"), "the deep tree stayed");
                    checks.Expect(world.registry.KeyExists(kCurrentUser, "Deep2\\x"),
                                  "a neighbour was removed");
                  }});
  return rows;
}

// In the child: builds the row's state, runs the reset and checks; returns the failures.
std::string RunRow(const Row& row, const std::string& dir) {
  Checks checks;
  // The current directory belongs to the whole process; it can be changed here because the child
  // runs just this one row.
  fs::current_path(dir);
  // A store inside the scratch directory, so the rows share no registry and removals stay within
  // the row.
  platform::posix::RegistryPosix registry(dir + "/registry.sqlite3");
  registry.CreateKey(kCurrentUser, kKeptKey);
  WriteBytes(kSentinel, kSentinelBytes);
  World world{dir, registry};
  const std::string script = row.setup(world);
  if (script != kNoScript) WriteBytes("Kalmora.ini", script);
  // Taken when setup and script are in place, so that whatever is new afterwards was made by the
  // run.
  std::set<std::string> before = Listing(dir);

  std::vector<std::string> key_list{"Memo1"};
  Outcome outcome = Outcome::kCompletes;
  const auto start = std::chrono::steady_clock::now();
  try {
    // The registry is the row's own, while profile and files are the platform's real backends, so
    // the run meets the real file system.
    reset::RunReset({platform::DefaultProfile(), platform::DefaultFiles(), registry, testing::kScriptFile},
                    key_list);
  } catch (const reset::EIniFileException& error) {
    outcome = Outcome::kRaises;
    // The type alone does not satisfy the row: the message must also be the one about a file that
    // cannot be written.
    checks.Expect(std::string(error.what()).find(" kann nicht geschrieben werden") != std::string::npos,
                  std::string("unexpected message: ") + error.what());
  } catch (const std::exception& error) {
    // Fails the row at once; outcome keeps kCompletes, so the comparison below adds a second line
    // if the row expected the error.
    checks.Expect(false, std::string("another error left the run: ") + error.what());
  }
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Only a note on a slow row. The limit that fails a row is the alarm set by the test.
  if (seconds > 1) std::fprintf(stderr, "[ row ] %s: the run took %.1f s\n", row.name, seconds);
  // The text says what happened, which is the opposite of what the row asked for.
  checks.Expect(outcome == row.outcome,
                outcome == Outcome::kRaises ? "the run raised its error" : "the run completed");

  row.check(world, checks);
  CheckUnchanged(checks, kSentinel, kSentinelBytes);
  checks.Expect(registry.KeyExists(kCurrentUser, kKeptKey), "a key no script names is gone");
  for (const std::string& name : Listing(dir)) {
    // A new name passes if the row declares it or if it starts with registry.sqlite3, as SQLite
    // keeps its journal files beside the store under that name. rfind from position 0 tests for
    // the beginning only.
    if (before.count(name) == 0 && row.creates.count(name) == 0 && name.rfind("registry.sqlite3", 0) != 0) {
      checks.Expect(false, "a file was left behind: " + name);
    }
  }
  return checks.failures();
}

// Each row its own test, named after it, so that a failing row is named and rows run in parallel.
class BadInputTable : public ::testing::TestWithParam<Row> {};

// gtest finds this function by the type of its argument; without it a failing row would be shown
// as raw bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// gtest takes only letters, digits and underscores in a test name, and the names must differ. Each
// run of other characters becomes one underscore, with none at either end: "/dev/zero as copy
// source" gives dev_zero_as_copy_source.
std::string RowTestName(const ::testing::TestParamInfo<Row>& info) {
  std::string name;
  for (const char* c = info.param.name; *c != '\0'; ++c) {
    // The cast is needed because isalnum is undefined for a negative char.
    const bool word = std::isalnum(static_cast<unsigned char>(*c)) != 0;
    if (word) {
      name += *c;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

TEST_P(BadInputTable, EndsAsDefinedWithoutHangCrashOrLoss) {
  const Row& row = GetParam();
  // Made in the parent, which also removes it, so the directory goes even when the child is
  // killed.
  testing::ScratchDir dir;
  std::error_code ec;
  // If the free space cannot be found out, available holds the largest value and the row is run.
  // The sparse row asks for 4352 MiB: its 4 GiB and 256 MiB to spare.
  if (row.needs_free_bytes > 0 && fs::space(dir.path(), ec).available < row.needs_free_bytes) {
    GTEST_SKIP() << row.name << ": needs " << (row.needs_free_bytes >> 20)
                 << " MiB free on the scratch file system";
  }
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_ends[0]);
    // Nothing handles SIGALRM here, so its default action ends the child however deep it hangs.
    // The parent recognises the signal below.
    alarm(row.seconds);
    std::string failures;
    // An exception must not leave this block, or the child would go on as a second copy of the
    // test program.
    try {
      failures = RunRow(row, dir.path().string());
    } catch (const std::exception& error) {
      failures = std::string("the row itself failed: ") + error.what() + "\n";
    }
    // Status 3 tells the parent that the failures could not be sent; without it they would look
    // like none.
    if (!failures.empty() && write(pipe_ends[1], failures.data(), failures.size()) < 0) _exit(3);
    // Ends the child without running destructors or exit handlers, which would delete the scratch
    // directory under the parent and print gtest's buffered output twice.
    _exit(0);
  }
  // The parent's copy of the writing end must be closed, or the read below would never see the end
  // of the data.
  close(pipe_ends[1]);
  std::string failures;
  char buffer[4096];
  // Reads until the child has closed its end, and only then waits for it. The other way round, a
  // child with more text than the pipe holds would block in write while the parent blocked in
  // waitpid.
  for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) failures.append(buffer, got);
  close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A killed child sends no text, since failures are written only once the row is over. The signal
  // is then the one report of what happened.
  if (WIFSIGNALED(status)) {
    ADD_FAILURE() << (WTERMSIG(status) == SIGALRM
                          ? "hung: no end within " + std::to_string(row.seconds) + " s"
                          : "crashed: signal " + std::to_string(WTERMSIG(status)));
  } else {
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the row's process failed";
  }
  EXPECT_EQ(failures, "");
}

// Calls Rows() as the program starts and hands each row to the test as its parameter; a new row
// needs no further registration.
INSTANTIATE_TEST_SUITE_P(Rows, BadInputTable, ::testing::ValuesIn(Rows()), RowTestName);

}  // namespace
}  // namespace kalmora
