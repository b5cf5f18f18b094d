// Plan equals run: each scene is built in a scratch folder, planned, then run on the build's real
// backends; the acts the plan names must be the acts the run makes, one by one, and the plan's lines
// must say why.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#ifdef _WIN32
#include "platform/win32/Win32Api.h"
#else
#include "platform/posix/RegistryPosix.h"
#include "platform/posix/Sqlite.h"
#endif

#include "plan/Plan.h"
#include "platform/registry.h"
#include "platform/registry_admin.h"
#include "tests/fakes/PlainSeams.h"
#include "tests/plan/plan_run.h"
#include "tests/support/ScratchKey.h"
#include "tests/support/scratch.h"

namespace kalmora::testing {
namespace {

#ifdef _WIN32
const std::string kHere = ".\\";
#else
const std::string kHere = "./";
#endif

// What one side made of a scene: the plan's acts, the run's acts and the plan's text.
struct Outcome {
  ActLines planned;
  ActLines done;
  std::string text;
};

Outcome PlanThenRun() {
  Outcome outcome;
  const plan::Plan plan = plan::MakePlan(kScriptFile, DefaultSources());
  outcome.planned = PlannedActs(plan);
  outcome.text = plan::FormatPlan(plan);
  outcome.done = RunActs(kScriptFile);
  return outcome;
}

#ifndef _WIN32
constexpr uid_t kNobody = 65534;

// Lines joined by NULs, the three parts by a NUL of their own, for the trip through a pipe.
std::string Pack(const Outcome& outcome) {
  std::string out;
  for (const ActLines* lines : {&outcome.planned, &outcome.done}) {
    for (const std::string& line : *lines) out += line + '\n';
    out += '\0';
  }
  return out + outcome.text;
}

Outcome Unpack(const std::string& packed) {
  Outcome outcome;
  const std::size_t first = packed.find('\0');
  const std::size_t second = packed.find('\0', first + 1);
  if (second == std::string::npos) return outcome;
  const auto lines = [](std::string_view text) {
    ActLines out;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      out.emplace_back(text.substr(at, end - at));
      at = end + 1;
    }
    return out;
  };
  outcome.planned = lines(std::string_view(packed).substr(0, first));
  outcome.done = lines(std::string_view(packed).substr(first + 1, second - first - 1));
  outcome.text = packed.substr(second + 1);
  return outcome;
}

// The plan and the run made by an ordinary user, in a child that gives up root.
Outcome PlanThenRunAsNobody() {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
    const std::string packed = Pack(PlanThenRun());
    const bool written =
        ::write(pipe_fds[1], packed.data(), packed.size()) == static_cast<ssize_t>(packed.size());
    ::_exit(written ? 0 : 4);
  }
  ::close(pipe_fds[1]);
  std::string packed;
  char piece[4096];
  for (ssize_t got; (got = ::read(pipe_fds[0], piece, sizeof piece)) > 0;) packed.append(piece, got);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child as nobody failed: " << status;
  return Unpack(packed);
}

// Another process's hold of a file: an exclusive flock on a description of its own.
int HoldExclusively(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << path;
  return fd;
}

void MakeSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

// Writes the store's file in SQL, past the store's calls, for what CreateKey refuses to make (a tree
// deeper than the store holds). The default store lets go of its connection first and reads anew.
void WriteStore(const std::string& sql) {
  platform::DefaultRegistry().EndPass();
  int rc = 0;
  const platform::posix::Database db =
      platform::posix::OpenDatabase(platform::posix::DefaultRegistryPath(), SQLITE_OPEN_READWRITE, rc);
  EXPECT_EQ(rc, SQLITE_OK);
  EXPECT_TRUE(db && platform::posix::Execute(db.get(), sql.c_str())) << (db ? sqlite3_errmsg(db.get()) : "");
}

// The id of key\name (name in lower case), found by the scratch key's unique last name.
std::string ChildOf(const ScratchKey& key, const std::string& name) {
  const std::string last = key.path().substr(key.path().rfind('\\') + 1);
  return "(SELECT c.id FROM keys c JOIN keys p ON c.parent = p.id WHERE c.fold = CAST('" + name +
         "' AS BLOB) AND p.name = '" + last + "')";
}

