#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/AsciiCase.h"
#include "bench/Scenarios.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "reset/FileActions.h"
#include "reset/IniFiles.h"
#include "reset/ResetRun.h"

namespace kalmora::bench {

namespace {

std::string Numbered(const char* prefix, int i) {
  char text[32];
  std::snprintf(text, sizeof text, "%s%04d", prefix, i);
  return text;
}

std::string Pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  unsigned state = seed * 2654435761u + 1;
  for (char& c : bytes) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

// A script of the shape a full run reads, with the files it names. Key names are short ("d0000"),
// so that 2,700 of them fit the 16,384-byte key list. Filler sections that the run never reads make
// its look-ups step over text, as a real script's comments and foreign sections would.
class ScriptFixture {
 public:
  ScriptFixture(std::string dir, int deletes, int copy_pairs, int filler)
      : dir_(std::move(dir)), deletes_(deletes), copy_pairs_(copy_pairs) {
    std::string& s = script_;
    s += "; benchmark script\r\n[Notes]\r\n";
    for (int i = 0; i < filler; ++i)
      s += Numbered("n", i) + "=a note that no pass reads, " + std::to_string(i) + "\r\n";
    s += "\r\n[DeleteDat]\r\n";
    for (int i = 0; i < deletes_; ++i) {
      delete_paths_.push_back(dir_ + "/d/" + Numbered("", i));
      s += Numbered("d", i) + "=" + delete_paths_.back() + "\r\n";
    }
    s += "\r\n[Other]\r\n";
    for (int i = 0; i < filler / 3; ++i) s += Numbered("o", i) + " = \"quoted filler\"\r\n";
    s += "\r\n[CopyDat]\r\n";
    for (int i = 0; i < copy_pairs_; ++i) {
      sources_.push_back(dir_ + "/c/s" + Numbered("", i));
      destinations_.push_back(dir_ + "/c/t" + Numbered("", i));
      s += Numbered("c", 2 * i) + "=" + sources_.back() + "\r\n";
      s += Numbered("c", 2 * i + 1) + "=" + destinations_.back() + "\r\n";
    }
    std::filesystem::create_directories(dir_ + "/d");
    std::filesystem::create_directories(dir_ + "/c");
    const std::string source_bytes = Pattern(4096, 1);
    const std::string old_bytes = Pattern(4096, 2);
    for (int i = 0; i < copy_pairs_; ++i) {
      WriteFile(sources_[static_cast<std::size_t>(i)], source_bytes);
      WriteFile(destinations_[static_cast<std::size_t>(i)], old_bytes);
    }
  }

  // The state before a run: every file to delete is back and the script is a new file.
  void Populate() const {
    for (const std::string& path : delete_paths_) WriteFile(path, "small file to delete\n");
    ReplaceFile("Kalmora.ini", script_);
    SyncDirectory(".");
  }

  void Check() const {
    for (const std::string& path : delete_paths_) {
      if (access(path.c_str(), F_OK) == 0) Fail("not deleted: " + path);
    }
    const std::string expected = ReadFile(sources_.empty() ? "Kalmora.ini" : sources_.front());
    if (!destinations_.empty() && ReadFile(destinations_.back()) != expected)
      Fail("not copied: " + destinations_.back());
  }

  const std::vector<std::string>& delete_paths() const { return delete_paths_; }
  const std::vector<std::string>& sources() const { return sources_; }
  const std::vector<std::string>& destinations() const { return destinations_; }

 private:
  std::string dir_;
  int deletes_;
  int copy_pairs_;
  std::string script_;
  std::vector<std::string> delete_paths_;
  std::vector<std::string> sources_;
  std::vector<std::string> destinations_;
};

void Engine() {
  std::vector<std::string> key_list;
  reset::RunReset(
      {platform::DefaultProfile(), platform::DefaultFiles(), platform::DefaultRegistry(), "./Kalmora.ini"},
      key_list);
}

// The change check the rules need before each value read, made the cheapest way: an inotify watch on the
// file and its folder, asked with one epoll_wait that does not wait.
class FloorWatch {
 public:
  FloorWatch(const std::string& file, const std::string& folder)
      : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    epoll_event event{};
    event.events = EPOLLIN;
    if (inotify_ < 0 || epoll_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, inotify_, &event) != 0 ||
        ::inotify_add_watch(inotify_, file.c_str(), IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF) <
            0 ||
        ::inotify_add_watch(inotify_, folder.c_str(),
                            IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF |
                                IN_DELETE_SELF | IN_ONLYDIR) < 0) {
      Fail("inotify watch of " + file);
    }
  }
  FloorWatch(const FloorWatch&) = delete;
  FloorWatch& operator=(const FloorWatch&) = delete;
  ~FloorWatch() {
    ::close(epoll_);
    ::close(inotify_);
  }
  // A change would make the caller read the file again; here nothing changes it.
  void Check() const {
    epoll_event event{};
    if (::epoll_wait(epoll_, &event, 1, 0) != 0) Fail("the script changed");
  }

