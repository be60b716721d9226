// velnorclient: keeps one Velnor dynamic-DNS host name pointed at the public
// IPv4 address of the network it runs on.
#include <curl/curl.h>

#include "platform/http_curl.h"
#include "platform/logger.h"
#include "platform/process.h"
#include "platform/proxy.h"
#include "src/velnorclient.h"

int main(int argc, char** argv) {
  // Before anything opens a descriptor: a socket must never take the number
  // of a standard stream that was closed at start.
  if (!platform::HoldStandardStreams()) {
    platform::FatalStop("cannot open /dev/null for a closed standard stream",
                        "start-up checks");
  }
  platform::InstallSignalHandlers();
  // Nothing else in the process may call libcurl before this.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int status;
  {
    platform::CurlHttpClient http(platform::ProxyConfig::FromEnvironment());
    const platform::Platform real{
        .http_get = [&http](const std::string& url) { return http.Get(url); },
        .sleep =
            [&http](std::chrono::seconds duration) {
              // Connections are reused for at most 90 seconds, so none kept
              // now could serve the next cycle; holding one through the
              // sleep would only let a stray reply on it pass for the next.
              http.CloseIdleConnections();
              platform::SleepFor(duration);
            },
        .log = platform::Log,
    };
    status = VelnorMain(argc, argv, real);
  }
  curl_global_cleanup();
  return status;
}