// A chain of levels keys, each the only subkey of the one before, below key\name.
void Chain(const ScratchKey& key, const std::string& name, int levels) {
  key.Create({name});
  WriteStore("BEGIN; CREATE TEMP TABLE top AS SELECT max(id) AS last, " + ChildOf(key, name) +
             " AS id FROM keys; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
             std::to_string(levels) +
             ") INSERT INTO keys(id, parent, name, fold) SELECT top.last + i, CASE i WHEN 1 THEN top.id ELSE "
             "top.last + i - 1 END, 'c' || i, CAST('c' || i AS BLOB) FROM n, top; COMMIT;");
}

// Removes what Chain made, so that the scratch key can go by the store's own removal.
void Unchain(const ScratchKey& key, const std::string& name) {
  WriteStore("WITH RECURSIVE below(id) AS (SELECT id FROM keys WHERE parent = " + ChildOf(key, name) +
             " UNION ALL SELECT k.id FROM keys k JOIN below b ON k.parent = b.id) "
             "DELETE FROM keys WHERE id IN (SELECT id FROM below);");
}

// Sets the modes of the data home, the store's folder and the store, with no connection left open and so
// no log beside the store: another user may then read it, or its folder is closed to writing.
void StoreFolder(mode_t data_home, mode_t folder, mode_t file) {
  // The looking connection first: the last connection to close takes the log away.
  if (auto* looking = dynamic_cast<platform::Registry*>(&platform::LookingRegistryAdmin()))
    looking->EndPass();
  platform::DefaultRegistry().EndPass();
  const std::filesystem::path store = platform::posix::DefaultRegistryPath();
  EXPECT_EQ(::chmod(store.parent_path().parent_path().c_str(), data_home), 0);
  EXPECT_EQ(::chmod(store.parent_path().c_str(), folder), 0);
  EXPECT_EQ(::chmod(store.c_str(), file), 0);
}
#endif

struct Scene {
  const char* name;
  std::function<void(std::vector<std::intptr_t>& held, const ScratchKey& key)> build;
  std::string script;             // $K: the scratch key
  std::vector<std::string> says;  // in the plan's text
  bool root_only = false;         // builds what only root may (devices, other owners)
  bool as_nobody = false;         // planned and run by an ordinary user (root gives up its rights in a child)
  // Puts back what build changed outside the scene's folder, before the scratch key goes.
  std::function<void(const ScratchKey& key)> undo = {};
};

std::string Expand(std::string text, const std::string& key) {
  for (std::size_t at = text.find("$K"); at != std::string::npos; at = text.find("$K", at + key.size()))
    text.replace(at, 2, key);
  return text;
}

void File(const std::string& path, const std::string& bytes = "[S]\nx=1\n") { WriteBytes(path, bytes); }

