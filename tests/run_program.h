// Runs the built velnorclient binary in a child process for end-to-end tests:
// exact argv (argv[0] included), exact environment, both output streams
// captured byte for byte.
#ifndef VELNOR_TESTS_RUN_PROGRAM_H_
#define VELNOR_TESTS_RUN_PROGRAM_H_

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

struct ProgramOptions {
  std::string binary = VELNOR_BINARY;
  std::vector<std::string> argv;  ///< argv[0] included.
  /// The whole environment. By default only a proxy on a closed loopback
  /// port, so that a request made by mistake never leaves the machine.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8",
                                  "HTTP_PROXY=http://127.0.0.1:9"};
  enum class Stdout { kPipe, kClosed, kBrokenPipe } stdout_mode = Stdout::kPipe;
  /// Standard descriptors (of 0, 1 and 2) that the program starts with
  /// closed, as some supervisors start their children.
  std::vector<int> closed_fds;
  /// Standard error is a pipe set non-blocking, as a reader may leave it.
  bool nonblocking_stderr = false;
  /// The program starts with SIGINT ignored, as a background job of a
  /// non-interactive shell does.
  bool sigint_ignored = false;
  /// When set, every sleep of a second or more is cut to this length (a
  /// preloaded library does it; the program is not changed).
  std::optional<std::chrono::milliseconds> short_sleep;
  /// With |short_sleep|: a file that gets one line per long sleep, the length
  /// asked for in whole seconds.
  std::string sleep_log;
};

struct ProgramResult {
  std::string out;
  std::string err;
  int exit_status = -1;  ///< -1 when the process did not exit normally.
  int signal = 0;        ///< The signal that ended it, if one did.
};

/// argv for the program as tests usually start it: "velnorclient" then
/// |args|.
std::vector<std::string> Args(std::vector<std::string> args);

class RunningProgram {
 public:
  explicit RunningProgram(const ProgramOptions& options);
  ~RunningProgram();  // kills the process if it still runs
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  pid_t pid() const { return pid_; }
  /// Reads output until standard error holds |needle| or the time is up.
  bool WaitForStderr(std::string_view needle,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Signal(int sig);
  /// Waits for the process to end (killing it after |timeout|) and returns
  /// everything it wrote.
  ProgramResult Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  const std::string& err() const { return err_; }
  const std::string& out() const { return out_; }

 private:
  // Reads what is ready, waiting at most |timeout|; false once both streams
  // are at their end.
  bool Pump(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  bool reaped_ = false;
  int wait_status_ = 0;
};

/// Starts the program and waits for it to end.
ProgramResult RunProgram(const ProgramOptions& options);

}  // namespace testing_support

#endif  // VELNOR_TESTS_RUN_PROGRAM_H_
