#include "platform/http_curl.h"

#include <curl/curl.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/gunzip.h"

// How the bounds are kept: libcurl keeps the connect bound itself. The head
// and body bounds are checked in the progress callback, which libcurl calls
// on every pass of its loop: at once while data flows, but only about once a
// second while the connection is idle (measured on libcurl 7.88: calls at
// about 0.2 s, 1 s, 2 s, ... after an idle start). So a head or body bound
// runs out up to about a second late; with the bounds the program runs with
// that does not matter.

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kUserAgent[] = "velnorclient/1.0";
// When the tenth reply in a row is a redirect, the request fails.
constexpr int kMaxReplies = 10;
constexpr long kMaxConnectionAgeSeconds = 90;

// Cause texts. None of them holds the URL or the proxy setting.
constexpr char kTooManyRedirects[] = "stopped after 10 redirects";
constexpr char kUnsupportedScheme[] = "unsupported protocol scheme";
constexpr char kMalformedUrl[] = "malformed URL";
constexpr char kBadLocation[] = "malformed redirect location";
constexpr char kNoHandle[] = "could not set up the HTTP client";
constexpr char kClosedInHead[] =
    "connection closed before a full reply head";
constexpr char kNoReply[] = "connection closed before a reply";
constexpr char kMalformedReply[] = "malformed reply";
constexpr char kHeadTimeout[] = "timeout awaiting reply head";
constexpr char kBodyTimeout[] = "body read timeout";
constexpr char kTooLarge[] = "reply body too large";
constexpr char kBadGzip[] = "gzip: invalid data";
constexpr char kUnexpectedEof[] = "unexpected EOF";
constexpr char kConnectTimeout[] = "connect timeout";
constexpr char kRefused[] = "connection refused";
constexpr char kCannotConnect[] = "could not connect";
constexpr char kNoProxyReach[] = "could not reach the proxy";
constexpr char kProxyFailed[] = "proxy handshake failed";
constexpr char kNoResolve[] = "could not resolve host";
constexpr char kReset[] = "connection reset";
constexpr char kSendFailed[] = "send failed";
constexpr char kRecvFailed[] = "receive failed";
constexpr char kOutOfMemory[] = "out of memory";

char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' ||
                        s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The status code of "HTTP/x.y NNN reason", or nothing.
std::optional<int> ParseStatusLine(std::string_view line) {
  if (!line.starts_with("HTTP/")) return std::nullopt;
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) {
    return std::nullopt;
  }
  int status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
    status = status * 10 + (line[i] - '0');
  }
  if (line.size() > space + 4 && line[space + 4] != ' ') return std::nullopt;
  return status;
}

bool IsFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

// A CURLU handle that frees itself.
class Url {
 public:
  Url() : handle_(curl_url()) {}
  ~Url() { curl_url_cleanup(handle_); }
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;

  bool ok() const { return handle_ != nullptr; }
  bool Set(const std::string& text, unsigned int flags) {
    return handle_ && curl_url_set(handle_, CURLUPART_URL, text.c_str(),
                                   flags) == CURLUE_OK;
  }
  std::optional<std::string> Get(CURLUPart part, unsigned int flags) const {
    char* value = nullptr;
    if (!handle_ || curl_url_get(handle_, part, &value, flags) != CURLUE_OK) {
      return std::nullopt;
    }
    std::string out(value);
    curl_free(value);
    return out;
  }

 private:
  CURLU* handle_;
};

// Where one hop goes.
struct Target {
  std::string host;  // without brackets
  int port = 0;
};

// Checks that |url| is an absolute http:// URL and finds its host and port.
// Returns a cause text when it cannot be used.
const char* ParseTarget(const std::string& url, Target& target) {
  Url u;
  if (!u.Set(url, CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS)) {
    return u.ok() ? kMalformedUrl : kOutOfMemory;
  }
  std::optional<std::string> scheme = u.Get(CURLUPART_SCHEME, 0);
  if (!scheme || !EqualsIgnoreCase(*scheme, "http")) return kUnsupportedScheme;
  std::optional<std::string> host = u.Get(CURLUPART_HOST, 0);
  std::optional<std::string> port = u.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!host || host->empty() || !port) return kMalformedUrl;
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  target.host = std::move(*host);
  target.port = std::stoi(*port);
  return nullptr;
}

