// RealSystem's shell commands: "/bin/sh -c COMMAND" started with posix_spawn.
// The child starts with no signal blocked and with the default action for
// the interrupt, quit and broken-pipe signals, whatever this process has
// blocked or ignored for its own threads.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "platform/files/file_system.h"
#include "platform/system.h"
#include "platform/text/utf8.h"

extern char** environ;

namespace {

// posix_spawn attributes that undo this process's signal set-up in the child.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attributes_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// Starts the shell on `command`; the child's pid, or nullopt when it cannot
// be started. `actions` may be null.
std::optional<pid_t> StartShell(const std::string& command,
                                const posix_spawn_file_actions_t* actions) {
  const SpawnAttributes attributes;
  char shell[] = "/bin/sh";
  char flag[] = "-c";
  std::string text = command;
  char* argv[] = {shell, flag, text.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, shell, actions, attributes.get(), argv, environ) != 0) return std::nullopt;
  return pid;
}

// The wait status of `pid`, or -1 when it cannot be had.
int WaitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Runs `command` with its standard output on the write end of a new pipe
// and reads the read end. nullopt when the pipe or the shell cannot be had
// or reading fails.
std::optional<std::string> CaptureOutput(const std::string& command) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  const std::optional<pid_t> pid = StartShell(command, &actions);
  posix_spawn_file_actions_destroy(&actions);
  close(ends[1]);
  std::optional<std::string> output;
  if (pid) output = files::ReadAll(ends[0], "shell output").content;
  close(ends[0]);
  if (pid) WaitFor(*pid);
  return output;
}

}  // namespace

int RealSystem::RunShell(const std::string& command) {
  const std::optional<pid_t> pid = StartShell(command, nullptr);
  if (!pid) return -1;
  return WaitFor(*pid);
}

std::optional<std::string> RealSystem::CaptureShell(const std::string& command) {
  std::optional<std::string> output = CaptureOutput(command);
  // Output that is not UTF-8 cannot be read as text.
  if (output && !text::IsValidUtf8(*output)) return std::nullopt;
  return output;
}
