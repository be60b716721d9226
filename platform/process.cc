#include "platform/process.h"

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

void InstallSignalHandlers() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);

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
