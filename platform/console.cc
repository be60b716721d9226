#include "platform/console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace platform {

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The stream was left non-blocking by whoever reads it: wait until it
      // takes more, so that a line is never cut short.
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
      continue;
    }
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string JoinLine(std::initializer_list<std::string_view> values) {
  std::string line;
  bool first = true;
  for (std::string_view v : values) {
    if (!first) line += ' ';
    line += v;
    first = false;
  }
  line += '\n';
  return line;
}

void PrintLine(std::initializer_list<std::string_view> values) {
  WriteAll(kStdout, JoinLine(values));
}

void PrintFormat(std::string_view format, std::string_view text) {
  std::string out(format);
  if (std::size_t at = out.find("%s"); at != std::string::npos) {
    out.replace(at, 2, text);
  }
  WriteAll(kStdout, out);
}

}  // namespace platform
