#include "platform/http_curl.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/gunzip.h"

// How the bounds are kept: libcurl keeps the connect bound and what is left
// of the whole request's time for each hop itself, so these run out on
// time. The head and body bounds are checked in the progress callback, which
// libcurl calls on every pass of its loop: at once while data flows, but
// only about once a second while the connection is idle (measured on libcurl
// 7.88: calls at about 0.2 s, 1 s, 2 s, ... after an idle start). So those
// two run out up to about a second late; with the bounds the program runs
// with that does not matter.
//
// No exception may leave a callback: it would unwind through libcurl's C
// frames. Each callback catches what it could throw and stops the transfer
// with a cause instead.

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kUserAgent[] = "velnorclient/1.0";
// When the tenth reply in a row is a redirect, the request fails.
constexpr int kMaxReplies = 10;
constexpr long kMaxConnectionAgeSeconds = 90;
// libcurl builds a request head of at most 1 MiB; a URL (plus its host on
// the Host line) longer than this is refused before it is tried, leaving
// room for the rest of the head.
constexpr std::size_t kMaxRequestBytes = 1'000'000;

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
constexpr char kConflictingLength[] =
    "malformed reply: conflicting Content-Length";
constexpr char kBadHeaderLine[] = "malformed reply: bad header line";
constexpr char kBadTransferCoding[] = "unsupported transfer coding";
constexpr char kRequestTimeout[] = "request time limit reached";
constexpr char kRequestTooLarge[] = "request too large to send";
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
constexpr char kProxyNotSocks[] = "the proxy does not speak SOCKS5";
constexpr char kProxyHandshakeTimeout[] = "timeout in the proxy handshake";
constexpr char kProxyHostRefused[] = "the proxy's connection to the host was refused";
constexpr char kProxyHostUnreachable[] = "the proxy could not reach the host";
constexpr char kProxyDenied[] = "the proxy refused the request";
constexpr char kProxyAuthFailed[] = "proxy authentication failed";
constexpr char kProxyMalformed[] = "malformed proxy setting";
constexpr char kProxyTlsFailed[] = "TLS handshake with the proxy failed";
constexpr char kProxyUntrusted[] = "proxy certificate not trusted";
constexpr char kNoTrustStore[] = "cannot read the trusted certificates";
constexpr char kNoResolve[] = "could not resolve host";
constexpr char kReset[] = "connection reset";
constexpr char kSendFailed[] = "send failed";
constexpr char kRecvFailed[] = "receive failed";
constexpr char kOutOfMemory[] = "out of memory";
constexpr char kInternalError[] = "internal error while reading the reply";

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
  Hop(const HttpLimits& l, Clock::time_point request_deadline)
      : limits(l), deadline(request_deadline) {}

  const HttpLimits& limits;
  const Clock::time_point deadline;  // of the whole request
  Clock::time_point start = Clock::now();
  Clock::time_point last_body;
  bool awaiting_status_line = true;
  bool any_head_line = false;
  int status = 0;
  bool head_complete = false;
  std::string location;
  std::string content_encoding;
  std::optional<unsigned long long> content_length;
  // The connect bound was cut to what was left of the request's time.
  bool connect_bound_is_deadline = false;
  bool redirect = false;  // the reply is followed, so its body is dropped
  std::size_t dropped = 0;
  std::optional<GzipDecoder> gunzip;
  std::string body;
  const char* stop_cause = nullptr;  // why a callback stopped the transfer
};

// Takes one Content-Length line's value, a number or a list of them. Every
// number the head gives must be the same; otherwise the reply's length is
// unknown and it cannot be read at all. Returns the cause when it cannot.
const char* TakeContentLength(Hop& hop, std::string_view value) {
  for (;;) {
    std::size_t comma = value.find(',');
    std::string_view item = TrimSpace(value.substr(0, comma));
    unsigned long long length = 0;
    auto [end, ec] =
        std::from_chars(item.data(), item.data() + item.size(), length);
    if (item.empty() || ec != std::errc() || end != item.data() + item.size()) {
      return kMalformedReply;
    }
    if (hop.content_length && *hop.content_length != length) {
      return kConflictingLength;
    }
    hop.content_length = length;
    if (comma == std::string_view::npos) return nullptr;
    value.remove_prefix(comma + 1);
  }
}

size_t TakeHeaderLine(Hop& hop, char* data, size_t n) {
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
      hop.content_length.reset();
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
  } else if (EqualsIgnoreCase(name, "Content-Length")) {
    if (const char* cause = TakeContentLength(hop, value)) {
      hop.stop_cause = cause;
      return 0;
    }
  }
  return n;
}

