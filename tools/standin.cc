// velnor-standin: a stand-in for the Velnor service on 127.0.0.1, for tests,
// benchmarks and trying velnorclient out on one machine.
//
//   velnor-standin [--port N] [--address A] [--port-file PATH] [--quiet]
//
// It answers the address echo ("/ddns/whoisme.php") and the update
// ("/ddns/update/USER/KEY/HOST/ADDRESS/") requests itself, whatever host the
// request names, so it also works as the HTTP proxy the client is pointed at:
// a proxied request carries the whole URL in its request line, and the
// stand-in takes the path from it and forwards nothing.
//
// Plain POSIX sockets, one thread per connection.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr int kDefaultPort = 8053;
/// A request head (request line and header lines) longer than this ends the
/// connection.
constexpr std::size_t kMaxHeadBytes = 16 * 1024;
/// A request body longer than this ends the connection once answered.
constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
/// A connection that sends nothing for this long is closed.
constexpr int kIdleTimeoutMs = 120 * 1000;
/// What the domain key's segment shows in the request lines printed.
constexpr std::string_view kKeyMask = "xxxxx";

struct Options {
  int port = kDefaultPort;
  std::optional<std::string> address;
  std::string port_file;
  bool quiet = false;
};

// Settings and state shared by every connection.
const Options* g_options = nullptr;
std::mutex g_addresses_mu;
std::map<std::string, std::string> g_addresses;  // host name -> address
std::mutex g_out_mu;

void Usage(std::FILE* out) {
  std::fputs(
      "usage: velnor-standin [--port N] [--address A] [--port-file PATH] "
      "[--quiet]\n"
      "  --port N          port on 127.0.0.1 (0: any free port; default 8053)\n"
      "  --address A       address /ddns/whoisme.php answers (default: the "
      "caller's)\n"
      "  --port-file PATH  also write the port number to PATH\n"
      "  --quiet           print no line per request\n",
      out);
}

[[noreturn]] void BadUsage(const std::string& message) {
  std::fprintf(stderr, "velnor-standin: %s\n", message.c_str());
  Usage(stderr);
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    bool has_inline_value = false;
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != arg.npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_inline_value = true;
    }
    auto take_value = [&]() -> std::string_view {
      if (has_inline_value) return value;
      if (i + 1 >= argc) BadUsage(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--port") {
      std::string_view v = take_value();
      int port = -1;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
      if (v.empty() || ec != std::errc() || end != v.data() + v.size() ||
          port < 0 || port > 65535) {
        BadUsage("bad port: '" + std::string(v) + "'");
      }
      o.port = port;
    } else if (arg == "--address") {
      o.address = std::string(take_value());
    } else if (arg == "--port-file") {
      o.port_file = std::string(take_value());
      if (o.port_file.empty()) BadUsage("--port-file needs a path");
    } else if (arg == "--quiet" && !has_inline_value) {
      o.quiet = true;
    } else if ((arg == "--help" || arg == "-h") && !has_inline_value) {
      Usage(stdout);
      std::exit(0);
    } else {
      BadUsage("unknown option: '" + std::string(argv[i]) + "'");
    }
  }
  return o;
}

// ---------------------------------------------------------------------------
// Requests

char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

/// True when the comma-separated header value lists |token|.
bool ListHasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    if (EqualsIgnoreCase(Trim(list.substr(0, comma)), token)) return true;
    if (comma == list.npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

struct Request {
  bool well_formed = false;
  std::string method;
  std::string target;  ///< As it came, origin or absolute form.
  std::string path;    ///< Origin form, without the query.
  bool keep_alive = true;
  std::size_t body_length = 0;
  bool body_length_known = true;  ///< False with a transfer coding.
};

/// The path of a request target: "/x" as it is, "http://host[:port]/x" as
/// "/x" (and "http://host" as "/"). Empty when the target is neither.
std::string TargetPath(std::string_view target) {
  if (target.starts_with('/')) return std::string(target);
  constexpr std::string_view kScheme = "http://";
  if (target.size() >= kScheme.size() &&
      EqualsIgnoreCase(target.substr(0, kScheme.size()), kScheme)) {
    std::string_view rest = target.substr(kScheme.size());
    std::size_t slash = rest.find_first_of("/?");
    if (slash == rest.npos) return "/";
    if (rest[slash] == '?') return "/" + std::string(rest.substr(slash));
    return std::string(rest.substr(slash));
  }
  return {};
}

/// Parses a request head: the request line and the header lines, each ended
/// by CR LF (a bare LF is taken too), without the empty line.
Request ParseHead(std::string_view head) {
  Request r;
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    std::size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == head.npos) break;
    head.remove_prefix(nl + 1);
  }
  if (lines.empty()) return r;

  std::string_view request_line = lines[0];
  std::size_t sp1 = request_line.find(' ');
  std::size_t sp2 = sp1 == request_line.npos ? sp1 : request_line.find(' ', sp1 + 1);
  if (sp1 == request_line.npos || sp2 == request_line.npos ||
      request_line.find(' ', sp2 + 1) != request_line.npos) {
    r.keep_alive = false;
    return r;
  }
  r.method = std::string(request_line.substr(0, sp1));
  r.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view version = request_line.substr(sp2 + 1);
  if (r.method.empty() || r.target.empty() || !version.starts_with("HTTP/1.")) {
    r.keep_alive = false;
    return r;
  }
  // HTTP/1.0 closes unless it asks otherwise.
  r.keep_alive = version != "HTTP/1.0";

  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::size_t colon = line.find(':');
    if (colon == line.npos || colon == 0) {
      r.keep_alive = false;
      return r;
    }
    std::string_view name = line.substr(0, colon);
    std::string_view value = Trim(line.substr(colon + 1));
    if (EqualsIgnoreCase(name, "Connection")) {
      if (ListHasToken(value, "close")) r.keep_alive = false;
      if (ListHasToken(value, "keep-alive") && version == "HTTP/1.0") {
        r.keep_alive = true;
      }
    } else if (EqualsIgnoreCase(name, "Content-Length")) {
      std::size_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
        r.keep_alive = false;
        return r;
      }
      r.body_length = n;
    } else if (EqualsIgnoreCase(name, "Transfer-Encoding")) {
      r.body_length_known = false;
    }
  }

  std::string path = TargetPath(r.target);
  if (path.empty()) {
    r.keep_alive = false;
    return r;
  }
  if (std::size_t q = path.find('?'); q != path.npos) path.resize(q);
  r.path = std::move(path);
  r.well_formed = true;
  return r;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// |segment| with its %XX escapes undone; nothing for a broken escape.
