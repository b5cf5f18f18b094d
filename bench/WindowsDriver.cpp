// The Windows build's half of the Wine comparisons: the same workload through the same engine code,
// on the real API. Prints "seconds=<time>" for the timed part only.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/registry_admin.h"
#include "reset/IniFiles.h"
#include "reset/Registry.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace platform = kalmora::platform;

constexpr const char* kParent = "Software\\KalmoraBench";

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Key i > 0 is child number (i - 1) % fan_out of key (i - 1) / fan_out; key 0 is the top, as on Linux.
int RegistryTree(int count, int fan_out) {
  platform::Registry& registry = platform::DefaultRegistry();
  platform::RegistryAdmin& admin = platform::DefaultRegistryAdmin();
  const std::string top = std::string(kParent) + "\\Tree";
  kalmora::reset::RemoveKeyTree(registry, platform::kCurrentUser, top);
  std::vector<std::string> paths(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    paths[static_cast<std::size_t>(i)] = i == 0 ? top
                                                : paths[static_cast<std::size_t>((i - 1) / fan_out)] + "\\K" +
                                                      std::to_string((i - 1) % fan_out);
    if (!admin.CreateKey(platform::kCurrentUser, paths[static_cast<std::size_t>(i)])) {
      std::fprintf(stderr, "cannot create %s\n", paths[static_cast<std::size_t>(i)].c_str());
      return 1;
    }
  }
  const auto start = Clock::now();
  kalmora::reset::RemoveKeyTree(registry, platform::kCurrentUser, top);
  const double seconds = Since(start);
  if (admin.KeyExists(platform::kCurrentUser, top)) {
    std::fprintf(stderr, "tree not removed\n");
    return 1;
  }
  std::printf("seconds=%.6f keys=%d\n", seconds, count);
  return 0;
}

int ProfileReads(const std::string& file, const std::string& section, int reads) {
  kalmora::reset::TIniFile ini(platform::DefaultProfile(), file);
  std::vector<std::string> keys;
  char name[32];
  for (int i = 0; i < reads; ++i) {
    std::snprintf(name, sizeof name, "k%04d", i);
    keys.emplace_back(name);
  }
  // Warmed as on Linux: the first read loads the file.
  if (ini.ReadString(section, keys.front()).empty()) {
    std::fprintf(stderr, "no value read from %s\n", file.c_str());
    return 1;
  }
  std::size_t bytes = 0;
  const auto start = Clock::now();
  for (const std::string& key : keys) bytes += ini.ReadString(section, key).size();
  const double seconds = Since(start);
  // The caller compares this with what it wrote: every read found its value.
  std::printf("seconds=%.6f reads=%d bytes=%zu\n", seconds, reads, bytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "regtree")
    return RegistryTree(std::atoi(args[1].c_str()), std::atoi(args[2].c_str()));
  if (args.size() == 4 && args[0] == "profile")
    return ProfileReads(args[1], args[2], std::atoi(args[3].c_str()));
  std::fprintf(stderr, "usage: kalmora_bench_win regtree COUNT FAN_OUT | profile FILE SECTION READS\n");
  return 2;
}
