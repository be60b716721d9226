#include "tests/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<char*> CStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::vector<std::string> Args(std::vector<std::string> args) {
  args.insert(args.begin(), "velnorclient");
  return args;
}

RunningProgram::RunningProgram(const ProgramOptions& options) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  std::vector<std::string> env_strings = options.env;
  if (options.short_sleep) {
    env_strings.push_back("LD_PRELOAD=" VELNOR_SHORT_SLEEP);
    env_strings.push_back("VELNOR_TEST_SLEEP_MS=" +
                          std::to_string(options.short_sleep->count()));
    if (!options.sleep_log.empty()) {
      env_strings.push_back("VELNOR_TEST_SLEEP_LOG=" + options.sleep_log);
    }
    // A sanitizer build wants its runtime loaded first; the preloaded
    // library comes before it, which is harmless here.
    env_strings.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
  }
  std::vector<char*> argv = CStrings(options.argv);
  std::vector<char*> env = CStrings(env_strings);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    dup2(devnull, 0);
    switch (options.stdout_mode) {
      case ProgramOptions::Stdout::kPipe:
        dup2(out_pipe[1], 1);
        break;
      case ProgramOptions::Stdout::kClosed:
        close(1);
        break;
      case ProgramOptions::Stdout::kBrokenPipe: {
        int broken[2];
        if (pipe(broken) != 0) _exit(127);
        close(broken[0]);
        dup2(broken[1], 1);
        close(broken[1]);
        break;
      }
    }
    if (options.nonblocking_stderr) {
      fcntl(err_pipe[1], F_SETFL, fcntl(err_pipe[1], F_GETFL) | O_NONBLOCK);
    }
    dup2(err_pipe[1], 2);
    for (int fd : options.closed_fds) close(fd);
    // The test runner may ignore SIGPIPE or block SIGINT; the program must
    // start with the defaults a shell gives it.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGINT, options.sigint_ignored ? SIG_IGN : SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(options.binary.c_str(), argv.data(), env.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
}

RunningProgram::~RunningProgram() {
  if (!reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

bool RunningProgram::Pump(std::chrono::milliseconds timeout) {
  pollfd fds[2];
  int n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (n == 0) return false;
  if (poll(fds, static_cast<nfds_t>(n), static_cast<int>(timeout.count())) <= 0) {
    return true;
  }
  for (int i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    char buf[4096];
    ssize_t got = read(fds[i].fd, buf, sizeof buf);
    bool is_out = fds[i].fd == out_fd_;
    if (got <= 0) {
      close(fds[i].fd);
      (is_out ? out_fd_ : err_fd_) = -1;
    } else {
      (is_out ? out_ : err_).append(buf, static_cast<size_t>(got));
    }
  }
  return true;
}

bool RunningProgram::WaitForStderr(std::string_view needle,
                                   std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (err_.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0 || !Pump(left)) {
      return err_.find(needle) != std::string::npos;
    }
  }
  return true;
}

void RunningProgram::Signal(int sig) { kill(pid_, sig); }

ProgramResult RunningProgram::Wait(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline && Pump(std::chrono::milliseconds(100))) {
  }
  // Both streams are at their end (or were never open): wait for the exit.
  while (!reaped_ && Clock::now() < deadline) {
    if (waitpid(pid_, &wait_status_, WNOHANG) == pid_) {
      reaped_ = true;
    } else {
      usleep(10'000);
    }
  }
  if (!reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &wait_status_, 0);
    reaped_ = true;
  }
  ProgramResult result;
  result.out = out_;
  result.err = err_;
  if (WIFEXITED(wait_status_)) result.exit_status = WEXITSTATUS(wait_status_);
  if (WIFSIGNALED(wait_status_)) result.signal = WTERMSIG(wait_status_);
  return result;
}

ProgramResult RunProgram(const ProgramOptions& options) {
  RunningProgram program(options);
  return program.Wait();
}

}  // namespace testing_support