// Resolves a Location reference against the URL it came in reply to, the
// way RFC 3986 section 5 says.
std::optional<std::string> ResolveLocation(const std::string& base,
                                           const std::string& location) {
  Url u;
  if (!u.Set(base, CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS)) {
    return std::nullopt;
  }
  if (location.starts_with('#')) {
    // The same resource. libcurl 7.88 would take "#x" as a path segment.
    return u.Get(CURLUPART_URL, 0);
  }
  if (!u.Set(location, CURLU_NON_SUPPORT_SCHEME)) return std::nullopt;
  return u.Get(CURLUPART_URL, 0);
}

// Everything the callbacks learn about one request and its reply.
struct Hop {
  explicit Hop(const HttpLimits& l) : limits(l) {}

  const HttpLimits& limits;
  Clock::time_point start = Clock::now();
  Clock::time_point last_body;
  bool awaiting_status_line = true;
  bool any_head_line = false;
  int status = 0;
  bool head_complete = false;
  std::string location;
  std::string content_encoding;
  bool redirect = false;  // the reply is followed, so its body is dropped
  std::size_t dropped = 0;
  std::optional<GzipDecoder> gunzip;
  std::string body;
  const char* stop_cause = nullptr;  // why a callback stopped the transfer
};

size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  const size_t n = size * count;
  if (hop.head_complete) return n;  // trailer lines after a chunked body
  hop.any_head_line = true;
  std::string_view line = TrimSpace(std::string_view(data, n));
  if (hop.awaiting_status_line) {
    std::optional<int> status = ParseStatusLine(line);
    if (!status) {
      hop.stop_cause = kMalformedReply;
      return 0;
    }
    hop.status = *status;
    hop.awaiting_status_line = false;
    return n;
  }
  if (line.empty()) {
    if (hop.status < 200) {
      // An interim head; the real one follows.
      hop.awaiting_status_line = true;
      hop.location.clear();
      hop.content_encoding.clear();
      return n;
    }
    hop.head_complete = true;
    hop.last_body = Clock::now();
    hop.redirect = IsFollowedRedirect(hop.status) && !hop.location.empty();
    if (!hop.redirect &&
        EqualsIgnoreCase(TrimSpace(hop.content_encoding), "gzip")) {
      hop.gunzip.emplace();
    }
    return n;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view name = line.substr(0, colon);
  std::string_view value = TrimSpace(line.substr(colon + 1));
  if (EqualsIgnoreCase(name, "Location")) {
    if (hop.location.empty()) hop.location = value;
  } else if (EqualsIgnoreCase(name, "Content-Encoding")) {
    if (!hop.content_encoding.empty()) hop.content_encoding += ", ";
    hop.content_encoding += value;
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  const size_t n = size * count;
  const std::size_t max = hop.limits.max_body_bytes;
  hop.last_body = Clock::now();
  if (hop.redirect) {
    // Read a short body to its end so the connection can be used again;
    // give up on a long one (the redirect is followed all the same).
    hop.dropped += n;
    return hop.dropped > max ? 0 : n;
  }
  std::string_view bytes(data, n);
  if (hop.gunzip) {
    switch (hop.gunzip->Feed(bytes, hop.body, max)) {
      case GzipDecoder::Result::kOk:
        return n;
      case GzipDecoder::Result::kInvalid:
        hop.stop_cause = kBadGzip;
        return 0;
      case GzipDecoder::Result::kTooLarge:
        hop.stop_cause = kTooLarge;
        return 0;
    }
  }
  std::size_t room = hop.body.size() < max ? max - hop.body.size() : 0;
  if (n > room) {
    hop.body.append(bytes.substr(0, room));
    hop.stop_cause = kTooLarge;
    return 0;
  }
  hop.body.append(bytes);
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  Hop& hop = *static_cast<Hop*>(user);
  const Clock::time_point now = Clock::now();
  if (!hop.head_complete) {
    if (now - hop.start >= hop.limits.head_timeout) {
      hop.stop_cause = kHeadTimeout;
      return 1;
    }
  } else if (now - hop.last_body >= hop.limits.body_idle_timeout) {
    hop.stop_cause = kBodyTimeout;
    return 1;
  }
  return 0;
}

std::string WithOsError(const char* cause, long os_errno) {
  std::string out = cause;
  if (os_errno != 0) {
    out += ": ";
    out += std::generic_category().message(static_cast<int>(os_errno));
  }
  return out;
}

// Our own text for a libcurl failure. libcurl's error buffer is never used:
// it can quote the URL or the proxy setting.
std::string CauseFor(CURLcode code, long os_errno, bool via_proxy) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
      return kNoProxyReach;
    case CURLE_COULDNT_RESOLVE_HOST:
      return kNoResolve;
    case CURLE_COULDNT_CONNECT:
      if (via_proxy) return kNoProxyReach;
      if (os_errno == ECONNREFUSED) return kRefused;
      return WithOsError(kCannotConnect, os_errno);
    case CURLE_OPERATION_TIMEDOUT:
      // No overall bound is set, so this is the connect bound.
      return kConnectTimeout;
    case CURLE_PROXY:
      return kProxyFailed;
    case CURLE_GOT_NOTHING:
      return kNoReply;
    case CURLE_PARTIAL_FILE:
      return kUnexpectedEof;
    case CURLE_UNSUPPORTED_PROTOCOL:  // a reply that is not HTTP/1.x
    case CURLE_WEIRD_SERVER_REPLY:
      return kMalformedReply;
    case CURLE_SEND_ERROR:
      if (os_errno == ECONNRESET || os_errno == EPIPE) return kReset;
      return WithOsError(kSendFailed, os_errno);
    case CURLE_RECV_ERROR:
      if (os_errno == ECONNRESET) return kReset;
      // Without an OS error it is the chunked framing that is broken.
      if (os_errno == 0) return kMalformedReply;
      return WithOsError(kRecvFailed, os_errno);
    case CURLE_URL_MALFORMAT:
      return kMalformedUrl;
    case CURLE_OUT_OF_MEMORY:
      return kOutOfMemory;
    default:
      return "request failed (libcurl code " +
             std::to_string(static_cast<int>(code)) + ")";
  }
}