std::optional<std::string> PercentDecode(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out.push_back(segment[i]);
      continue;
    }
    if (i + 2 >= segment.size()) return std::nullopt;
    int hi = HexValue(segment[i + 1]);
    int lo = HexValue(segment[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

constexpr std::string_view kUpdatePrefix = "/ddns/update/";
constexpr std::string_view kEchoPath = "/ddns/whoisme.php";

/// The segments after kUpdatePrefix: "a/b/c/d/" and "a/b/c/d" both give
/// a, b, c, d; "a//b/" gives a, "", b.
std::vector<std::string_view> UpdateSegments(std::string_view path) {
  std::vector<std::string_view> segments;
  std::string_view rest = path.substr(kUpdatePrefix.size());
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == rest.npos) break;
    rest.remove_prefix(slash + 1);
  }
  return segments;
}

/// The path as printed: the domain key's segment of an update path masked,
/// bytes that are not printable ASCII shown as %XX.
std::string PrintablePath(std::string_view path) {
  std::string masked;
  if (path.starts_with(kUpdatePrefix)) {
    std::vector<std::string_view> segments = UpdateSegments(path);
    masked = std::string(kUpdatePrefix);
    for (std::size_t i = 0; i < segments.size(); ++i) {
      masked += i == 1 ? kKeyMask : segments[i];
      if (i + 1 < segments.size() || path.ends_with('/')) masked += '/';
    }
    path = masked;
  }
  std::string out;
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

std::string PrintableToken(std::string_view token) {
  std::string out;
  for (char c : token) {
    auto u = static_cast<unsigned char>(c);
    out += (u <= 0x20 || u >= 0x7f) ? '?' : c;
  }
  return out;
}

struct Reply {
  int status = 200;
  std::string body;
};

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    default: return "Unknown";
  }
}

Reply Answer(const Request& r, const std::string& peer_ip) {
  if (!r.well_formed) return {400, "badrequest"};
  if (r.method != "GET") return {405, "badmethod"};
  if (r.path == kEchoPath) {
    return {200, g_options->address ? *g_options->address : peer_ip};
  }
  if (r.path.starts_with(kUpdatePrefix)) {
    std::vector<std::string_view> segments = UpdateSegments(r.path);
    if (segments.size() != 4 || !r.path.ends_with('/')) return {400, "badrequest"};
    std::vector<std::string> decoded;
    for (std::size_t i = 0; i < 4; ++i) {
      std::optional<std::string> d = PercentDecode(segments[i]);
      if (!d || d->empty()) return {400, "badrequest"};
      decoded.push_back(std::move(*d));
    }
    const std::string& host = decoded[2];
    const std::string& address = decoded[3];
    std::lock_guard lock(g_addresses_mu);
    auto [it, inserted] = g_addresses.try_emplace(host, address);
    if (inserted) return {200, "success"};
    if (it->second == address) return {200, "noneed"};
    it->second = address;
    return {200, "success"};
  }
  return {404, "notfound"};
}

std::string Timestamp() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03ld", ts.tv_nsec / 1'000'000);
  return buf;
}

