// Timestamped log lines on standard error.
#ifndef VELNOR_PLATFORM_LOGGER_H_
#define VELNOR_PLATFORM_LOGGER_H_

#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

namespace platform {

/// "YYYY/MM/DD HH:MM:SS " (local time, 24-hour clock), then |values| byte for
/// byte joined by single spaces, then one line feed, also when the last value
/// already ends in one.
std::string FormatLogLine(const std::tm& local_time,
                          std::initializer_list<std::string_view> values);

/// Writes one log line stamped with the current local time to standard
/// error, in a single write.
void Log(std::initializer_list<std::string_view> values);

}  // namespace platform

#endif  // VELNOR_PLATFORM_LOGGER_H_
