/*
 * Runs child processes and collects their standard output: Capture spawns and reads,
 * MeasureInChild uses it to rerun this executable and parse one sample, and ReportSample prints
 * that sample in the child, so its format and the sscanf pattern must change together.
 */
#include "bench/Processes.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "bench/BenchFiles.h"

extern char** environ;

namespace kalmora::bench {

Sample MeasureInChild(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/proc/self/exe"};
  argv.insert(argv.end(), args.begin(), args.end());
  int status = 0;
  const std::string output = Capture(argv, {}, status);
  Sample sample;
  if (status != 0 || std::sscanf(output.c_str(), "wall=%lf cpu=%lf", &sample.wall, &sample.cpu) != 2) {
    errno = 0;
    Fail("child run failed: " + output.substr(0, 200));
  }
  return sample;
}

void ReportSample(const Sample& sample) { std::printf("wall=%.9f cpu=%.9f\n", sample.wall, sample.cpu); }

// status gets the raw waitpid value, so exit code 3 arrives as 768; -1 means the spawn itself
// failed.
std::string Capture(const std::vector<std::string>& argv, const std::vector<std::string>& env, int& status) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) Fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  std::vector<std::string> environment(env);
  // Inherited entries go after env's, so a first-match lookup such as getenv finds the caller's
  // value.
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
    // Reads to end of file before waitpid: a child blocked on a full pipe would never exit.
    while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
      output.append(buffer, static_cast<std::size_t>(got));
    ::waitpid(pid, &status, 0);
  } else {
    status = -1;
  }
  ::close(pipe_fds[0]);
  return output;
}

}  // namespace kalmora::bench
