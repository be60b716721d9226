#include "src/update.h"

#include <algorithm>
#include <iterator>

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

std::string MaskKey(std::string_view text, std::string_view key) {
  if (key.empty()) return std::string(text);
  const std::string upper = EncodePathSegment(key);
  std::string lower = upper;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (lower[i] == '%') {
      for (std::size_t j = i + 1; j < i + 3; ++j) {
        if (lower[j] >= 'A' && lower[j] <= 'F') lower[j] += 'a' - 'A';
      }
    }
  }
  // The forms to look for, longest first, so that an encoded key is masked
  // whole rather than the plain key inside it.
  std::string_view forms[] = {upper, lower, key};
  std::sort(std::begin(forms), std::end(forms),
            [](std::string_view a, std::string_view b) {
              return a.size() > b.size();
            });
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    auto form = std::find_if(
        std::begin(forms), std::end(forms),
        [&](std::string_view f) { return text.substr(at).starts_with(f); });
    if (form != std::end(forms)) {
      out += kKeyMask;
      at += form->size();
    } else {
      out += text[at++];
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
    // An error page from a proxy may quote the request URL, key and all.
    p.log({"更新失败，错误码", MaskKey(resp, authpass)});
  }
}
