// The HTTP client on top of libcurl.
#ifndef VELNOR_PLATFORM_HTTP_CURL_H_
#define VELNOR_PLATFORM_HTTP_CURL_H_

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/http.h"
#include "platform/proxy.h"

namespace platform {

/// Bounds on one request. The defaults are what the program runs with; tests
/// shorten them.
struct HttpLimits {
  /// Name resolution plus TCP connect, per hop.
  std::chrono::milliseconds connect_timeout{30'000};
  /// From the start of a hop until its reply head is complete. Running out
  /// counts as a request that could not be made.
  std::chrono::milliseconds head_timeout{60'000};
  /// Longest pause between two pieces of the body. Running out counts as a
  /// body that broke off.
  std::chrono::milliseconds body_idle_timeout{60'000};
  /// Largest decoded body kept; a longer one counts as a body that broke off.
  std::size_t max_body_bytes = 1 << 20;
  /// One GET as a whole, from the start of its first hop to the last byte of
  /// its final body, redirects and a resend included. Running out before the
  /// final reply head counts as a request that could not be made; running
  /// out in its body, as a body that broke off.
  std::chrono::milliseconds request_timeout{120'000};
};

/// Whom the client trusts when it speaks TLS to an https:// proxy.
struct ProxyTrust {
  /// PEM certificates that the proxy's certificate must chain to, in place
  /// of the system's store. Empty (as the program runs): the system's store.
  std::string ca_pem;
};

/// A plain-HTTP GET client that keeps one libcurl handle, so idle
/// connections are reused (for at most 90 seconds). Not thread-safe.
/// curl_global_init() must have run before the first one is made.
class CurlHttpClient {
 public:
  explicit CurlHttpClient(ProxyConfig proxy, HttpLimits limits = {},
                          ProxyTrust trust = {});
  ~CurlHttpClient();
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  /// Sends "GET" for |url| (http:// only) with exactly the Host, User-Agent
  /// and "Accept-Encoding: gzip" header lines, follows up to nine redirects
  /// and hands over the last reply, whatever its status.
  HttpResult Get(const std::string& url);

  /// Closes every connection kept for reuse. The next Get opens a new one.
  void CloseIdleConnections();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace platform

#endif  // VELNOR_PLATFORM_HTTP_CURL_H_