size_t TakeBody(Hop& hop, char* data, size_t n) {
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

// Runs |take| for one callback, stopping the transfer with a cause if it
// throws. Returning anything but |n| makes libcurl stop.
template <typename Take>
size_t Guarded(Hop& hop, size_t n, Take take) noexcept {
  try {
    return take();
  } catch (const std::bad_alloc&) {
    hop.stop_cause = kOutOfMemory;
  } catch (...) {
    hop.stop_cause = kInternalError;
  }
  return n == 0 ? 1 : 0;
}

size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  const size_t n = size * count;
  return Guarded(hop, n, [&] { return TakeHeaderLine(hop, data, n); });
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  const size_t n = size * count;
  return Guarded(hop, n, [&] { return TakeBody(hop, data, n); });
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t,
               curl_off_t) noexcept {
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

// What is known of a transfer that libcurl ended with an error.
struct Failure {
  CURLcode code = CURLE_OK;
  long os_errno = 0;
  long proxy_error = CURLPX_OK;  // the SOCKS handshake's own code
  bool via_proxy = false;
  bool tcp_connected = false;  // a new TCP connection was made
  bool sent = false;           // connected (and handshaken): sending began
  bool connect_bound_is_deadline = false;  // the request's time ran out first
};

// What a SOCKS proxy's answer means.
const char* SocksCause(long proxy_error) {
  switch (proxy_error) {
    case CURLPX_BAD_VERSION:
      return kProxyNotSocks;
    case CURLPX_REPLY_CONNECTION_REFUSED:
      return kProxyHostRefused;
    case CURLPX_REPLY_HOST_UNREACHABLE:
    case CURLPX_REPLY_NETWORK_UNREACHABLE:
    case CURLPX_REPLY_TTL_EXPIRED:
    case CURLPX_REPLY_GENERAL_SERVER_FAILURE:
      return kProxyHostUnreachable;
    case CURLPX_REPLY_NOT_ALLOWED:
    case CURLPX_REQUEST_FAILED:
    case CURLPX_USER_REJECTED:
      return kProxyDenied;
    case CURLPX_NO_AUTH:
    case CURLPX_RECV_AUTH:
    case CURLPX_SEND_AUTH:
    case CURLPX_LONG_USER:
    case CURLPX_LONG_PASSWD:
      return kProxyAuthFailed;
    case CURLPX_RESOLVE_HOST:
      return kNoResolve;
    default:
      return kProxyFailed;
  }
}

// Our own text for a libcurl failure. libcurl's error buffer is never used:
// it can quote the URL or the proxy setting.
std::string CauseFor(const Failure& f) {
  switch (f.code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
      return kNoProxyReach;
    case CURLE_COULDNT_RESOLVE_HOST:
      return kNoResolve;
    case CURLE_COULDNT_CONNECT:
      if (f.via_proxy) return kNoProxyReach;
      if (f.os_errno == ECONNREFUSED) return kRefused;
      return WithOsError(kCannotConnect, f.os_errno);
    case CURLE_OPERATION_TIMEDOUT:
      // libcurl keeps two bounds: the whole request's, and the connect
      // bound, which covers a proxy's TLS or SOCKS handshake too and is cut
      // to the former when that is shorter.
      if (f.sent || f.connect_bound_is_deadline) return kRequestTimeout;
      if (f.via_proxy && f.tcp_connected) return kProxyHandshakeTimeout;
      return kConnectTimeout;
    case CURLE_PROXY:
      return SocksCause(f.proxy_error);
    case CURLE_GOT_NOTHING:
      return kNoReply;
    case CURLE_PARTIAL_FILE:
      return kUnexpectedEof;
    case CURLE_UNSUPPORTED_PROTOCOL:  // a reply that is not HTTP/1.x
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_FILESIZE_EXCEEDED:     // a Content-Length past any file size
      return kMalformedReply;
    case CURLE_BAD_FUNCTION_ARGUMENT:  // a header line libcurl cannot split
      return kBadHeaderLine;
    case CURLE_BAD_CONTENT_ENCODING:  // only transfer codings are left to it
      return kBadTransferCoding;
    case CURLE_SEND_ERROR:
      if (f.os_errno == ECONNRESET || f.os_errno == EPIPE) return kReset;
      return WithOsError(kSendFailed, f.os_errno);
    case CURLE_RECV_ERROR:
      if (f.os_errno == ECONNRESET) return kReset;
      // Without an OS error it is the chunked framing that is broken.
      if (f.os_errno == 0) return kMalformedReply;
      return WithOsError(kRecvFailed, f.os_errno);
    case CURLE_URL_MALFORMAT:
      // The request's own URL was checked before; it is the proxy's.
      return f.via_proxy ? kProxyMalformed : kMalformedUrl;
    case CURLE_OUT_OF_MEMORY:
      return kOutOfMemory;
    // Only an https:// proxy speaks TLS here.
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return kProxyUntrusted;
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
      return kNoTrustStore;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return kProxyTlsFailed;
    default:
      // Nothing this client does leads here; libcurl's own fixed line for
      // the code says more than a number would.
      return std::string("request failed: ") + curl_easy_strerror(f.code);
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

  // Makes the header list, once.
  bool MakeHeaders();
  // Makes the handle; with it go the connections it keeps.
  void SetUp();
  HttpResult Get(const std::string& url);
  // Runs one request; |fresh| makes it open a new connection.
  CURLcode Perform(const std::string& url, const std::string& proxy_url,
                   Hop& hop, bool fresh);
  // Whether the request failed on a kept connection before any reply came.
  bool DiedUnused(CURLcode code, const Hop& hop);
  // What the handle knows of the failed transfer of |hop|.
  Failure Describe(CURLcode code, const Hop& hop, bool via_proxy);
  void CloseIdleConnections();
};

CURLcode CurlHttpClient::Impl::Perform(const std::string& url,
                                       const std::string& proxy_url, Hop& hop,
                                       bool fresh) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // An empty string means direct, whatever the environment says.
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy_url.c_str());
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
      hop.deadline - Clock::now());
  hop.connect_bound_is_deadline = left < limits.connect_timeout;
  // Zero would mean no bound at all; the caller starts no hop without time.
  auto at_least_1ms = [](std::chrono::milliseconds t) {
    return static_cast<long>(std::max<std::chrono::milliseconds::rep>(
        1, t.count()));
  };
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, at_least_1ms(left));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   at_least_1ms(std::min(left, limits.connect_timeout)));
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