HttpResult Failed(std::string cause) {
  HttpResult result;
  result.outcome = HttpResult::Outcome::kFailed;
  result.error = std::move(cause);
  return result;
}

}  // namespace

struct CurlHttpClient::Impl {
  ProxyConfig proxy;
  HttpLimits limits;
  ProxyTrust trust;
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;

  void SetUp();
  HttpResult Get(const std::string& url);
  // Runs one request; |fresh| makes it open a new connection.
  CURLcode Perform(const std::string& url, const std::string& proxy_url,
                   Hop& hop, bool fresh);
  // Whether the request failed on a kept connection before any reply came.
  bool DiedUnused(CURLcode code, const Hop& hop);
};

CURLcode CurlHttpClient::Impl::Perform(const std::string& url,
                                       const std::string& proxy_url, Hop& hop,
                                       bool fresh) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // An empty string means direct, whatever the environment says.
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy_url.c_str());
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &hop);
  return curl_easy_perform(curl);
}

bool CurlHttpClient::Impl::DiedUnused(CURLcode code, const Hop& hop) {
  if (hop.any_head_line || hop.stop_cause) return false;
  if (code != CURLE_SEND_ERROR && code != CURLE_RECV_ERROR &&
      code != CURLE_GOT_NOTHING) {
    return false;
  }
  long new_connections = 0;
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &new_connections);
  return new_connections == 0;
}