std::vector<Scene> Scenes() {
  using Held = std::vector<std::intptr_t>;
  return {
#ifndef _WIN32
      {"a FIFO in DeleteDat",
       [](Held&, const ScratchKey&) { ::mkfifo("pipe", 0666); },
       "[DeleteDat]\n1=./pipe\n",
       {"delete \"./pipe\": not a regular file (a device, FIFO or socket), not deleted"}},
      {"a socket in DeleteDat",
       [](Held&, const ScratchKey&) { MakeSocket("sock"); },
       "[DeleteDat]\n1=sock\n",
       {"not deleted"}},
      {"device nodes in DeleteDat",
       [](Held&, const ScratchKey&) {
         ::mknod("chr", S_IFCHR | 0666, makedev(1, 3));
         ::mknod("blk", S_IFBLK | 0666, makedev(7, 0));
       },
       "[DeleteDat]\n1=chr\n2=blk\n",
       {"delete \"chr\": not a regular file (a device, FIFO or socket), not deleted"},
       true},
      {"a link to a device in DeleteDat",
       [](Held&, const ScratchKey&) { EXPECT_EQ(::symlink("/dev/null", "lnk"), 0); },
       "[DeleteDat]\n1=lnk\n",
       {"delete \"lnk\": a symbolic link to a special file, the link itself is deleted"}},
      {"a dangling link in DeleteDat",
       [](Held&, const ScratchKey&) { EXPECT_EQ(::symlink("nowhere", "dang"), 0); },
       "[DeleteDat]\n1=dang\n",
       {"delete \"dang\": a symbolic link, the link itself is deleted"}},
      {"a file held exclusively in DeleteDat",
       [](Held& held, const ScratchKey&) {
         File("busy.txt");
         held.push_back(HoldExclusively("busy.txt"));
       },
       "[DeleteDat]\n1=busy.txt\n",
       {"not deleted: held by another process"}},
      {"a root-owned read-only file in a folder everyone may write, as an ordinary user",
       [](Held&, const ScratchKey&) {
         File("ro.txt", "12345");
         ::chmod("ro.txt", 0444);
       },
       "[DeleteDat]\n1=ro.txt\n",
       {"not deleted: read-only, and this user cannot clear the mark"},
       true,
       true},
      {"another user's file in a sticky folder, as an ordinary user",
       [](Held&, const ScratchKey&) {
         std::filesystem::create_directory("tmp");
         ::chmod("tmp", 01777);
         File("tmp/theirs.txt");
       },
       "[DeleteDat]\n1=tmp/theirs.txt\n",
       {"not deleted: in a folder this user may not change"},
       true,
       true},
      {"another user's file in a sticky folder this user owns, as an ordinary user",
       [](Held&, const ScratchKey&) {
         std::filesystem::create_directory("mine");
         File("mine/theirs.txt");
         EXPECT_EQ(::chown("mine", kNobody, kNobody), 0);
         ::chmod("mine", 01755);
       },
       "[DeleteDat]\n1=mine/theirs.txt\n",
       {"delete \"mine/theirs.txt\": present, 8 bytes\n"},
       true,
       true},
      {"another user's read-only file, as root",
       [](Held&, const ScratchKey&) {
         File("theirs.txt", "12345");
         ::chmod("theirs.txt", 0444);
         EXPECT_EQ(::chown("theirs.txt", kNobody, kNobody), 0);
       },
       "[DeleteDat]\n1=theirs.txt\n",
       {"delete \"theirs.txt\": present, 5 bytes, read-only (the mark is cleared first)\n"},
       true},
      {"a file in a folder this user may not write, as an ordinary user",
       [](Held&, const ScratchKey&) {
         std::filesystem::create_directory("locked");
         File("locked/f.txt");
         File("locked/app.ini", "[S]\nx=1\n[T]\n");
         ::chmod("locked/app.ini", 0666);
       },
       "[DeleteDat]\n1=locked/f.txt\n[CopyDat]\n1=locked/app.ini\n2=locked/new.txt\n"
       "[DeleteIni]\n1=locked/app.ini\n2=S\n",
       {"not deleted: in a folder this user may not change",
        "nothing copied: the destination is in a folder this user may not change",
        "erase section \"S\" in \"locked/app.ini\": file present, section present"},
       true,
       true},
      {"an INI file of another user, as an ordinary user",
       [](Held&, const ScratchKey&) { File("theirs.ini"); },
       "[DeleteIni]\n1=./theirs.ini\n2=S\n",
       {"refused: not open to this user"},
       true,
       true},
      {"DeleteIni on a file another process holds exclusively",
       [](Held& held, const ScratchKey&) {
         File("app.ini", "[Window]\nx=1\ny=2\n");
         held.push_back(HoldExclusively("app.ini"));
       },
       "[DeleteIni]\n1=./app.ini\n2=Window\n",
       {"refused: held by another process", "the run stops"}},
      {"a FIFO as a DeleteIni file, another pair after it",
       [](Held&, const ScratchKey&) {
         ::mkfifo("ff", 0666);
         File("app.ini");
       },
       "[DeleteIni]\n1=./ff\n2=S\n3=./app.ini\n4=S\n",
       {"refused: not a regular file", "the run stops"}},
      {"a device as a DeleteIni file",
       [](Held&, const ScratchKey&) {},
       "[DeleteIni]\n1=/dev/null\n2=S\n",
       {"refused: not a regular file"}},
      {"a directory and a path through a file as DeleteIni files",
       [](Held&, const ScratchKey&) {
         std::filesystem::create_directory("dir.ini");
         File("plain");
       },
       "[DeleteIni]\n1=./plain/x.ini\n2=S\n3=./dir.ini\n4=S\n",
       {"refused: in a folder that does not exist"}},
      {"links as DeleteIni files",
       [](Held&, const ScratchKey&) {
         File("real.ini", "[S]\nx=1\n[T]\ny=2");
         EXPECT_EQ(::symlink("real.ini", "link.ini"), 0);
         EXPECT_EQ(::symlink("nowhere.ini", "dangling.ini"), 0);
       },
       "[DeleteIni]\n1=./link.ini\n2=T\n3=./dangling.ini\n4=S\n",
       {"section present, 2 lines", "\"./dangling.ini\": file missing, nothing to erase"}},
      {"a copy's source held exclusively by another process, and special sources",
       [](Held& held, const ScratchKey&) {
         File("src.txt");
         held.push_back(HoldExclusively("src.txt"));
         ::mkfifo("fifo", 0666);
         std::filesystem::create_directory("dir");
       },
       "[CopyDat]\n1=src.txt\n2=out1.txt\n3=fifo\n4=out2.txt\n5=dir\n6=out3.txt\n7=/dev/zero\n8=out4.txt\n",
       {"nothing copied: the source is held by another process",
        "nothing copied: the source is not a regular file (a device, FIFO or socket)",
        "nothing copied: the source is a directory"}},
      {"copy destinations that refuse",
       [](Held& held, const ScratchKey&) {
         File("src.txt", "12345");
         File("ro.txt");
         ::chmod("ro.txt", 0444);
         ::mkfifo("fifo", 0666);
         EXPECT_EQ(::symlink("nowhere", "dangling"), 0);
         File("busy.txt");
         held.push_back(HoldExclusively("busy.txt"));
       },
       "[CopyDat]\n1=src.txt\n2=ro.txt\n3=src.txt\n4=fifo\n5=src.txt\n6=nodir/x.txt\n7=src.txt\n8=dangling\n"
       "9=src.txt\n10=busy.txt\n",
       {"the destination is read-only", "the destination is in a folder that does not exist",
        "the destination is held by another process"}},
      {"the same file under other spellings as a copy's destination",
       [](Held&, const ScratchKey&) {
         File("src.txt", "12345");
         EXPECT_EQ(::link("src.txt", "hard.txt"), 0);
         EXPECT_EQ(::symlink("src.txt", "soft.txt"), 0);
       },
       "[CopyDat]\n1=src.txt\n2=./src.txt\n3=src.txt\n4=hard.txt\n5=soft.txt\n6=src.txt\n",
       {"copy \"src.txt\" over \"./src.txt\": source 5 bytes; nothing copied: the destination is the same "
        "file as "
        "the source, which the copy holds"}},
      {"earlier actions change what later ones meet",
       [](Held&, const ScratchKey&) {
         File("a.ini", "[S]\nx=1\n");
         File("b.txt", "bbb");
         File("ro.ini", "[S]\n");
         ::chmod("ro.ini", 0444);
       },
       "[DeleteDat]\n1=b.txt\n2=ro.ini\n[CopyDat]\n1=a.ini\n2=new.ini\n3=b.txt\n4=x.txt\n5=a.ini\n6=b.txt\n"
       "7=new.ini\n8=again.ini\n9=a.ini\n10=ro.ini\n11=a.ini\n12=new.ini\n13=new.ini\n14=third.ini\n"
       "[DeleteIni]\n1=./new.ini\n2=S\n3=./b.txt\n4=S\n5=./ro.ini\n6=S\n7=./again.ini\n8=S\n",
       {"copy \"b.txt\" over \"x.txt\": nothing copied: the source is missing",
        "erase section \"S\" in \"./ro.ini\": file as copied from a.ini, section present"}},
      {"a link to the script deleted: later passes still read the script",
       [](Held&, const ScratchKey&) {
         EXPECT_EQ(::symlink("Kalmora.ini", "script-link"), 0);
         File("a.txt");
       },
       "[DeleteDat]\n1=script-link\n[CopyDat]\n1=a.txt\n2=b.txt\n",
       {"copy \"a.txt\" over \"b.txt\": source 8 bytes; destination missing, created; 8 bytes copied"}},
      {"an empty value as a copy's destination, then as a source",
       [](Held&, const ScratchKey&) { File("a.txt"); },
       "[CopyDat]\n1=a.txt\n2=\n3=\n4=b.txt\n",
       {"copy \"a.txt\" over \"\": source 8 bytes; nothing copied: the destination is in a folder that does "
        "not "
        "exist",
        "copy \"\" over \"b.txt\": nothing copied: the source is missing"}},
      {"a hard link stays when another name of its file is deleted",
       [](Held&, const ScratchKey&) {
         File("a.txt", "12345");
         EXPECT_EQ(::link("a.txt", "other.txt"), 0);
       },
       "[DeleteDat]\n1=a.txt\n2=./a.txt\n[CopyDat]\n1=other.txt\n2=b.txt\n3=other.txt\n4=a.txt\n",
       {"delete \"./a.txt\": missing, nothing to delete",
        "copy \"other.txt\" over \"b.txt\": source 5 bytes; destination missing, created; 5 bytes copied"}},
      {"a delete clears the read-only mark of every name of its file",
       [](Held&, const ScratchKey&) {
         File("a.txt", "12345");
         File("src.txt");
         EXPECT_EQ(::link("a.txt", "b.ini"), 0);
         EXPECT_EQ(::chmod("a.txt", 0444), 0);
       },
       "[DeleteDat]\n1=a.txt\n[CopyDat]\n1=b.ini\n2=c.txt\n3=src.txt\n4=b.ini\n",
       {"copy \"b.ini\" over \"c.txt\": source 5 bytes; destination missing, created; 5 bytes copied",
        "copy \"src.txt\" over \"b.ini\": source 8 bytes; destination present, 5 bytes, replaced"}},
      {"a file an earlier copy wrote keeps the mark a delete cleared",
       [](Held&, const ScratchKey&) {
         File("a.txt", "12345");
         File("src.txt");
         EXPECT_EQ(::link("a.txt", "b.ini"), 0);
         EXPECT_EQ(::chmod("a.txt", 0444), 0);
       },
       "[DeleteDat]\n1=a.txt\n[CopyDat]\n1=src.txt\n2=b.ini\n3=b.ini\n4=c.txt\n",
       {"copy \"b.ini\" over \"c.txt\": source 8 bytes; destination missing, created; 8 bytes copied"}},
      {"a name deleted and made anew is not the file its other names lead to",
       [](Held&, const ScratchKey&) {
         File("a.txt", "12345");
         File("src.txt");
         File("big.txt", "123456789012");
         EXPECT_EQ(::link("a.txt", "h.txt"), 0);
       },
       "[DeleteDat]\n1=a.txt\n[CopyDat]\n1=src.txt\n2=a.txt\n3=big.txt\n4=h.txt\n5=a.txt\n6=out.txt\n",
       {"copy \"a.txt\" over \"out.txt\": source 8 bytes"}},
      {"a file the run made is held by the copy under every spelling",
       [](Held&, const ScratchKey&) { File("src.txt"); },
       "[CopyDat]\n1=src.txt\n2=new.txt\n3=new.txt\n4=./new.txt\n",
       {"copy \"new.txt\" over \"./new.txt\": source 8 bytes; nothing copied: the destination is the same file "
        "as the source, which the copy holds"}},
      {"a held read-only file whose mark a refused delete cleared is still held",
       [](Held& held, const ScratchKey&) {
         File("b.ini");
         EXPECT_EQ(::chmod("b.ini", 0444), 0);
         held.push_back(HoldExclusively("b.ini"));
       },
       "[DeleteDat]\n1=b.ini\n[DeleteIni]\n1=b.ini\n2=S\n",
       {"not deleted: held by another process",
        "erase section \"S\" in \"b.ini\": refused: held by another process"}},
      {"a refused delete still clears the mark, as an ordinary user",
       [](Held&, const ScratchKey&) {
         std::filesystem::create_directory("locked");
         File("locked/ro.txt", "12345");
         File("src.txt");
         EXPECT_EQ(::chown("src.txt", kNobody, kNobody), 0);
         EXPECT_EQ(::chown("locked/ro.txt", kNobody, kNobody), 0);
         EXPECT_EQ(::chmod("locked/ro.txt", 0444), 0);
         EXPECT_EQ(::chown("locked", kNobody, kNobody), 0);
         EXPECT_EQ(::chmod("locked", 0555), 0);
       },
       "[DeleteDat]\n1=locked/ro.txt\n[CopyDat]\n1=src.txt\n2=locked/ro.txt\n",
       {"not deleted: in a folder this user may not change",
        "copy \"src.txt\" over \"locked/ro.txt\": source 8 bytes; destination present, 5 bytes, replaced"},
       true,
       true},
      {"a link whose file an earlier delete took is a link to nothing",
       [](Held&, const ScratchKey&) {
         File("a.txt", "12345");
         EXPECT_EQ(::symlink("a.txt", "to-a"), 0);
         EXPECT_EQ(::symlink("a.txt", "to-a2"), 0);
         EXPECT_EQ(::symlink("to-a", "to-link"), 0);
         File("src.txt");
       },
       "[DeleteDat]\n1=a.txt\n2=to-a\n[CopyDat]\n1=to-a2\n2=x.txt\n3=src.txt\n4=to-a2\n"
       "[DeleteIni]\n1=./to-link\n2=S\n",
       {"delete \"to-a\": a symbolic link, the link itself is deleted",
        "copy \"src.txt\" over \"to-a2\": source 8 bytes; nothing copied: the destination is a symbolic link "
        "to "
        "nothing"}},
      {"a read-only file is deleted, its mark cleared",
       [](Held&, const ScratchKey&) {
         File("mine.txt");
         ::chmod("mine.txt", 0444);
       },
       "[DeleteDat]\n1=mine.txt\n",
       {"present, 8 bytes, read-only (the mark is cleared first)"}},
#endif
#ifdef _WIN32
      // Whether Wine's NUL opens for this user varies with the prefix (seen both ways under one Wine):
      // the plan must say what the run does either way, so only the acts are compared.
      {"device names: NUL as a copy's source and an INI file, then CONIN$",
       [](Held&, const ScratchKey&) { File("app.ini"); },
       "[CopyDat]\n1=NUL\n2=out2.txt\n[DeleteIni]\n1=NUL\n2=S\n3=CONIN$\n4=S\n5=.\\app.ini\n6=S\n",
       {}},
      {"files another handle holds without sharing",
       [](Held& held, const ScratchKey&) {
         for (const char* name : {"busy.txt", "busy.ini", "src.txt"}) {
           File(name);
           held.push_back(reinterpret_cast<std::intptr_t>(
               CreateFileA(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)));
         }
       },
       "[DeleteDat]\n1=busy.txt\n[CopyDat]\n1=src.txt\n2=out.txt\n[DeleteIni]\n1=.\\busy.ini\n2=S\n",
       {"not deleted: held by another process", "the source is held by another process",
        "refused: held by another process"}},
      {"read-only files",
       [](Held&, const ScratchKey&) {
         for (const char* name : {"ro.txt", "ro.ini", "rodst.txt"}) {
           File(name);
           MarkReadOnly(name);
         }
         File("src.txt");
       },
       "[DeleteDat]\n1=ro.txt\n[CopyDat]\n1=src.txt\n2=rodst.txt\n[DeleteIni]\n1=.\\ro.ini\n2=S\n",
       {"read-only (the mark is cleared first)", "the destination is read-only", "refused: read-only"}},
#endif
      {"a removed key hides no sibling whose name starts with it",
       [](Held&, const ScratchKey& key) {
         key.Create({"Sw\\App\\Sub", "Sw\\Application\\Sub"});
       },
       "[DeleteReg]\n1=HKEY_CURRENT_USER\n2=$K\\Sw\\App\n3=HKEY_CURRENT_USER\n4=$K\\Sw\\Application\n",
       {"remove \"$K\\Sw\\Application\" under HKEY_CURRENT_USER: present, 1 key below it"}},
      // The Linux store refuses an empty path component; the platform's registry reads past one.
      {"a key path with a trailing backslash or a doubled one",
       [](Held&, const ScratchKey& key) { key.Create({"A\\B"}); },
       "[DeleteReg]\n1=HKEY_CURRENT_USER\n2=$K\\A\\\n3=HKEY_CURRENT_USER\n4=$K\\\\A\n",
#ifdef _WIN32
       {}},
#else
       {"remove \"$K\\A\\\" under HKEY_CURRENT_USER: not found, refused: the path has an empty component",
        "remove \"$K\\\\A\" under HKEY_CURRENT_USER: not found, refused: the path has an empty component"}},
#endif
#ifndef _WIN32
      {"a key chain 60,000 deep below a pair's path",
       [](Held&, const ScratchKey& key) { Chain(key, "chain", 60000); },
       "[DeleteReg]\n1=HKEY_CURRENT_USER\n2=$K\\Chain\n",
       {"remove \"$K\\Chain\" under HKEY_CURRENT_USER: present, refused: the tree is deeper than the registry "
        "holds; nothing removed"},
       false,
       false,
       [](const ScratchKey& key) { Unchain(key, "chain"); }},
      // As root the folder is root's and the scene is another user's; otherwise the folder is closed.
      {"the store in a folder this user may not write, the key present",
       [](Held&, const ScratchKey& key) {
         key.Create({"Kept\\Sub"});
         if (::geteuid() == 0) {
           StoreFolder(0755, 0755, 0644);
         } else {
           StoreFolder(0700, 0500, 0600);
         }
       },
       "[DeleteReg]\n1=HKEY_CURRENT_USER\n2=$K\\Kept\n",
       {"remove \"$K\\Kept\" under HKEY_CURRENT_USER: present, refused: this user may not change the registry; "
        "nothing removed"},
       false,
       true,
       [](const ScratchKey&) { StoreFolder(0700, 0700, 0600); }},
#endif
  };
}

