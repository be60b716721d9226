#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/console.h"

namespace platform {

namespace {

void OnInterrupt(int) { _exit(2); }

}  // namespace

bool HoldStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one, as every lower one is open.
    int opened = open("/dev/null", O_RDWR);
    if (opened != fd) {
      if (opened >= 0) close(opened);
      return false;
    }
  }
  return true;
}

void InstallSignalHandlers() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);

  // Started with interrupts ignored (a background job of a shell that does
  // no job control), it keeps ignoring them: a Ctrl+C is then meant for
  // the job in the foreground.
  struct sigaction current {};
  sigaction(SIGINT, nullptr, &current);
  if (current.sa_handler == SIG_IGN) return;
  struct sigaction interrupt {};
  interrupt.sa_handler = OnInterrupt;
  sigemptyset(&interrupt.sa_mask);
  sigaction(SIGINT, &interrupt, nullptr);
}

void ExitProcess(int status) { _exit(status); }

void FatalStop(std::string_view message, std::string_view where) {
  std::string text = "panic: ";
  text += message;
  text += "\n\nvelnorclient stopped in ";
  text += where;
  text += "\n";
  WriteAll(kStderr, text);
  ExitProcess(2);
}

void SleepFor(std::chrono::seconds duration) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(duration.count());
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) ==
         EINTR) {
  }
}

}  // namespace platform