void CurlHttpClient::Impl::SetUp() {
  curl = curl_easy_init();
  if (!curl) return;
  // Besides Host and User-Agent, which libcurl writes first, the only line
  // is Accept-Encoding. An empty "Name:" entry keeps libcurl's own line out.
  for (const char* line :
       {"Accept:", "Accept-Encoding: gzip", "Proxy-Connection:"}) {
    curl_slist* grown = curl_slist_append(headers, line);
    if (!grown) {
      curl_easy_cleanup(curl);
      curl = nullptr;
      return;
    }
    headers = grown;
  }
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                   static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // One list for server and proxy: the "Proxy-Connection:" entry above is
  // what keeps libcurl's "Proxy-Connection: Keep-Alive" out.
  curl_easy_setopt(curl, CURLOPT_HEADEROPT,
                   static_cast<long>(CURLHEADER_UNIFIED));
  // The proxy is chosen by us for every hop; keep libcurl from reading
  // no_proxy from the environment.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, kMaxConnectionAgeSeconds);
  if (!trust.ca_pem.empty()) {
    curl_blob ca{trust.ca_pem.data(), trust.ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO_BLOB, &ca);
  }
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(limits.connect_timeout.count()));
  // Do not wait for a hung name lookup when the handle goes.
  curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeaderLine);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
}

HttpResult CurlHttpClient::Impl::Get(const std::string& url) {
  if (!curl) return Failed(kNoHandle);
  std::string current = url;
  for (int reply = 1;; ++reply) {
    Target target;
    if (const char* cause = ParseTarget(current, target)) return Failed(cause);
    ProxyChoice choice = ChooseProxy(proxy, target.host, target.port);
    if (choice.refused) return Failed(choice.error);

    // A connection kept from an earlier request may have been closed by the
    // server just as it was picked; libcurl 7.88 does not always notice in
    // time. When such a connection failed before any reply came, the GET is
    // sent once more on a new connection.
    std::optional<Hop> attempt;
    CURLcode code = CURLE_OK;
    for (bool fresh : {false, true}) {
      attempt.emplace(limits);
      code = Perform(current, choice.proxy, *attempt, fresh);
      if (!DiedUnused(code, *attempt)) break;
    }
    Hop& hop = *attempt;
    long os_errno = 0;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
    const bool via_proxy = !choice.proxy.empty();

    // Whether a reply came is told by the head, not by the return code:
    // libcurl returns CURLE_OK for a connection closed inside the head.
    if (!hop.head_complete) {
      if (hop.stop_cause) return Failed(hop.stop_cause);
      // A head that breaks off can come back as CURLE_OK, as
      // CURLE_PARTIAL_FILE (a Content-Length was seen) or, after an interim
      // head, as CURLE_GOT_NOTHING.
      if (code == CURLE_OK || code == CURLE_PARTIAL_FILE ||
          (code == CURLE_GOT_NOTHING && hop.any_head_line)) {
        return Failed(kClosedInHead);
      }
      return Failed(CauseFor(code, os_errno, via_proxy));
    }
    if (hop.redirect) {
      if (reply == kMaxReplies) return Failed(kTooManyRedirects);
      std::optional<std::string> next = ResolveLocation(current, hop.location);
      if (!next) return Failed(kBadLocation);
      current = std::move(*next);
      continue;
    }

    HttpResult result;
    result.status = hop.status;
    result.body = std::move(hop.body);
    if (code != CURLE_OK) {
      result.outcome = HttpResult::Outcome::kBrokenBody;
      result.error =
          hop.stop_cause ? hop.stop_cause : CauseFor(code, os_errno, via_proxy);
    } else if (hop.gunzip && !hop.gunzip->AtEnd()) {
      result.outcome = HttpResult::Outcome::kBrokenBody;
      result.error = kUnexpectedEof;
    } else {
      result.outcome = HttpResult::Outcome::kComplete;
    }
    return result;
  }
}

CurlHttpClient::CurlHttpClient(ProxyConfig proxy, HttpLimits limits,
                               ProxyTrust trust)
    : impl_(new Impl{std::move(proxy), limits, std::move(trust)}) {
  impl_->SetUp();
}

CurlHttpClient::~CurlHttpClient() {
  if (impl_->curl) curl_easy_cleanup(impl_->curl);
  curl_slist_free_all(impl_->headers);
  delete impl_;
}

HttpResult CurlHttpClient::Get(const std::string& url) {
  return impl_->Get(url);
}

}  // namespace platform