class PlanEqualsRun : public ::testing::Test {
 protected:
  ScratchDir dir_{true};
};

TEST_F(PlanEqualsRun, EveryScenePlansWhatTheRunDoes) {
  for (const Scene& scene : Scenes()) {
    SCOPED_TRACE(scene.name);
#ifndef _WIN32
    if (scene.root_only && ::geteuid() != 0) continue;
#endif
    ScratchDir dir(true);
    ScratchKey key(platform::DefaultRegistry(), platform::DefaultRegistryAdmin());
    std::vector<std::intptr_t> held;
    scene.build(held, key);
    WriteBytes("Kalmora.ini", Expand(scene.script, key.path()));
    Outcome outcome;
#ifndef _WIN32
    if (scene.as_nobody && ::geteuid() == 0) {
      ::chmod(dir.path().c_str(), 0777);
      ::chmod("Kalmora.ini", 0644);
      outcome = PlanThenRunAsNobody();
    } else {
      outcome = PlanThenRun();
    }
    for (const std::intptr_t fd : held) ::close(static_cast<int>(fd));
#else
    if (!ReadOnlyBinds() && std::string(scene.name) == "read-only files") continue;
    outcome = PlanThenRun();
    for (const std::intptr_t handle : held) CloseHandle(reinterpret_cast<HANDLE>(handle));
#endif
    if (scene.undo) scene.undo(key);
    if (std::getenv("PLAN_DUMP")) std::fprintf(stderr, "== %s\n%s", scene.name, outcome.text.c_str());
    EXPECT_EQ(outcome.planned, outcome.done) << outcome.text;
    EXPECT_FALSE(outcome.done.empty());
    for (const std::string& says : scene.says)
      EXPECT_NE(outcome.text.find(Expand(says, key.path())), std::string::npos) << says << "\n"
                                                                                << outcome.text;
  }
}

}  // namespace
}  // namespace kalmora::testing