bool CurlHttpClient::Impl::MakeHeaders() {
  // Besides Host and User-Agent, which libcurl writes first, the only line
  // is Accept-Encoding. An empty "Name:" entry keeps libcurl's own line out.
  for (const char* line :
       {"Accept:", "Accept-Encoding: gzip", "Proxy-Connection:"}) {
    curl_slist* grown = curl_slist_append(headers, line);
    if (!grown) return false;
    headers = grown;
  }
  return true;
}

void CurlHttpClient::Impl::SetUp() {
  curl = curl_easy_init();
  if (!curl) return;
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
  // Do not wait for a hung name lookup when the handle goes.
  curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeaderLine);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
}

HttpResult CurlHttpClient::Impl::Get(const std::string& url) {
  if (!curl) return Failed(kNoHandle);
  const Clock::time_point deadline = Clock::now() + limits.request_timeout;
  std::string current = url;
  for (int reply = 1;; ++reply) {
    Target target;
    if (const char* cause = ParseTarget(current, target)) return Failed(cause);
    if (current.size() + target.host.size() > kMaxRequestBytes) {
      return Failed(kRequestTooLarge);
    }
    ProxyChoice choice = ChooseProxy(proxy, target.host, target.port);
    if (choice.refused) return Failed(choice.error);
    if (!choice.proxy.empty() &&
        !Url().Set(choice.proxy, CURLU_NON_SUPPORT_SCHEME)) {
      return Failed(kProxyMalformed);
    }

    // A connection kept from an earlier request may have been closed by the
    // server just as it was picked; libcurl 7.88 does not always notice in
    // time. When such a connection failed before any reply came, the GET is
    // sent once more on a new connection.
    std::optional<Hop> attempt;
    CURLcode code = CURLE_OK;
    for (bool fresh : {false, true}) {
      if (Clock::now() >= deadline) return Failed(kRequestTimeout);
      attempt.emplace(limits, deadline);
      code = Perform(current, choice.proxy, *attempt, fresh);
      if (!DiedUnused(code, *attempt)) break;
    }
    Hop& hop = *attempt;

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
      return Failed(CauseFor(Describe(code, hop, !choice.proxy.empty())));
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
          hop.stop_cause
              ? hop.stop_cause
              : CauseFor(Describe(code, hop, !choice.proxy.empty()));
    } else if (hop.gunzip && !hop.gunzip->AtEnd()) {
      result.outcome = HttpResult::Outcome::kBrokenBody;
      result.error = kUnexpectedEof;
    } else {
      result.outcome = HttpResult::Outcome::kComplete;
    }
    return result;
  }
}

Failure CurlHttpClient::Impl::Describe(CURLcode code, const Hop& hop,
                                      bool via_proxy) {
  Failure f;
  f.code = code;
  f.via_proxy = via_proxy;
  f.connect_bound_is_deadline = hop.connect_bound_is_deadline;
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &f.os_errno);
  curl_easy_getinfo(curl, CURLINFO_PROXY_ERROR, &f.proxy_error);
  long new_connections = 0;
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &new_connections);
  f.tcp_connected = new_connections > 0;
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  f.sent = pretransfer > 0;
  return f;
}

void CurlHttpClient::Impl::CloseIdleConnections() {
  if (!curl) return;  // no handle, no connections
  curl_easy_cleanup(curl);
  curl = nullptr;
  SetUp();
}

CurlHttpClient::CurlHttpClient(ProxyConfig proxy, HttpLimits limits,
                               ProxyTrust trust)
    : impl_(new Impl{std::move(proxy), limits, std::move(trust)}) {
  if (impl_->MakeHeaders()) impl_->SetUp();
}

CurlHttpClient::~CurlHttpClient() {
  if (impl_->curl) curl_easy_cleanup(impl_->curl);
  curl_slist_free_all(impl_->headers);
  delete impl_;
}

HttpResult CurlHttpClient::Get(const std::string& url) {
  return impl_->Get(url);
}

void CurlHttpClient::CloseIdleConnections() { impl_->CloseIdleConnections(); }

}  // namespace platform
