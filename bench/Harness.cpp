#include "bench/Harness.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace kalmora::bench {

double TimeOnce(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

Measured MeasurePair(int reps, const std::function<void()>& setup_engine, const std::function<void()>& engine,
                     const std::function<void()>& setup_floor, const std::function<void()>& floor) {
  std::vector<double> engine_times;
  std::vector<double> floor_times;
  for (int i = 0; i < reps; ++i) {
    // The order flips each round: neither side always runs on a machine the other has just warmed.
    const bool engine_first = i % 2 == 0;
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == engine_first) {
        setup_engine();
        engine_times.push_back(TimeOnce(engine));
      } else {
        setup_floor();
        floor_times.push_back(TimeOnce(floor));
      }
    }
  }
  return {Median(engine_times), Median(floor_times)};
}

std::string FormatSeconds(double seconds) {
  char text[32];
  if (seconds < 1e-3) {
    std::snprintf(text, sizeof text, "%.2f us", seconds * 1e6);
  } else if (seconds < 1) {
    std::snprintf(text, sizeof text, "%.2f ms", seconds * 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.2f s", seconds);
  }
  return text;
}

std::string FormatBytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
  return text;
}

void PrintTable(const std::vector<Row>& rows) {
  std::size_t widths[5] = {8, 6, 5, 5, 6};
  for (const Row& row : rows) {
    widths[0] = std::max(widths[0], row.scenario.size());
    widths[1] = std::max(widths[1], row.engine.size());
    widths[2] = std::max(widths[2], row.floor.size());
    widths[4] = std::max(widths[4], row.target.size());
  }
  widths[3] = 8;
  const auto cell = [](const std::string& text, std::size_t width) {
    std::printf("| %-*s ", static_cast<int>(width), text.c_str());
  };
  cell("scenario", widths[0]);
  cell("engine", widths[1]);
  cell("floor", widths[2]);
  cell("ratio", widths[3]);
  cell("target", widths[4]);
  std::printf("| met? |\n");
  for (std::size_t w : widths) std::printf("|%s", std::string(w + 2, '-').c_str());
  std::printf("|------|\n");
  for (const Row& row : rows) {
    char ratio[32] = "-";
    if (row.ratio >= 0) std::snprintf(ratio, sizeof ratio, "%.3f", row.ratio);
    cell(row.scenario, widths[0]);
    cell(row.engine, widths[1]);
    cell(row.floor, widths[2]);
    cell(ratio, widths[3]);
    cell(row.target, widths[4]);
    std::printf("| %s |", row.ratio < 0 ? "skip" : row.ratio <= row.limit ? "yes " : "NO  ");
    if (!row.note.empty()) std::printf(" %s", row.note.c_str());
    std::printf("\n");
  }
  std::fflush(stdout);
}

void Fail(const std::string& what) {
  std::fprintf(stderr, "bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Fail("create " + path);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written <= 0) Fail("write " + path);
    done += static_cast<std::size_t>(written);
  }
  ::close(fd);
}

void ReplaceFile(const std::string& path, const std::string& bytes) {
  WriteFile(path + ".new", bytes);
  if (::rename((path + ".new").c_str(), path.c_str()) != 0) Fail("rename " + path);
}

std::string ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("open " + path);
  std::string bytes;
  char buffer[65536];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return bytes;
}

void SyncDirectory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) Fail("open " + path);
  ::syncfs(fd);
  ::close(fd);
}

Scratch::Scratch(const std::string& parent) {
  std::string base = parent;
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    base = tmp && tmp[0] ? tmp : "/tmp";
  }
  std::string name = base + "/kalmora-bench-XXXXXX";
  if (!::mkdtemp(name.data())) Fail("mkdtemp " + name);
  path_ = name;
}

Scratch::~Scratch() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string Capture(const std::vector<std::string>& argv, const std::vector<std::string>& env, int& status) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) Fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  std::vector<std::string> environment(env);
  for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string output;
  if (rc == 0) {
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(got));
    ::waitpid(pid, &status, 0);
  } else {
    status = -1;
  }
  ::close(pipe_fds[0]);
  return output;
}

}  // namespace kalmora::bench
