#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/Scenarios.h"

extern char** environ;

namespace kalmora::bench {

namespace {

struct Start {
  double seconds = -1;  // exec to the first top-level window mapped; < 0 when none was mapped
  double cpu = 0;       // CPU seconds of the program's threads by then
  double peak_rss = 0;  // bytes
};

constexpr int kMapTimeoutMs = 20000;
// After the map the program is left to paint its first frame, so that the peak holds a shown window.
constexpr int kSettleMs = 300;

double PeakResident(pid_t pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stod(status.substr(at + 6)) * 1024.0;
}

// CPU time of every thread of pid so far, from the scheduler's nanosecond counts.
double CpuSeconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    const int fd = ::open((task.path() / "schedstat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char text[128] = {};
    if (::read(fd, text, sizeof text - 1) > 0) total += std::strtod(text, nullptr) * 1e-9;
    ::close(fd);
  }
  return total;
}

// Starts program in dir and watches the root window of the X display for a top-level MapNotify; no
// window manager runs on the benchmark's display, so the program's own window is the one mapped.
Start StartOnce(Display* display, const std::string& program, const std::string& dir,
                const char* arg = nullptr) {
  const Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, True);

  std::vector<std::string> environment{"QT_QPA_PLATFORM=xcb", "XDG_DATA_HOME=" + dir};
  for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(arg), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  Start start;
  pid_t pid;
  const auto began = Clock::now();
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return start;

  pollfd watch{ConnectionNumber(display), POLLIN, 0};
  while (start.seconds < 0) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MapNotify && event.xmap.event == root && !event.xmap.override_redirect) {
        start.seconds = std::chrono::duration<double>(Clock::now() - began).count();
        start.cpu = CpuSeconds(pid);
      }
    }
    if (start.seconds >= 0) break;
    const int elapsed =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count());
    if (elapsed > kMapTimeoutMs || ::poll(&watch, 1, kMapTimeoutMs - elapsed) <= 0) break;
  }
  XSelectInput(display, root, NoEventMask);
  ::usleep(kSettleMs * 1000);
  // The peak of the program's own address space: wait4's ru_maxrss would also count this process's
  // pages from before the exec, which the child inherited for a moment.
  start.peak_rss = PeakResident(pid);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return start;
}

}  // namespace

void StartUp(const Options& options, const Scratch& scratch, std::vector<Row>& rows) {
  const std::string time_label = "7a start-up: exec to window mapped vs a bare Qt window";
  const std::string rss_label = "7b start-up: peak RSS vs a bare Qt window";
  if (options.kalmora.empty() || options.bare_window.empty()) {
    rows.push_back(
        {time_label, "-", "-", -1, "<= 1.1", 1.1, "skipped: --kalmora and --bare-window not given"});
    return;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    rows.push_back(
        {time_label, "-", "-", -1, "<= 1.1", 1.1, "skipped: no X display (scripts/bench starts Xvfb)"});
    return;
  }
  const std::string dir = scratch / "startup";
  std::filesystem::create_directories(dir);
  // One start of each first, untimed: the first start also loads the libraries from disk.
  constexpr int kSides = 3;  // kalmora, the empty window, the window of the same widgets
  const auto start = [&](int side) {
    if (side == 0) return StartOnce(display, options.kalmora, dir);
    return StartOnce(display, options.bare_window, dir, side == 2 ? "--widgets" : nullptr);
  };
  for (int side = 0; side < kSides; ++side) start(side);
  Series times[kSides];
  Series peaks[kSides];
  bool mapped = true;
  for (int i = 0; i < options.reps; ++i) {
    // Each round starts one further along, so that no program always starts on a machine another
    // has just warmed.
    for (int k = 0; k < kSides; ++k) {
      const int side = (k + i) % kSides;
      const Start s = start(side);
      mapped = mapped && s.seconds >= 0;
      times[side].Add({s.seconds, s.cpu});
      peaks[side].wall.push_back(s.peak_rss);
    }
  }
  XCloseDisplay(display);
  if (!mapped) {
    rows.push_back({time_label, "-", "-", -1, "<= 1.1", 1.1, "no window was mapped within 20 s"});
    return;
  }
  // The empty window draws no text, so it never pays for fonts; shown for information.
  const std::string empty_note = "the empty window draws no text; for information";
  rows.push_back(
      PairRow(time_label, times[0], times[1], "-", 0, empty_note, Judged::kWall, Unit::kSeconds, "bare"));
  rows.push_back(
      PairRow(rss_label, peaks[0], peaks[1], "-", 0, empty_note, Judged::kWall, Unit::kBytes, "bare"));
  rows.push_back(PairRow("7c start-up: exec to window mapped vs bare Qt, same widgets", times[0], times[2],
                         "<= 1.1", 1.1, "CPU: the program's threads until the map", Judged::kWall,
                         Unit::kSeconds, "widgets"));
  rows.push_back(PairRow("7d start-up: peak RSS vs bare Qt, same widgets", peaks[0], peaks[2], "<= 1.1", 1.1,
                         "", Judged::kWall, Unit::kBytes, "widgets"));
}

}  // namespace kalmora::bench
