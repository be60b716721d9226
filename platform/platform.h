// The few services of the machine that the program's own code calls. They
// come in as one value so tests can hand in fakes that record every call.
#ifndef VELNOR_PLATFORM_PLATFORM_H_
#define VELNOR_PLATFORM_PLATFORM_H_

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/http.h"

namespace platform {

struct Platform {
  /// One GET of an absolute http:// URL, redirects followed.
  std::function<HttpResult(const std::string& url)> http_get;
  /// Blocks for the given time.
  std::function<void(std::chrono::seconds)> sleep;
  /// Writes one log line made of the values joined by single spaces.
  std::function<void(std::initializer_list<std::string_view> values)> log;
};

}  // namespace platform

#endif  // VELNOR_PLATFORM_PLATFORM_H_
