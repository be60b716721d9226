#include "platform/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <optional>

namespace platform {

namespace {

constexpr char kCgiRefusal[] =
    "refusing to use HTTP_PROXY while REQUEST_METHOD is set";
constexpr char kBadScheme[] = "unsupported proxy scheme";

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.substr(s.size() - suffix.size()) == suffix;
}

// An IP address: IPv4 in the first four bytes, or IPv6 in all sixteen. An
// IPv4-mapped IPv6 address is taken as the IPv4 address it holds.
struct Ip {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};
  bool operator==(const Ip&) const = default;
};

std::optional<Ip> ParseIp(std::string_view text) {
  std::string s(text);
  Ip ip;
  // An IPv4 literal fills only the first four bytes and the rest stay zero, so two parsed IPv4
  // values compare equal exactly when their addresses do.
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return std::nullopt;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0,
                                                0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped, kMapped + 12, a6.s6_addr)) {
    std::copy(a6.s6_addr + 12, a6.s6_addr + 16, ip.bytes.begin());
    return ip;
  }
  ip.v6 = true;
  std::copy(a6.s6_addr, a6.s6_addr + 16, ip.bytes.begin());
  return ip;
}

bool IsLoopback(const Ip& ip) {
  // Any 127.x.x.x counts as loopback, but for IPv6 only ::1 does.
  if (!ip.v6) return ip.bytes[0] == 127;
  static constexpr std::array<unsigned char, 16> kOne = {
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kOne;
}

std::optional<int> ParseNumber(std::string_view s, int max) {
  int value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Rejects empty text, trailing characters, overflow and values outside 0 to |max|.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() ||
      value < 0 || value > max) {
    return std::nullopt;
  }
  return value;
}

// Whether |ip| lies in the range "address/bits" given by |entry|.
bool InRange(std::string_view entry, const Ip& ip) {
  // EntryMatches calls this only for entries that hold a "/", so slash is a real position.
  std::size_t slash = entry.find('/');
  std::optional<Ip> base = ParseIp(entry.substr(0, slash));
  // An IPv4 range never covers an IPv6 host, or the reverse, and a mapped IPv6 address has already
  // become IPv4 here.
  if (!base || base->v6 != ip.v6) return false;
  std::optional<int> bits =
      ParseNumber(entry.substr(slash + 1), base->v6 ? 128 : 32);
  if (!bits) return false;
  int full = *bits / 8;
  int rest = *bits % 8;
  if (!std::equal(ip.bytes.begin(), ip.bytes.begin() + full,
                  base->bytes.begin())) {
    return false;
  }
  if (rest == 0) return true;
  unsigned mask = (0xffu << (8 - rest)) & 0xffu;
  return (ip.bytes[full] & mask) == (base->bytes[full] & mask);
}

// Splits an entry into its host and optional port ("name:80", "[::1]:80",
// "10.0.0.1:80"; a bare IPv6 address has no port). False when malformed.
bool SplitHostPort(std::string_view entry, std::string_view& host,
                   std::optional<int>& port) {
  std::string_view port_text;
  bool has_port = false;
  if (!entry.empty() && entry.front() == '[') {
    std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    host = entry.substr(1, close - 1);
    std::string_view after = entry.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port_text = after.substr(1);
      has_port = true;
    }
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    std::size_t colon = entry.find(':');
    host = entry.substr(0, colon);
    port_text = entry.substr(colon + 1);
    has_port = true;
  } else {
    host = entry;
  }
  if (has_port) {
    port = ParseNumber(port_text, 65535);
    if (!port) return false;
  }
  // An entry such as ":80" or "[]" yields an empty host and is rejected.
  return !host.empty();
}

// Whether one NO_PROXY entry (trimmed, lower case) covers |host|.
bool EntryMatches(std::string_view entry, std::string_view host,
                  const std::optional<Ip>& host_ip, int port) {
  if (entry == "*") return true;
  if (entry.find('/') != std::string_view::npos) {
    return host_ip && InRange(entry, *host_ip);
  }
  std::string_view name;
  std::optional<int> entry_port;
  if (!SplitHostPort(entry, name, entry_port)) return false;
  if (entry_port && *entry_port != port) return false;
  if (std::optional<Ip> entry_ip = ParseIp(name)) {
    return host_ip && *host_ip == *entry_ip;
  }
  if (host_ip) return false;  // a name never covers an IP literal
  // A "*." prefix becomes ".", so "*.corp.lan" and ".corp.lan" both match subdomains only, never
  // "corp.lan" itself.
  if (name.starts_with("*.")) name.remove_prefix(1);
  if (name.starts_with(".")) {
    // Subdomains only.
    return host.size() > name.size() && EndsWith(host, name);
  }
  // A plain name covers itself and its subdomains: "lan" covers "lan" and "a.lan" but not "plan".
  return host == name ||
         (host.size() > name.size() && EndsWith(host, name) &&
          host[host.size() - name.size() - 1] == '.');
}

bool NoProxyCovers(std::string_view no_proxy, std::string_view host,
                   const std::optional<Ip>& host_ip, int port) {
  while (!no_proxy.empty()) {
    std::size_t comma = no_proxy.find(',');
    std::string entry = Lower(Trim(no_proxy.substr(0, comma)));
    // Advancing past the entry before matching keeps the loop moving when an entry is empty, as
    // with ",," or a trailing comma.
    no_proxy = comma == std::string_view::npos ? std::string_view()
                                               : no_proxy.substr(comma + 1);
    if (!entry.empty() && EntryMatches(entry, host, host_ip, port)) {
      return true;
    }
  }
  return false;
}

ProxyChoice Refuse(const char* why) {
  ProxyChoice choice;
  choice.refused = true;
  choice.error = why;
  return choice;
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment() {
  ProxyConfig config;
  config.http_proxy = Env("HTTP_PROXY");
  if (config.http_proxy.empty()) config.http_proxy = Env("http_proxy");
  config.no_proxy = Env("NO_PROXY");
  if (config.no_proxy.empty()) config.no_proxy = Env("no_proxy");
  config.cgi = !Env("REQUEST_METHOD").empty();
  return config;
}

ProxyChoice ChooseProxy(const ProxyConfig& config, std::string_view host,
                        int port) {
  // With no proxy setting the request goes direct, and the CGI refusal below is skipped too.
  if (config.http_proxy.empty()) return {};
  // A CGI program gets a request's "Proxy:" header as HTTP_PROXY, so under
  // CGI the environment cannot be trusted: no request is made at all, not
  // even one that would go direct.
  if (config.cgi) return Refuse(kCgiRefusal);
  std::string name = Lower(host);
  std::optional<Ip> ip = ParseIp(name);
  // Loopback targets go direct whatever NO_PROXY says; the host is lowered first, so "LOCALHOST"
  // counts as localhost.
  if (name == "localhost" || (ip && IsLoopback(*ip))) return {};
  if (NoProxyCovers(config.no_proxy, name, ip, port)) return {};

  ProxyChoice choice;
  choice.proxy = config.http_proxy;
  std::size_t sep = choice.proxy.find("://");
  if (sep == std::string::npos) {
    choice.proxy.insert(0, "http://");
    sep = 4;
  }
  // The scheme is compared in lower case, but the returned URL keeps its original spelling.
  std::string scheme = Lower(std::string_view(choice.proxy).substr(0, sep));
  if (scheme != "http" && scheme != "https" && scheme != "socks5" &&
      scheme != "socks5h") {
    return Refuse(kBadScheme);
  }
  return choice;
}

}  // namespace platform