 private:
  int inotify_;
  int epoll_;
};

// What the script asks of the system, issued directly, with the checks the platform's rules make: the
// script's change check before each of the copy's two value reads, the device check (a stat) before each
// open, the source held exclusively and measured, the destination locked before it is emptied,
// 1,024-byte pieces.
void FloorCopy(const FloorWatch& watch, const std::string& source, const std::string& destination) {
  watch.Check();
  watch.Check();
  struct stat info;
  if (::stat(source.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  const int from = ::open(source.c_str(), O_RDWR | O_CLOEXEC);
  if (from < 0) return;
  if (::flock(from, LOCK_EX | LOCK_NB) == 0 && ::fstat(from, &info) == 0 && S_ISREG(info.st_mode)) {
    off_t remaining = ::lseek(from, 0, SEEK_END);
    ::lseek(from, 0, SEEK_SET);
    const bool device = ::stat(destination.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
    const int to = device ? -1 : ::open(destination.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (to >= 0) {
      if (::flock(to, LOCK_EX | LOCK_NB) == 0 && ::fstat(to, &info) == 0 && ::ftruncate(to, 0) == 0) {
        char buffer[reset::kCopyPieceSize];
        while (remaining > 0) {
          const ssize_t got = ::read(from, buffer, sizeof buffer);
          if (got <= 0 || ::write(to, buffer, static_cast<std::size_t>(got)) != got) break;
          remaining -= got;
        }
      }
      ::close(to);
    }
  }
  ::close(from);
}

// The rules' minimum: the script watched and read once; per deleted file the change check before its
// value read, lstat (a device node is never opened), the mark cleared only where there is one, open,
// flock (a file another process holds is not deleted), unlink, close; per copy FloorCopy.
void Floor(const ScriptFixture& fixture) {
  const FloorWatch watch("Kalmora.ini", ".");
  ReadFile("Kalmora.ini");
  for (const std::string& path : fixture.delete_paths()) {
    watch.Check();
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if ((info.st_mode & S_IWUSR) == 0) ::chmod(path.c_str(), (info.st_mode & 07777) | S_IWUSR);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
    ::close(fd);
  }
  for (std::size_t i = 0; i < fixture.sources().size(); ++i)
    FloorCopy(watch, fixture.sources()[i], fixture.destinations()[i]);
}

constexpr const char* kFloorNote =
    "floor: the script watched and read once; per delete a watch check, lstat, open, flock, unlink, close; "
    "per copy two watch checks, per side stat, open, flock, fstat, then lseek / ftruncate, 1 KiB pieces";

}  // namespace

void FullBufferScript(const Options& options, const Scratch& scratch, std::vector<Row>& rows) {
  const int deletes = options.smoke ? 100 : 2700;
  const int pairs = options.smoke ? 50 : 1350;
  const ScriptFixture fixture(scratch / "full", deletes, pairs, 0);
  const auto populate = [&] { fixture.Populate(); };
  const auto check = [&] { fixture.Check(); };
  const Measured m = MeasurePair(options.reps, {populate, Engine, {}, check},
                                 {populate, [&] { Floor(fixture); }, {}, check});
  rows.push_back(PairRow("1 full-buffer script (" + std::to_string(deletes) + " deletes, " +
                             std::to_string(pairs) + " copies of 4 KiB)",
                         m, "<= 1.10 (wall and CPU)", 1.10, kFloorNote, Judged::kBoth));
}

void Growth(const Options& options, const Scratch& scratch, std::vector<Row>& rows) {
  const int n = options.smoke ? 40 : 600;
  const ScriptFixture small(scratch / "grow-n", n, n / 2, n / 2);
  const ScriptFixture large(scratch / "grow-4n", 4 * n, 2 * n, 2 * n);
  // The engine and the same system calls issued directly, each at n and 4n, in the same rounds: the
  // direct calls' growth is the file system's, and the engine's growth is judged against it.
  const auto check_large = [&] { large.Check(); };
  const auto check_small = [&] { small.Check(); };
  const std::vector<Series> s =
      MeasureRounds(options.reps, {{[&] { large.Populate(); }, Engine, {}, check_large},
                                   {[&] { small.Populate(); }, Engine, {}, check_small},
                                   {[&] { large.Populate(); }, [&] { Floor(large); }, {}, check_large},
                                   {[&] { small.Populate(); }, [&] { Floor(small); }, {}, check_small}});
  const auto median = [](const std::vector<double>& v) { return Median(v); };
  // The engine's own share, what it adds to the direct calls, in CPU time.
  const double own_growth = (median(s[0].cpu) - median(s[2].cpu)) / (median(s[1].cpu) - median(s[3].cpu));
  char note[256];
  std::snprintf(
      note, sizeof note,
      "growth n->4n, engine / direct; engine CPU %s at 4n, %s at n; direct %s, %s; the engine's own "
      "CPU share grows %.2f",
      FormatSeconds(median(s[0].cpu)).c_str(), FormatSeconds(median(s[1].cpu)).c_str(),
      FormatSeconds(median(s[2].cpu)).c_str(), FormatSeconds(median(s[3].cpu)).c_str(), own_growth);
  rows.push_back(PairRow("2 growth n->4n (n = " + std::to_string(n) + " deletes + " + std::to_string(n / 2) +
                             " copies): engine vs direct calls",
                         Quotient(s[0], s[1]), Quotient(s[2], s[3]), "<= 1.1 (CPU)", 1.1, note, Judged::kCpu,
                         Unit::kPlain, "direct"));
}

void LargeCopy(const Options& options, const Scratch& scratch, std::vector<Row>& rows) {
  const std::size_t size = options.smoke ? (1u << 20) : (64u << 20);
  const std::string source = scratch / "big.src";
  const std::string destination = scratch / "big.dst";
  WriteFile(source, Pattern(size, 3));
  const auto setup = [&] {
    ::unlink(destination.c_str());
    SyncDirectory(scratch.path().string());
  };
  const auto engine = [&] { reset::CopyOneFile(platform::DefaultFiles(), source, destination); };
  const auto floor = [&] {
    const int from = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    const int to = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    char buffer[1024];
    ssize_t got;
    while ((got = ::read(from, buffer, sizeof buffer)) > 0) {
      if (::write(to, buffer, static_cast<std::size_t>(got)) != got) break;
    }
    ::close(from);
    ::close(to);
  };
  const auto check = [&] {
    if (ReadFile(destination).size() != size) Fail("copy incomplete: " + destination);
  };
  const Measured m = MeasurePair(options.reps, {setup, engine, {}, check}, {setup, floor, {}, check});
  std::vector<double> cp_times;
  for (int i = 0; i < options.reps; ++i) {
    setup();
    int status = 0;
    cp_times.push_back(TimeOnce([&] { Capture({"cp", source, destination}, {}, status); }));
  }
  const double cp = Median(cp_times);
  char note[96];
  std::snprintf(note, sizeof note, "cp, process start included: %s (median); engine/cp %.2f",
                FormatSeconds(cp).c_str(), m.engine / cp);
  rows.push_back(PairRow("3 copy " + FormatBytes(static_cast<double>(size)) + " in 1,024-byte pieces", m,
                         "<= 1.05", 1.05, note));
}

namespace {

void EngineErase(const std::string& path, const std::string& section) {
  reset::TIniFile ini(platform::DefaultProfile(), path);
  ini.EraseSection(section);
  ini.Release();
}

// The least a rewrite can do: one read into a buffer of the file's size, one write, fsync, rename.
void FloorErase(const std::string& path) {
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (in < 0 || ::fstat(in, &st) != 0) Fail("floor open " + path);
  const auto size = static_cast<std::size_t>(st.st_size);
  const std::unique_ptr<char[]> text = std::make_unique_for_overwrite<char[]>(size);
  if (::read(in, text.get(), size) != static_cast<ssize_t>(size)) Fail("floor read");
  ::close(in);
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, text.get(), size) != static_cast<ssize_t>(size)) Fail("floor write");
  ::fsync(fd);
  ::close(fd);
  ::rename(temporary.c_str(), path.c_str());
}

}  // namespace

int RunChild(const std::vector<std::string>& args) {
  if (args.size() == 3 && args[0] == "erase") {
    ReportSample(TimeWork([&] { EngineErase(args[1], args[2]); }));
  } else if (args.size() == 2 && args[0] == "erase-floor") {
    ReportSample(TimeWork([&] { FloorErase(args[1]); }));
  } else {
    std::fprintf(stderr, "kalmora_bench: unknown child run\n");
    return 2;
  }
  return 0;
}

void SectionErase(const Options& options, const Scratch& scratch, std::vector<Row>& rows) {
  const int sections = options.smoke ? 20 : 2300;
  std::string bytes;
  for (int s = 0; s < sections; ++s) {
    bytes.append("[").append(Numbered("S", s)).append("]\r\n");
    for (int k = 0; k < 200; ++k)
      bytes += Numbered("key", k) + "=value of some length, section " + std::to_string(s) + "\r\n";
    bytes += "\r\n";
  }
  const std::string path = scratch / "large.ini";
  const std::string victim = Numbered("S", sections / 2);
  const auto setup = [&] {
    ReplaceFile(path, bytes);
    SyncDirectory(scratch.path().string());
  };
  const std::size_t erased_size = [&] {
    const std::string header = "[" + victim + "]";
    const std::size_t begin = bytes.find(header);
    return bytes.size() - (bytes.find("[", begin + 1) - begin);
  }();
  const auto check_erased = [&] {
    const std::string now = ReadFile(path);
    if (now.size() != erased_size || now.find("[" + victim + "]") != std::string::npos)
      Fail("section not erased in " + path);
  };
  const auto check_copied = [&] {
    if (ReadFile(path) != bytes) Fail("not rewritten: " + path);
  };
  // Each repetition in a process of its own, engine and floor alike: nothing is cached or allocated
  // from a previous one. Each times its own work, so process start is in neither.
  const std::vector<Series> s =
      MeasureRounds(options.reps, {{setup,
                                    {},
                                    [&] {
                                      return MeasureInChild({"--child", "erase", path, victim});
                                    },
                                    check_erased},
                                   {setup,
                                    {},
                                    [&] {
                                      return MeasureInChild({"--child", "erase-floor", path});
                                    },
                                    check_copied}});
  rows.push_back(PairRow(
      "5 section erase in a " + FormatBytes(static_cast<double>(bytes.size())) + " INI file, fresh processes",
      s[0], s[1], "<= 1.10", 1.10, ""));
}

void ProfileReads(const Options& options, const Scratch& scratch, std::vector<Row>& rows) {
  const int reads = options.smoke ? 100 : 2700;
  std::string bytes = "[Before]\r\nx=1\r\n\r\n[Values]\r\n";
  for (int i = 0; i < reads; ++i)
    bytes += Numbered("k", i) + "=C:\\Programme\\Some Vendor\\file" + std::to_string(i) + ".dat\r\n";
  bytes += "\r\n[After]\r\ny=2\r\n";
  const std::string path = scratch / "reads.ini";
  WriteFile(path, bytes);
  std::vector<std::string> keys;
  for (int i = 0; i < reads; ++i) keys.push_back(Numbered("k", i));

  // The floor: what a cached read needs, the same change check as the engine's (a watch of the file and
  // its folder, one epoll_wait) and one look-up in a hash map of the section's values, by the key folded
  // to lower case; the value copied out, as the engine's read returns it.
  std::unordered_map<std::string, std::string> values;
  std::size_t expected = 0;
  for (int i = 0; i < reads; ++i) {
    std::string value = "C:\\Programme\\Some Vendor\\file" + std::to_string(i) + ".dat";
    expected += value.size();
    values.emplace(base::AsciiFold(keys[static_cast<std::size_t>(i)]), std::move(value));
  }
  std::optional<reset::TIniFile> ini;
  const auto warm = [&] {
    ini.emplace(platform::DefaultProfile(), path);
    // Parsed once before the clock starts, as the platform's own cache is warmed by the first read.
    if (ini->ReadString("Values", keys.front()).empty()) Fail("no value read from " + path);
  };
  // Each round reads every key several times over, so that one preemption of a round of a few
  // milliseconds on a shared machine does not make its time.
  const int passes = options.smoke ? 1 : 10;
  std::size_t found = 0;
  const auto check = [&] {
    if (std::exchange(found, 0) != expected * static_cast<std::size_t>(passes))
      Fail("values read wrongly from " + path);
  };
  const auto engine = [&] {
    for (int pass = 0; pass < passes; ++pass) {
      for (const std::string& key : keys) found += ini->ReadString("Values", key).size();
    }
  };
  std::optional<FloorWatch> watch;
  const auto floor = [&] {
    for (int pass = 0; pass < passes; ++pass) {
      for (const std::string& key : keys) {
        watch->Check();
        const auto it = values.find(base::AsciiFold(key));
        const std::string value = it == values.end() ? std::string() : it->second;
        found += value.size();
      }
    }
  };
  // The Windows build under Wine takes its turn in the same rounds, as in scenario 4.
  const std::string label = "6b profile reads vs Wine's GetPrivateProfileStringA";
  std::string note;
  const std::vector<std::string> wine_args{"profile", WinePath(path), "Values", std::to_string(reads)};
  if (options.wine_driver.empty()) RunWineDriver(options, wine_args, note);
  std::vector<Side> sides{{warm, engine, {}, check},
                          {[&] { watch.emplace(path, scratch.path().string()); }, floor, {}, check}};
  if (note.empty()) {
    sides.push_back({{}, {}, [&] {
                       std::string output;
                       const double seconds = RunWineDriver(options, wine_args, note, &output);
                       if (!note.empty()) Fail(note);
                       if (output.find(" bytes=" + std::to_string(expected)) == std::string::npos)
                         Fail("Wine read wrongly: " + output);
                       WaitForWine(options);
                       return Sample{seconds, 0};
                     }});
  }
  // A round is short (tens of milliseconds a side), so one preemption on a shared machine moves its
  // ratio far: four times the other rows' rounds steady the median.
  const int rounds = options.smoke ? options.reps : 4 * options.reps;
  const std::vector<Series> series = MeasureRounds(rounds, sides);
  const auto per_read = [&](Series s, int rounds_of_reads) {
    for (double& t : s.wall) t /= reads * rounds_of_reads;
    for (double& t : s.cpu) t /= reads * rounds_of_reads;
    return s;
  };
  rows.push_back(PairRow("6a profile reads: time per read (" + std::to_string(reads) +
                             " keys of one section, " + std::to_string(passes) + " times a round)",
                         per_read(series[0], passes), per_read(series[1], passes), "<= 1.3", 1.3,
                         "floor: one epoll_wait on a watch of the file and its folder, a hash-map look-up, "
                         "the value copied"));
  if (!note.empty()) {
    rows.push_back({label, "-", "-", -1, "<= 0.005 (200x)", 0.005, note});
  } else {
    Series ours = per_read(series[0], passes);
    ours.cpu.clear();
    rows.push_back(PairRow(label, ours, per_read(series[2], 1), "<= 0.005 (200x)", 0.005,
                           "per read; Wine in the same rounds", Judged::kWall, Unit::kSeconds, "Wine"));
  }
}

std::string WinePath(const std::string& path) {
  std::string converted = "Z:" + std::filesystem::absolute(path).string();
  for (char& c : converted) {
    if (c == '/') c = '\\';
  }
  return converted;
}

void WaitForWine(const Options& options) {
  if (options.wine_prefix.empty()) return;
  int status = 0;
  Capture({"env", "WINEPREFIX=" + options.wine_prefix, "wineserver", "-w"}, {}, status);
}

Series RunWineDriverRounds(const Options& options, const std::vector<std::string>& args, std::string& note) {
  Series series;
  for (int rep = 0; rep < options.reps && note.empty(); ++rep) {
    const double seconds = RunWineDriver(options, args, note);
    if (seconds >= 0) series.wall.push_back(seconds);
  }
  return series;
}

double RunWineDriver(const Options& options, const std::vector<std::string>& args, std::string& note,
                     std::string* output_out) {
  if (options.wine_driver.empty()) {
    note = "skipped: no Windows build (scripts/bench builds it when MinGW and Wine are there)";
    return -1;
  }
  std::vector<std::string> argv{options.wine_run};
  if (!options.wine_prefix.empty()) {
    argv.push_back("--prefix");
    argv.push_back(options.wine_prefix);
  }
  argv.push_back(options.wine_driver);
  argv.insert(argv.end(), args.begin(), args.end());
  const std::vector<std::string> env{"WINEDEBUG=-all"};
  int status = 0;
  const std::string output = Capture(argv, env, status);
  if (output_out != nullptr) *output_out = output;
  const std::size_t at = output.find("seconds=");
  if (status != 0 || at == std::string::npos) {
    note = "Windows driver failed (status " + std::to_string(status) + "): " + output.substr(0, 200);
    return -1;
  }
  return std::stod(output.substr(at + 8));
}

}  // namespace kalmora::bench
