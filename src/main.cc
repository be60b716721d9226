// velnorclient: keeps one Velnor dynamic-DNS host name pointed at the public
// IPv4 address of the network it runs on.
#include <curl/curl.h>

#include "platform/http_curl.h"
#include "platform/logger.h"
#include "platform/process.h"
#include "platform/proxy.h"
#include "src/velnorclient.h"

int main(int argc, char** argv) {
  platform::InstallSignalHandlers();
  // Nothing else in the process may call libcurl before this.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int status;
  {
    platform::CurlHttpClient http(platform::ProxyConfig::FromEnvironment());
    const platform::Platform real{
        .http_get = [&http](const std::string& url) { return http.Get(url); },
        .sleep = platform::SleepFor,
        .log = platform::Log,
    };
    status = VelnorMain(argc, argv, real);
  }
  curl_global_cleanup();
  return status;
}
