// Which proxy, if any, a request goes through.
#ifndef VELNOR_PLATFORM_PROXY_H_
#define VELNOR_PLATFORM_PROXY_H_

#include <string>
#include <string_view>

namespace platform {

/// The proxy settings, as read from the environment once.
struct ProxyConfig {
  std::string http_proxy;  ///< HTTP_PROXY, or http_proxy when that is empty.
  std::string no_proxy;    ///< NO_PROXY, or no_proxy when that is empty.
  bool cgi = false;        ///< REQUEST_METHOD is set and not empty.

  static ProxyConfig FromEnvironment();
};

/// The decision for one request.
struct ProxyChoice {
  bool refused = false;  ///< The request must fail; |error| says why.
  std::string proxy;     ///< Proxy URL to use (with a scheme); empty: direct.
  std::string error;     ///< Never holds the proxy setting's value.
};

/// Chooses the proxy for a request to |host| (a name or an IP literal,
/// without brackets) on |port|. While a proxy is set, REQUEST_METHOD refuses
/// every request, wherever it would go.
ProxyChoice ChooseProxy(const ProxyConfig& config, std::string_view host,
                        int port);

}  // namespace platform

#endif  // VELNOR_PLATFORM_PROXY_H_
