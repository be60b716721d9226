// Unbuffered output to the standard streams. Every write goes straight to the
// file descriptor, so nothing is held back when the process ends, and a write
// that fails (a closed stream, a broken pipe) is dropped without a word.
#ifndef VELNOR_PLATFORM_CONSOLE_H_
#define VELNOR_PLATFORM_CONSOLE_H_

#include <initializer_list>
#include <string>
#include <string_view>

namespace platform {

inline constexpr int kStdout = 1;
inline constexpr int kStderr = 2;

/// Writes all of |data| to |fd|, retrying short writes and waiting while a
/// non-blocking |fd| is full; other failures are ignored.
void WriteAll(int fd, std::string_view data);

/// Joins |values| with single spaces and adds a line feed; one write.
std::string JoinLine(std::initializer_list<std::string_view> values);

/// Standard output: |values| joined by single spaces, then a line feed.
void PrintLine(std::initializer_list<std::string_view> values);

/// Standard output: |format| with its one "%s" replaced by |text|, taken
/// literally; nothing is added.
void PrintFormat(std::string_view format, std::string_view text);

}  // namespace platform

#endif  // VELNOR_PLATFORM_CONSOLE_H_
