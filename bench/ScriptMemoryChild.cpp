// One reading of a script in a fresh process, so that its peak resident memory is its own.
//   kalmora_script_memory engine FILE  -- reads FILE as a run does before its first action
//   kalmora_script_memory floor FILE   -- reads FILE into one buffer, as the engine's read does
//   kalmora_script_memory plan FILE    -- plans FILE as kalmora-plan does, the text made but not printed
// Prints "PEAK_KB WALL_S CPU_S SEEN".
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "plan/Program.h"
#include "platform/file_look.h"
#include "platform/profile.h"
#include "platform/profile_look.h"
#include "platform/registry_admin.h"
#include "reset/IniFiles.h"

namespace {

double CpuSeconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long PeakKilobytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The floor: the bytes in memory once, nothing more.
std::size_t ReadAlone(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return 0;
  std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t have = 0;
  for (ssize_t got; (got = ::read(fd, bytes.data() + have, bytes.size() - have)) > 0;) {
    have += static_cast<std::size_t>(got);
  }
  ::close(fd);
  // Every byte looked at, as any reading must.
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = bytes.find('\n', at)) < have; ++at) ++lines;
  return lines;
}

// What a run reads before its first action: the key lists of its four sections and every listed value.
std::size_t ReadAsTheEngine(const char* path) {
  kalmora::reset::TIniFile ini(kalmora::platform::DefaultProfile(), path);
  std::size_t seen = 0;
  std::vector<std::string> names;
  for (const char* section : {"DeleteDat", "DeleteReg", "CopyDat", "DeleteIni"}) {
    ini.ReadSection(section, names);
    for (const std::string& name : names) seen += ini.ReadString(section, name).size();
    seen += names.size();
  }
  return seen;
}

// kalmora-plan's work on its own sources, up to the text it would print: the lines of that text.
std::size_t Plan(const char* path) {
  using namespace kalmora;
  platform::RegistryAdmin& registry = platform::LookingRegistryAdmin();
  const plan::Sources sources{platform::LookingProfile(), platform::DefaultFileLook(),
                              platform::DefaultProfileLook(), plan::AdminLister(registry),
                              plan::AdminJudge(registry)};
  std::string out;
  std::string err;
  if (plan::PlanMain({path}, sources, out, err) == 2) return 0;
  return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 3 ? argv[1] : "";
  if (mode != "engine" && mode != "floor" && mode != "plan") {
    std::fprintf(stderr, "usage: kalmora_script_memory engine|floor|plan FILE\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = CpuSeconds();
  const std::size_t seen = mode == "engine"  ? ReadAsTheEngine(argv[2])
                           : mode == "floor" ? ReadAlone(argv[2])
                                             : Plan(argv[2]);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%ld %.6f %.6f %zu\n", PeakKilobytes(), wall, CpuSeconds() - cpu_start, seen);
  return 0;
}