void PrintLine(const std::string& line) {
  std::lock_guard lock(g_out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// Connections

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

/// Appends what arrives on |fd| to |buf|. False when the peer closed, on an
/// error, or after kIdleTimeoutMs of silence.
bool ReadMore(int fd, std::string& buf) {
  pollfd pfd{fd, POLLIN, 0};
  for (;;) {
    int ready = poll(&pfd, 1, kIdleTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    break;
  }
  char chunk[4096];
  for (;;) {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

/// Where the head in |buf| ends (just past its empty line) and how long the
/// terminator is; npos while it is incomplete.
std::size_t HeadEnd(const std::string& buf, std::size_t& terminator) {
  std::size_t crlf = buf.find("\r\n\r\n");
  std::size_t lf = buf.find("\n\n");
  if (crlf == buf.npos && lf == buf.npos) return buf.npos;
  if (lf == buf.npos || (crlf != buf.npos && crlf < lf)) {
    terminator = 4;
    return crlf;
  }
  terminator = 2;
  return lf;
}

void Serve(int fd, std::string peer_ip, int peer_port) {
  std::string peer = peer_ip + ":" + std::to_string(peer_port);
  std::string buf;
  for (;;) {
    std::size_t terminator = 0;
    std::size_t end = buf.npos;
    for (;;) {
      // Empty lines before a request line are skipped, as HTTP/1.1 allows.
      buf.erase(0, std::min(buf.find_first_not_of("\r\n"), buf.size()));
      end = HeadEnd(buf, terminator);
      if (end != buf.npos) break;
      if (buf.size() > kMaxHeadBytes || !ReadMore(fd, buf)) {
        close(fd);
        return;
      }
    }
    if (end > kMaxHeadBytes) {
      close(fd);
      return;
    }
    Request r = ParseHead(std::string_view(buf).substr(0, end));
    buf.erase(0, end + terminator);

    // Drop the body, if any: the service reads nothing from it.
    bool keep_alive = r.keep_alive;
    if (!r.body_length_known || r.body_length > kMaxBodyBytes) {
      keep_alive = false;
    } else if (r.well_formed) {
      while (buf.size() < r.body_length) {
        if (!ReadMore(fd, buf)) {
          close(fd);
          return;
        }
      }
      buf.erase(0, r.body_length);
    }

    Reply reply = Answer(r, peer_ip);
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                      ReasonPhrase(reply.status) +
                      "\r\nContent-Type: text/plain\r\nContent-Length: " +
                      std::to_string(reply.body.size()) + "\r\n";
    if (reply.status == 405) out += "Allow: GET\r\n";
    if (!keep_alive) out += "Connection: close\r\n";
    out += "\r\n";
    out += reply.body;

    if (!g_options->quiet) {
      std::string shown_method = r.method.empty() ? "-" : PrintableToken(r.method);
      std::string shown_path = r.path.empty() ? "-" : PrintablePath(r.path);
      PrintLine(Timestamp() + " " + peer + " " + shown_method + " " +
                shown_path + " " + PrintableToken(reply.body) + "\n");
    }

    if (!SendAll(fd, out) || !keep_alive) {
      shutdown(fd, SHUT_WR);
      close(fd);
      return;
    }
  }
}

void AcceptLoop(int listen_fd) {
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = accept(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: wait for some to come free.
      usleep(50 * 1000);
      continue;
    }
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    try {
      std::thread(Serve, fd, std::string(ip), static_cast<int>(ntohs(peer.sin_port)))
          .detach();
    } catch (const std::system_error&) {
      close(fd);
    }
  }
}

/// Writes |port| to |path| through a temporary file renamed into place, so
/// a reader sees either no file or the whole number.
bool WritePortFile(const std::string& path, int port) {
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  std::FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = std::fprintf(f, "%d\n", port) > 0;
  ok = std::fflush(f) == 0 && ok;
  ok = fsync(fileno(f)) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  static const Options options = ParseOptions(argc, argv);
  g_options = &options;

  // SIGINT and SIGTERM are taken by sigwait() below; every thread started
  // from here on inherits the mask. A shell starts background commands with
  // SIGINT ignored, and an ignored signal never reaches sigwait(), so the
  // default disposition comes back first.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  int listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0) {
    std::fprintf(stderr, "velnor-standin: socket: %s\n", std::strerror(errno));
    return 1;
  }
  int one = 1;
  setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(options.port));
  if (bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd, 128) != 0) {
    std::fprintf(stderr, "velnor-standin: cannot listen on 127.0.0.1:%d: %s\n",
                 options.port, std::strerror(errno));
    return 1;
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);

  if (!options.port_file.empty() && !WritePortFile(options.port_file, port)) {
    std::fprintf(stderr, "velnor-standin: cannot write %s: %s\n",
                 options.port_file.c_str(), std::strerror(errno));
    return 1;
  }
  PrintLine("velnor-standin listening on 127.0.0.1:" + std::to_string(port) + "\n");

  std::thread(AcceptLoop, listen_fd).detach();

  for (;;) {
    int sig = 0;
    if (sigwait(&stop_signals, &sig) == 0) break;
  }
  // Connection threads may still be running: leave without running static
  // destructors under them.
  {
    std::lock_guard lock(g_out_mu);
    std::fflush(stdout);
  }
  _exit(0);
}
