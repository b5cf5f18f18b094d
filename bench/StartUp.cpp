#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/Scenarios.h"

extern char** environ;

namespace kalmora::bench {

namespace {

struct Start {
  double seconds = -1;  // exec to the first top-level window mapped; < 0 when none was mapped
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
      }
    }
    if (start.seconds >= 0) break;
    const int elapsed = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count());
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
    rows.push_back({time_label, "-", "-", -1, "<= 1.2", 1.2, "skipped: --kalmora and --bare-window not given"});
    return;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    rows.push_back({time_label, "-", "-", -1, "<= 1.2", 1.2, "skipped: no X display (scripts/bench starts Xvfb)"});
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
  std::vector<double> times[kSides];
  std::vector<double> peaks[kSides];
  bool mapped = true;
  for (int i = 0; i < options.reps; ++i) {
    for (int side = 0; side < kSides; ++side) {
      const Start s = start(side);
      mapped = mapped && s.seconds >= 0;
      times[side].push_back(s.seconds);
      peaks[side].push_back(s.peak_rss);
    }
  }
  XCloseDisplay(display);
  if (!mapped) {
    rows.push_back({time_label, "-", "-", -1, "<= 1.2", 1.2, "no window was mapped within 20 s"});
    return;
  }
  const double engine = Median(times[0]);
  const double engine_rss = Median(peaks[0]);
  const double bare = Median(times[1]);
  const double bare_rss = Median(peaks[1]);
  const double same = Median(times[2]);
  const double same_rss = Median(peaks[2]);
  // The empty window draws no text, so it never pays for fonts; shown for information.
  const std::string empty_note = "(the empty window draws no text)";
  rows.push_back({time_label, FormatSeconds(engine), FormatSeconds(bare) + " (bare)", engine / bare, "<= 1.2",
                  1.2, empty_note});
  rows.push_back({rss_label, FormatBytes(engine_rss), FormatBytes(bare_rss) + " (bare)",
                  engine_rss / bare_rss, "<= 1.2", 1.2, empty_note});
  rows.push_back({"7c start-up: exec to window mapped vs bare Qt, same widgets", FormatSeconds(engine),
                  FormatSeconds(same) + " (widgets)", engine / same, "<= 1.2", 1.2, ""});
  rows.push_back({"7d start-up: peak RSS vs bare Qt, same widgets", FormatBytes(engine_rss),
                  FormatBytes(same_rss) + " (widgets)", engine_rss / same_rss, "<= 1.2", 1.2, ""});
}

}  // namespace kalmora::bench
