/*
 * Builds each log line by putting a local-time stamp in front of the joined values, and Log hands
 * the finished line to standard error in one WriteAll call.
 */
#include "platform/logger.h"

#include <cstdio>

#include "platform/console.h"

namespace platform {

std::string FormatLogLine(const std::tm& local_time,
                          std::initializer_list<std::string_view> values) {
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ",
                local_time.tm_year + 1900, local_time.tm_mon + 1,
                local_time.tm_mday, local_time.tm_hour, local_time.tm_min,
                local_time.tm_sec);
  return stamp + JoinLine(values);
}

void Log(std::initializer_list<std::string_view> values) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's struct instead of shared static storage.
  localtime_r(&now, &local);
  WriteAll(kStderr, FormatLogLine(local, values));
}

}  // namespace platform
