#include "src/update.h"

#include "platform/process.h"

namespace {

constexpr char kUpdatePrefix[] = "http://" VELNOR_UPDATE_HOST "/ddns/update/";

// Stands in for the domain key wherever the update URL is shown.
constexpr char kKeyMask[] = "xxxxx";

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

}  // namespace

std::string EncodePathSegment(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string UpdateURL(const std::string& username, const std::string& authpass,
                      const std::string& domain, const std::string& address,
                      bool mask_key) {
  std::string url = kUpdatePrefix;
  for (const std::string* segment : {&username, &authpass, &domain, &address}) {
    url += (mask_key && segment == &authpass) ? std::string(kKeyMask)
                                              : EncodePathSegment(*segment);
    url += '/';
  }
  return url;
}

void UpdateExchange(const platform::Platform& p, const std::string& username,
                    const std::string& authpass, const std::string& domain,
                    const std::string& address) {
  platform::HttpResult result =
      p.http_get(UpdateURL(username, authpass, domain, address, false));
  if (result.outcome == platform::HttpResult::Outcome::kFailed) {
    platform::FatalStop("Get " +
                            UpdateURL(username, authpass, domain, address,
                                      true) +
                            ": " + result.error,
                        "the update request");
  }
  // A body that broke off counts as far as it came: only a whole "success"
  // or "noneed" is read as one.
  const std::string resp = std::move(result.body);
  result = {};
  if (resp == "success") {
    p.log({"更新成功，当前IP为", address});
  } else if (resp == "noneed") {
    p.log({"IP未变化，无需更新"});
  } else {
    p.log({"更新失败，错误码", resp});
  }
}
