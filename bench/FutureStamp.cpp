// A script whose time stamp lies in the future (unpacked from an archive, written on a machine with a
// fast clock) must read as fast as any other: the cache trusts the stamp and the run's own writes,
// not the clock.

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/Scenarios.h"
#include "platform/profile.h"
#include "reset/IniFiles.h"

namespace kalmora::bench {

void FutureStamp(const Options& options, const Scratch& scratch, std::vector<Row>& rows) {
  const int names = options.smoke ? 200 : 2800;
  const std::size_t size = options.smoke ? (std::size_t{1} << 20) : 20 * (std::size_t{1} << 20);
  std::string bytes = "[Values]\r\n";
  std::vector<std::string> keys;
  for (int i = 0; i < names; ++i) {
    std::string key = "k";
    key.append(std::to_string(i));
    bytes.append(key)
        .append("=C:\\Programme\\Some Vendor\\file")
        .append(std::to_string(i))
        .append(".dat\r\n");
    keys.push_back(std::move(key));
  }
  bytes += "[Notes]\r\n";
  for (int i = 0; bytes.size() < size; ++i)
    bytes.append("n").append(std::to_string(i)).append("=a note that no read asks for\r\n");
  const std::string normal = scratch / "normal.ini";
  const std::string future = scratch / "future.ini";
  WriteFile(normal, bytes);
  WriteFile(future, bytes);
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const struct timespec stamps[2] = {{now.tv_sec + 86400, 0}, {now.tv_sec + 86400, 0}};
  if (::utimensat(AT_FDCWD, future.c_str(), stamps, 0) != 0) Fail("utimensat " + future);

  std::optional<reset::TIniFile> ini;
  const auto warm = [&](const std::string& path) {
    return [&ini, &keys, path] {
      ini.emplace(platform::DefaultProfile(), path);
      // Parsed once before the clock starts: the cost in question is that of every later read.
      if (ini->ReadString("Values", keys.front()).empty()) Fail("no value read from " + path);
    };
  };
  std::size_t expected = 0;
  for (int i = 0; i < names; ++i)
    expected += std::string("C:\\Programme\\Some Vendor\\file.dat").size() + std::to_string(i).size();
  std::size_t got = 0;
  const auto read_all = [&] {
    for (const std::string& key : keys) got += ini->ReadString("Values", key).size();
  };
  const auto check = [&] {
    if (std::exchange(got, 0) != expected) Fail("values read wrongly");
  };
  const Measured m =
      MeasurePair(options.reps, {warm(future), read_all, {}, check}, {warm(normal), read_all, {}, check});
  rows.push_back(PairRow("8 reads of a future-stamped " + FormatBytes(static_cast<double>(bytes.size())) +
                             " script (" + std::to_string(names) + " names)",
                         m, "<= 1.1", 1.1, "", Judged::kWall, "stamp now"));
}

}  // namespace kalmora::bench
