// The HTTP client the program talks to its two endpoints through.
#ifndef VELNOR_PLATFORM_HTTP_H_
#define VELNOR_PLATFORM_HTTP_H_

#include <string>

namespace platform {

/// What one GET came to.
struct HttpResult {
  enum class Outcome {
    kFailed,      ///< No reply at all: |error| says why, |body| is empty.
    kComplete,    ///< A reply whose body was read to its end.
    kBrokenBody,  ///< A reply whose body broke off: |body| holds the bytes
                  ///< received so far, |error| says why it stopped.
  };
  Outcome outcome = Outcome::kFailed;
  int status = 0;      ///< Status code of the last reply, when there was one.
  std::string body;    ///< Transfer and gzip content codings already undone.
  std::string error;   ///< Cause text; never holds the URL's path or a proxy
                       ///< setting.
};

}  // namespace platform

#endif  // VELNOR_PLATFORM_HTTP_H_
