// Plan equals run over decoded scenes: the input builds a scene in a fresh scratch folder (files,
// folders, FIFOs, sockets, links, read-only marks, other owners where the process may set them, held
// locks, store keys) and a script over its names; the script is planned, then run on the real
// backends, and the acts the plan names must be the acts the run makes. Any difference aborts with both.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "plan/Plan.h"
#include "platform/registry.h"
#include "platform/registry_admin.h"
#include "tests/plan/plan_run.h"
#include "tests/support/scratch.h"

namespace {

// Every name a scene or a script uses, all inside the scratch folder.
const char* const kNames[] = {"a.txt",       "b.ini",    "./b.ini",   "c.ini",     "sub/d.ini",
                              "sub//d.ini",  "sub",      "ln",        "fifo",      "sock",
                              "held.ini",    "ro.ini",   "new.txt",   "gone.txt",  "nodir/x",
                              "Kalmora.ini", "hard.ini", "sub/e.txt", "/dev/null", ""};
const char* const kSections[] = {"S", "s", "T", "Other", ""};
const char* const kKeys[] = {"K", "K\\A", "K\\Ab", "k\\a\\b", "K\\A\\", "\\K\\A", "K\\\\A", ""};
const char* const kRoots[] = {"HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "hkey_current_user", "none"};
const char* const kContents[] = {"[S]\nx=1\n[T]\ny=2\n", "[s]\r\nk=v\r\n[Other]\r\nz", "", "plain bytes"};

template <typename T, std::size_t N>
constexpr std::size_t Count(const T (&)[N]) {
  return N;
}

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool more() const { return at < size; }
  std::uint8_t Next() { return at < size ? data[at++] : 0; }
  template <typename T, std::size_t N>
  const char* Pick(const T (&table)[N]) {
    return table[Next() % N];
  }
};

std::unique_ptr<kalmora::testing::ScratchDir> store_home;

// Writes what it can: a name the scene made into a folder or a FIFO stays as it is, never blocking.
void Write(const char* path, const std::string& bytes) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    [[maybe_unused]] const ssize_t written = ::write(fd, bytes.data(), bytes.size());
  }
  ::close(fd);
}

void MakeSocket(const char* path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::close(fd);
}

// One act of the scene on a name from the table; locks it takes are kept in held until the check ends.
void BuildOne(Reader& in, std::vector<int>& held) {
  const std::uint8_t op = in.Next();
  const char* name = in.Pick(kNames);
  switch (op % 10) {
    case 0:
    case 1:
      Write(name, in.Pick(kContents));
      break;
    case 2:
      ::mkdir(name, 0777);
      break;
    case 3:
      ::mkfifo(name, 0666);
      break;
    case 4:
      MakeSocket(name);
      break;
    case 5:
      ::symlink(in.Pick(kNames), name);
      break;
    case 6:
      ::chmod(name, (op & 0x10) ? 0444 : 01777);
      break;
    case 7:
      // Another user's file, where the process may give it away.
      if (::geteuid() == 0) ::lchown(name, 65534, 65534);
      break;
    case 8: {
      const int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0 && ::flock(fd, ((op & 0x10) ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0) {
        held.push_back(fd);
      } else if (fd >= 0) {
        ::close(fd);
      }
      break;
    }
    case 9:
      ::link(in.Pick(kNames), name);
      break;
  }
}

std::string Script(Reader& in) {
  std::string script;
  const char* const headers[] = {"[DeleteDat]\n", "[DeleteReg]\n", "[CopyDat]\n", "[DeleteIni]\n"};
  int line = 0;
  while (in.more()) {
    const std::uint8_t op = in.Next();
    if (op % 5 == 0) {
      script += headers[(op / 5) % 4];
      continue;
    }
    const std::string key = std::to_string(++line);
    switch (op % 5) {
      case 1:
        script += key + "=" + in.Pick(kNames) + "\n";
        break;
      case 2:
        script += key + "=" + in.Pick(kSections) + "\n";
        break;
      case 3:
        script += key + "=" + in.Pick(kRoots) + "\n";
        break;
      case 4:
        script += key + "=" + std::string("FuzzPlan\\") + in.Pick(kKeys) + "\n";
        break;
    }
  }
  return script;
}

void PurgeKeys(kalmora::platform::Registry& registry) {
  kalmora::platform::KeyHandle key = registry.OpenKey(kalmora::platform::kCurrentUser, "FuzzPlan");
  if (!key.valid()) return;
  registry.CloseKey(key);
  std::vector<std::string> none;
  kalmora::platform::RegistryAdmin& admin = kalmora::platform::DefaultRegistryAdmin();
  // Deepest first, by the admin's lists.
  std::vector<std::string> order{"FuzzPlan"};
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (const auto names = admin.SubKeyNames(kalmora::platform::kCurrentUser, order[i]))
      for (const std::string& name : *names) order.push_back(order[i] + "\\" + name);
  }
  for (auto it = order.rbegin(); it != order.rend(); ++it)
    registry.DeleteKey(kalmora::platform::kCurrentUser, *it);
  registry.EndPass();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  store_home = std::make_unique<kalmora::testing::ScratchDir>();
  setenv("XDG_DATA_HOME", (*store_home / "data").c_str(), 1);
  // The store exists, so removals are real.
  kalmora::platform::DefaultRegistryAdmin().CreateKey(kalmora::platform::kCurrentUser, "Placeholder");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  kalmora::testing::ScratchDir dir(true);
  std::vector<int> held;
  PurgeKeys(kalmora::platform::DefaultRegistry());
  kalmora::platform::RegistryAdmin& admin = kalmora::platform::DefaultRegistryAdmin();
  const std::size_t keys = in.Next() % 4;
  for (std::size_t i = 0; i < keys; ++i)
    admin.CreateKey(kalmora::platform::kCurrentUser, std::string("FuzzPlan\\") + in.Pick(kKeys));
  const std::size_t acts = in.Next() % 12;
  for (std::size_t i = 0; i < acts; ++i) BuildOne(in, held);
  const std::string script = Script(in);
  ::unlink("Kalmora.ini");
  Write("Kalmora.ini", script);

  const kalmora::plan::Plan plan =
      kalmora::plan::MakePlan("./Kalmora.ini", kalmora::testing::DefaultSources());
  const kalmora::testing::ActLines planned = kalmora::testing::PlannedActs(plan);
  const kalmora::testing::ActLines done = kalmora::testing::RunActs("./Kalmora.ini");
  for (const int fd : held) ::close(fd);
  // Give every folder back to this process before ScratchDir removes it.
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(".", error), end; !error && it != end;
       it.increment(error)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ::chmod(it->path().c_str(), 0777);
  }
  if (planned != done) {
    std::fprintf(stderr, "plan and run disagree\n--- script\n%s--- plan\n%s--- acts planned\n",
                 script.c_str(), kalmora::plan::FormatPlan(plan).c_str());
    for (const std::string& line : planned) std::fprintf(stderr, "%s\n", line.c_str());
    std::fprintf(stderr, "--- acts done\n");
    for (const std::string& line : done) std::fprintf(stderr, "%s\n", line.c_str());
    std::abort();
  }
  return 0;
}
