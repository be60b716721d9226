// Preloaded into the built program by end-to-end tests (LD_PRELOAD): every
// sleep of a second or more is cut to VELNOR_TEST_SLEEP_MS milliseconds
// (default 100), and the length it was asked for, in whole seconds, is
// appended as a line to the file VELNOR_TEST_SLEEP_LOG names, if any. So a
// test runs several polling cycles in a moment and still sees what the
// program asked for. The program itself knows nothing of this.
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr long long kNanos = 1'000'000'000;

long long ToNanos(const timespec& t) {
  return static_cast<long long>(t.tv_sec) * kNanos + t.tv_nsec;
}

timespec FromNanos(long long n) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(n / kNanos);
  t.tv_nsec = static_cast<long>(n % kNanos);
  return t;
}

long long ShortNanos() {
  const char* ms = std::getenv("VELNOR_TEST_SLEEP_MS");
  return (ms != nullptr ? std::atoll(ms) : 100) * 1'000'000;
}

void Record(long long asked_nanos) {
  const char* path = std::getenv("VELNOR_TEST_SLEEP_LOG");
  if (path == nullptr || *path == '\0') return;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[32];
  int n = std::snprintf(line, sizeof line, "%lld\n",
                        (asked_nanos + kNanos / 2) / kNanos);
  if (n > 0) (void)!write(fd, line, static_cast<size_t>(n));
  close(fd);
}

// The length a sleep is cut to, or |asked| itself when it is short anyway.
long long Shortened(long long asked) {
  if (asked < kNanos) return asked;
  Record(asked);
  return ShortNanos();
}

}  // namespace

extern "C" int clock_nanosleep(clockid_t clock, int flags,
                               const timespec* request, timespec* remain) {
  using Fn = int (*)(clockid_t, int, const timespec*, timespec*);
  static const Fn real =
      reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "clock_nanosleep"));
  if (flags & TIMER_ABSTIME) {
    timespec now{};
    clock_gettime(clock, &now);
    const long long asked = ToNanos(*request) - ToNanos(now);
    const timespec until = FromNanos(ToNanos(now) + Shortened(asked));
    return real(clock, flags, &until, remain);
  }
  const timespec length = FromNanos(Shortened(ToNanos(*request)));
  return real(clock, flags, &length, remain);
}

extern "C" int nanosleep(const timespec* request, timespec* remain) {
  using Fn = int (*)(const timespec*, timespec*);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "nanosleep"));
  const timespec length = FromNanos(Shortened(ToNanos(*request)));
  return real(&length, remain);
}
