#include "src/getmyip.h"

#include "platform/process.h"

namespace {

constexpr char kWhoIsMeURL[] = "http://" VELNOR_ECHO_HOST "/ddns/whoisme.php";

}  // namespace

std::string GetMyIP1(const platform::Platform& p, std::string* failure) {
  platform::HttpResult resp = p.http_get(kWhoIsMeURL);
  switch (resp.outcome) {
    case platform::HttpResult::Outcome::kFailed:
      if (failure != nullptr) *failure = std::move(resp.error);
      return kLookupFailed;
    case platform::HttpResult::Outcome::kBrokenBody: {
      // Half an address is worse than none: stop rather than send it.
      std::string error = std::move(resp.error);
      resp = {};
      platform::FatalStop(error, "the address lookup");
    }
    case platform::HttpResult::Outcome::kComplete:
      break;
  }
  // The body is the address exactly as sent: no trimming, no checks, so an
  // unchanged address compares equal byte for byte.
  return std::move(resp.body);
}
