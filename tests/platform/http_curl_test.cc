#include "platform/http_curl.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/curl_environment.h"
#include "tests/fake_server.h"
#include "tests/scoped_env.h"

namespace platform {
namespace {

using testing_support::FakeReply;
using testing_support::FakeServer;
using testing_support::Gzip;
using testing_support::HttpResponse;
using testing_support::RequestLine;
using testing_support::ScopedEnv;
using Outcome = HttpResult::Outcome;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;


// Bounds for tests. The head and body bounds are checked about once a second
// while a connection is idle, so a bound that runs out shows after about a
// second whatever its size.
HttpLimits TestLimits() {
  HttpLimits limits;
  limits.connect_timeout = milliseconds(1000);
  limits.head_timeout = milliseconds(1500);
  limits.body_idle_timeout = milliseconds(1500);
  limits.max_body_bytes = 1 << 20;
  limits.request_timeout = milliseconds(10'000);
  return limits;
}

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kFailed: return "kFailed";
    case Outcome::kComplete: return "kComplete";
    case Outcome::kBrokenBody: return "kBrokenBody";
  }
  return "?";
}

// The target of a recorded request: the second word of its request line.
std::string Target(const std::string& request) {
  std::string line = RequestLine(request);
  std::size_t first = line.find(' ');
  std::size_t second = line.find(' ', first + 1);
  return line.substr(first + 1, second - first - 1);
}

// The exact head the client is to send.
std::string ExpectedRequest(const std::string& target,
                            const std::string& host) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host +
         "\r\nUser-Agent: velnorclient/1.0\r\nAccept-Encoding: gzip\r\n\r\n";
}

std::string Authority(const FakeServer& server) {
  return "127.0.0.1:" + std::to_string(server.port());
}

// A body in the chunked transfer coding, one chunk per piece.
std::string Chunked(const std::vector<std::string>& pieces,
                    const std::string& end = "0\r\n\r\n") {
  std::string out;
  char size[32];
  for (const std::string& piece : pieces) {
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + end;
}

// A loopback port that refuses connections: bound, never listening.
class ClosedPort {
 public:
  ClosedPort() {
    sockaddr_in addr{};
    fd_ = testing_support::BoundLoopbackSocket(&addr);
    port_ = ntohs(addr.sin_port);
  }
  ~ClosedPort() { close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port whose accept queue is full, so a new connect gets no
// answer and hangs until the client gives up.
class BlackholePort {
 public:
  BlackholePort() {
    sockaddr_in addr{};
    listen_fd_ = testing_support::BoundLoopbackSocket(&addr);
    EXPECT_EQ(listen(listen_fd_, 0), 0);
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < 4; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(fd);
    }
    usleep(50'000);  // let the handshakes that can finish, finish
  }
  ~BlackholePort() {
    for (int fd : fillers_) close(fd);
    close(listen_fd_);
  }
  BlackholePort(const BlackholePort&) = delete;
  BlackholePort& operator=(const BlackholePort&) = delete;
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

void ExpectResult(const HttpResult& result, Outcome outcome, int status,
                  const std::string& body, const std::string& error) {
  EXPECT_EQ(OutcomeName(result.outcome), std::string(OutcomeName(outcome)));
  EXPECT_EQ(result.status, status);
  EXPECT_EQ(result.body, body);
  EXPECT_EQ(result.error, error);
}

// ---------------------------------------------------------------------------
// The request as it goes out.

struct RequestCase {
  std::string name;
  bool proxied;
  std::string authority;  // of the URL when proxied; else the fake server's
  std::string path;       // as put into the URL
  std::string target;     // expected in the request line, after the host
};

void PrintTo(const RequestCase& row, std::ostream* os) { *os << row.name; }

class HttpRequestBytesTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(HttpRequestBytesTest, SendsExactlyTheseBytes) {
  const RequestCase& c = GetParam();
  FakeServer server([](const std::string&) {
    return FakeReply{HttpResponse(200, "ok")};
  });
  ProxyConfig proxy;
  std::string authority = Authority(server);
  if (c.proxied) {
    proxy.http_proxy = server.Url("");
    authority = c.authority;
  }
  CurlHttpClient client(proxy, TestLimits());
  const std::string url = "http://" + authority + c.path;
  ExpectResult(client.Get(url), Outcome::kComplete, 200, "ok", "");

  std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // Through a proxy the request line carries the whole URL.
  const std::string target =
      c.proxied ? "http://" + authority + c.target : c.target;
  EXPECT_EQ(requests[0], ExpectedRequest(target, authority));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpRequestBytesTest,
    ::testing::ValuesIn(std::vector<RequestCase>{
        {"Plain", false, "", "/ddns/whoisme.php", "/ddns/whoisme.php"},
        {"Query", false, "", "/ddns/update/h?ip=192.0.2.1&t=a%2Fb",
         "/ddns/update/h?ip=192.0.2.1&t=a%2Fb"},
        {"NoPath", false, "", "", "/"},
        {"DotSegmentsKept", false, "", "/a/./b/../c", "/a/./b/../c"},
        {"LeadingDotDotKept", false, "", "/../up", "/../up"},
        {"EncodedSlashAndDotsKept", false, "", "/a%2Fb/%2E%2E/c%2f",
         "/a%2Fb/%2E%2E/c%2f"},
        {"ProxiedPlain", true, "velnor.test", "/x", "/x"},
        {"ProxiedWithPort", true, "velnor.test:8080", "/x?y=1", "/x?y=1"},
        {"ProxiedNoPath", true, "velnor.test", "", "/"},
        {"ProxiedDotSegmentsKept", true, "velnor.test", "/a/./b/../c%2F",
         "/a/./b/../c%2F"},
    }),
    [](const ::testing::TestParamInfo<RequestCase>& row) {
      return row.param.name;
    });

// ---------------------------------------------------------------------------
// What one reply comes to.

struct ReplyCase {
  std::string name;
  FakeReply reply;
  Outcome outcome;
  int status;
  std::string body;
  std::string error;
  // Shorter bounds for the cases that run into them.
  std::optional<milliseconds> head_timeout = std::nullopt;
  std::optional<milliseconds> body_idle_timeout = std::nullopt;
  std::optional<std::size_t> max_body_bytes = std::nullopt;
  bool body_is_prefix = false;  // |body| is the whole; only a prefix came
};

void PrintTo(const ReplyCase& row, std::ostream* os) { *os << row.name; }

class HttpReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(HttpReplyTest, HandsOverTheReply) {
  const ReplyCase& c = GetParam();
  FakeServer server([&c](const std::string&) { return c.reply; });
  HttpLimits limits = TestLimits();
  if (c.head_timeout) limits.head_timeout = *c.head_timeout;
  if (c.body_idle_timeout) limits.body_idle_timeout = *c.body_idle_timeout;
  if (c.max_body_bytes) limits.max_body_bytes = *c.max_body_bytes;
  CurlHttpClient client(ProxyConfig{}, limits);

  const Clock::time_point start = Clock::now();
  HttpResult result = client.Get(server.Url("/x"));
  // A bound that the row runs into must not run out before its time.
  if (std::optional<milliseconds> bound =
          c.head_timeout ? c.head_timeout : c.body_idle_timeout) {
    EXPECT_GE(Clock::now() - start, *bound);
  }

  EXPECT_EQ(OutcomeName(result.outcome), std::string(OutcomeName(c.outcome)));
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.error, c.error);
  if (c.body_is_prefix) {
    EXPECT_LT(result.body.size(), c.body.size());
    EXPECT_EQ(result.body, c.body.substr(0, result.body.size()));
  } else {
    EXPECT_EQ(result.body, c.body);
  }
  EXPECT_EQ(server.Requests().size(), 1u);
}

// A text long enough that half of its gzip form already inflates to some of
// it.
std::string LongText() {
  std::string out;
  for (int i = 0; out.size() < 20'000; ++i) {
    out += "line " + std::to_string(i * 7919 % 10007) + " of the reply\n";
  }
  return out;
}

std::vector<ReplyCase> ReplyCases() {
  const std::string gz = Gzip("hello gzip");
  const std::string long_text = LongText();
  const std::string long_gz = Gzip(long_text);
  std::string bad_crc = gz;
  bad_crc[bad_crc.size() - 8] ^= 0x5a;
  const std::string ce = "Content-Encoding: gzip";
  const std::string te = "Transfer-Encoding: chunked";
  auto hang = [](std::string bytes) {
    FakeReply reply{std::move(bytes)};
    reply.hang = true;
    return reply;
  };
  const milliseconds short_bound(300);
  return {
      // Any status is handed over with its body.
      {"Ok", {HttpResponse(200, "hello")}, Outcome::kComplete, 200, "hello",
       ""},
      {"NotFoundWithBody", {HttpResponse(404, "no such host")},
       Outcome::kComplete, 404, "no such host", ""},
      {"ServerErrorWithBody", {HttpResponse(500, "oops")}, Outcome::kComplete,
       500, "oops", ""},
      {"EmptyBody", {HttpResponse(200, "")}, Outcome::kComplete, 200, "", ""},
      {"Http10", {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nold"},
       Outcome::kComplete, 200, "old", ""},
      {"InterimHeadSkipped",
       {"HTTP/1.1 100 Continue\r\n\r\n" + HttpResponse(200, "after")},
       Outcome::kComplete, 200, "after", ""},
      // Framing.
      {"Chunked", {HttpResponse(200, Chunked({"hello", " chunked"}), {te})},
       Outcome::kComplete, 200, "hello chunked", ""},
      {"ChunkedWithTrailer",
       {HttpResponse(200, Chunked({"abc"}, "0\r\nX-Check: 1\r\n\r\n"), {te})},
       Outcome::kComplete, 200, "abc", ""},
      {"CloseDelimited", {"HTTP/1.1 200 OK\r\n\r\nuntil the close"},
       Outcome::kComplete, 200, "until the close", ""},
      {"ShortContentLength",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
       Outcome::kBrokenBody, 200, "abc", "unexpected EOF"},
      {"ChunkedCutOff",
       {"HTTP/1.1 200 OK\r\n" + te + "\r\n\r\n5\r\nhello\r\n6\r\n wo"},
       Outcome::kBrokenBody, 200, "hello wo", "unexpected EOF"},
      {"ChunkedWithoutLastChunk",
       {"HTTP/1.1 200 OK\r\n" + te + "\r\n\r\n5\r\nhello\r\n"},
       Outcome::kBrokenBody, 200, "hello", "unexpected EOF"},
      {"ChunkedBadSize",
       {"HTTP/1.1 200 OK\r\n" + te + "\r\n\r\n5\r\nhello\r\nzz\r\n"},
       Outcome::kBrokenBody, 200, "hello", "malformed reply"},
      // Content codings.
      {"Gzip", {HttpResponse(200, gz, {ce})}, Outcome::kComplete, 200,
       "hello gzip", ""},
      {"GzipUpperCase", {HttpResponse(200, gz, {"Content-Encoding: GZIP"})},
       Outcome::kComplete, 200, "hello gzip", ""},
      {"GzipChunked",
       {HttpResponse(200,
                     Chunked({long_gz.substr(0, 100), long_gz.substr(100)}),
                     {te, ce})},
       Outcome::kComplete, 200, long_text, ""},
      {"GzipTwoMembers",
       {HttpResponse(200, Gzip("first, ") + Gzip("second"), {ce})},
       Outcome::kComplete, 200, "first, second", ""},
      {"GzipEmptyBody", {HttpResponse(200, "", {ce})}, Outcome::kComplete, 200,
       "", ""},
      {"GzipTruncated",
       {HttpResponse(200, long_gz.substr(0, long_gz.size() / 2), {ce})},
       Outcome::kBrokenBody, 200, long_text, "unexpected EOF", {}, {}, {},
       true},
      {"GzipCutByClose",
       {"HTTP/1.1 200 OK\r\n" + ce + "\r\n\r\n" + gz.substr(0, 12)},
       Outcome::kBrokenBody, 200, "hello gzip", "unexpected EOF", {}, {}, {},
       true},
      {"GzipBadChecksum", {HttpResponse(200, bad_crc, {ce})},
       Outcome::kBrokenBody, 200, "hello gzip", "gzip: invalid data"},
      {"GzipNotGzip", {HttpResponse(200, "plain text", {ce})},
       Outcome::kBrokenBody, 200, "", "gzip: invalid data"},
      {"GzipTrailingGarbage", {HttpResponse(200, gz + "trailing junk", {ce})},
       Outcome::kBrokenBody, 200, "hello gzip", "gzip: invalid data"},
      {"DeflateUntouched",
       {HttpResponse(200, gz, {"Content-Encoding: deflate"})},
       Outcome::kComplete, 200, gz, ""},
      {"UnknownCodingUntouched",
       {HttpResponse(200, "\x01\x02raw", {"Content-Encoding: velnor-z"})},
       Outcome::kComplete, 200, "\x01\x02raw", ""},
      {"GzipListUntouched",
       {HttpResponse(200, gz, {"Content-Encoding: gzip, br"})},
       Outcome::kComplete, 200, gz, ""},
      {"NoCodingGzipBytesUntouched", {HttpResponse(200, gz)},
       Outcome::kComplete, 200, gz, ""},
      // No reply.
      {"NoReplyAtAll", {""}, Outcome::kFailed, 0, "",
       "connection closed before a reply"},
      {"HeadCutOff", {"HTTP/1.1 200 OK\r\nContent-Len"}, Outcome::kFailed, 0,
       "", "connection closed before a full reply head"},
      {"HeadWithoutEmptyLine",
       {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"}, Outcome::kFailed, 0, "",
       "connection closed before a full reply head"},
      {"OnlyInterimHead", {"HTTP/1.1 100 Continue\r\n\r\n"}, Outcome::kFailed,
       0, "", "connection closed before a full reply head"},
      {"NotHttp", {"hello, this is not HTTP\r\n\r\n"}, Outcome::kFailed, 0,
       "", "malformed reply"},
      // A length given twice must be the same; otherwise nobody can tell
      // where the body ends.
      {"ConflictingLengthLines",
       {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 13\r\n\r\n"
        "198.51.100.10"},
       Outcome::kFailed, 0, "", "malformed reply: conflicting Content-Length"},
      {"ConflictingLengthLinesLastShorter",
       {"HTTP/1.1 200 OK\r\nContent-Length: 13\r\nContent-Length: 4\r\n\r\n"
        "198.51.100.10"},
       Outcome::kFailed, 0, "", "malformed reply: conflicting Content-Length"},
      {"ConflictingLengthList",
       {"HTTP/1.1 200 OK\r\nContent-Length: 13, 4\r\n\r\n198.51.100.10"},
       Outcome::kFailed, 0, "", "malformed reply: conflicting Content-Length"},
      {"LengthListWithJunk",
       {"HTTP/1.1 200 OK\r\nContent-Length: 13, x\r\n\r\n198.51.100.10"},
       Outcome::kFailed, 0, "", "malformed reply"},
      {"EqualLengthLines",
       {"HTTP/1.1 200 OK\r\nContent-Length: 13\r\ncontent-length: 13\r\n\r\n"
        "198.51.100.10"},
       Outcome::kComplete, 200, "198.51.100.10", ""},
      {"EqualLengthList",
       {"HTTP/1.1 200 OK\r\nContent-Length: 13,13 , 13\r\n\r\n"
        "198.51.100.10"},
       Outcome::kComplete, 200, "198.51.100.10", ""},
      {"LengthOfAnInterimHeadForgotten",
       {"HTTP/1.1 100 Continue\r\nContent-Length: 4\r\n\r\n"
        "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n198.51.100.10"},
       Outcome::kComplete, 200, "198.51.100.10", ""},
      {"HeaderLineWithoutColon",
       {"HTTP/1.1 200 OK\r\nNo colon here\r\nContent-Length: 2\r\n\r\nok"},
       Outcome::kFailed, 0, "", "malformed reply"},
      {"FirstHeaderLineFolded",
       {"HTTP/1.1 200 OK\r\n Folded: x\r\nContent-Length: 2\r\n\r\nok"},
       Outcome::kFailed, 0, "", "malformed reply: bad header line"},
      {"LengthPastAnyNumber",
       {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n"
        "ok"},
       Outcome::kFailed, 0, "", "malformed reply"},
      {"UnknownTransferCoding",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nok"},
       Outcome::kBrokenBody, 200, "", "unsupported transfer coding"},
      // Bounds.
      {"HeadTimeoutSilentServer", hang(""), Outcome::kFailed, 0, "",
       "timeout awaiting reply head", short_bound},
      {"HeadTimeoutHalfAHead", hang("HTTP/1.1 200 OK\r\nContent-Le"),
       Outcome::kFailed, 0, "", "timeout awaiting reply head", short_bound},
      {"SlowHeadWithinBound",
       {HttpResponse(200, "late"), milliseconds(300)}, Outcome::kComplete,
       200, "late", ""},
      {"BodyStall", hang("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"),
       Outcome::kBrokenBody, 200, "abc", "body read timeout", {},
       short_bound},
      {"ChunkedBodyStall",
       hang("HTTP/1.1 200 OK\r\n" + te + "\r\n\r\n3\r\nabc\r\n"),
       Outcome::kBrokenBody, 200, "abc", "body read timeout", {},
       short_bound},
      {"BodyOverCap", {HttpResponse(200, "0123456789abcdef")},
       Outcome::kBrokenBody, 200, "01234567", "reply body too large", {}, {},
       8},
      {"BodyAtCap", {HttpResponse(200, "01234567")}, Outcome::kComplete, 200,
       "01234567", "", {}, {}, 8},
      {"ChunkedBodyOverCap",
       {HttpResponse(200, Chunked({"0123", "4567", "89"}), {te})},
       Outcome::kBrokenBody, 200, "01234567", "reply body too large", {}, {},
       8},
      {"GzipBodyOverCap",
       {HttpResponse(200, Gzip(std::string(100, 'a')), {ce})},
       Outcome::kBrokenBody, 200, "aaaaaaaa", "reply body too large", {}, {},
       8},
      // The cap is on the decoded body, not on the bytes that came.
      {"GzipSmallOnTheWireLargeDecoded",
       {HttpResponse(200, Gzip(std::string(5000, 'b')), {ce})},
       Outcome::kBrokenBody, 200, std::string(4096, 'b'),
       "reply body too large", {}, {}, 4096},
      {"GzipLargeOnTheWireSmallDecoded",
       {HttpResponse(200, Gzip("tiny"), {ce})}, Outcome::kComplete, 200,
       "tiny", "", {}, {}, 4},
  };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpReplyTest, ::testing::ValuesIn(ReplyCases()),
    [](const ::testing::TestParamInfo<ReplyCase>& row) {
      return row.param.name;
    });

// ---------------------------------------------------------------------------
// Redirects.

// Replies to "/r/N" with a redirect to "/r/N+1" while N < |redirects|, then
// with the final body.
FakeReply ChainReply(const std::string& request, int redirects) {
  std::string target = Target(request);
  int n = std::stoi(target.substr(target.rfind('/') + 1));
  if (n < redirects) {
    return {HttpResponse(302, "redirect body " + std::to_string(n),
                         {"Location: /r/" + std::to_string(n + 1)})};
  }
  return {HttpResponse(200, "final after " + std::to_string(n))};
}

struct ChainCase {
  std::string name;
  int redirects;  // in a row before the final reply
  Outcome outcome;
  std::string body;
  std::string error;
  std::size_t requests;
};

void PrintTo(const ChainCase& row, std::ostream* os) { *os << row.name; }

class HttpRedirectChainTest : public ::testing::TestWithParam<ChainCase> {};

TEST_P(HttpRedirectChainTest, FollowsAtMostNine) {
  const ChainCase& c = GetParam();
  FakeServer server([&c](const std::string& request) {
    return ChainReply(request, c.redirects);
  });
  CurlHttpClient client(ProxyConfig{}, TestLimits());
  HttpResult result = client.Get(server.Url("/r/0"));
  ExpectResult(result, c.outcome, c.outcome == Outcome::kFailed ? 0 : 200,
               c.body, c.error);

  // Every hop is a plain GET with the same header lines (no Referer).
  std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), c.requests);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i], ExpectedRequest("/r/" + std::to_string(i),
                                           Authority(server)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpRedirectChainTest,
    ::testing::ValuesIn(std::vector<ChainCase>{
        {"None", 0, Outcome::kComplete, "final after 0", "", 1},
        {"One", 1, Outcome::kComplete, "final after 1", "", 2},
        {"Nine", 9, Outcome::kComplete, "final after 9", "", 10},
        {"Ten", 10, Outcome::kFailed, "", "stopped after 10 redirects", 10},
        {"Endless", 1000, Outcome::kFailed, "", "stopped after 10 redirects",
         10},
    }),
    [](const ::testing::TestParamInfo<ChainCase>& row) {
      return row.param.name;
    });

struct RedirectStatusCase {
  std::string name;
  std::string head;  // the first reply's head lines, without the empty line
  bool followed;
};

void PrintTo(const RedirectStatusCase& row, std::ostream* os) {
  *os << row.name;
}

class HttpRedirectStatusTest
    : public ::testing::TestWithParam<RedirectStatusCase> {};

TEST_P(HttpRedirectStatusTest, FollowsOnlyRedirectsWithALocation) {
  const RedirectStatusCase& c = GetParam();
  const std::string first_body = c.head.starts_with("HTTP/1.1 304")
                                     ? ""
                                     : "first body";
  FakeServer server([&](const std::string& request) {
    if (Target(request) == "/next") return FakeReply{HttpResponse(200, "next")};
    return FakeReply{c.head + "\r\nContent-Length: " +
                     std::to_string(first_body.size()) + "\r\n\r\n" +
                     first_body};
  });
  CurlHttpClient client(ProxyConfig{}, TestLimits());
  HttpResult result = client.Get(server.Url("/first"));
  const int first_status = std::stoi(c.head.substr(9, 3));
  if (c.followed) {
    ExpectResult(result, Outcome::kComplete, 200, "next", "");
    EXPECT_EQ(server.Requests().size(), 2u);
  } else {
    ExpectResult(result, Outcome::kComplete, first_status, first_body, "");
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpRedirectStatusTest,
    ::testing::ValuesIn(std::vector<RedirectStatusCase>{
        {"Moved301", "HTTP/1.1 301 Moved\r\nLocation: /next", true},
        {"Found302", "HTTP/1.1 302 Found\r\nLocation: /next", true},
        {"SeeOther303", "HTTP/1.1 303 See Other\r\nLocation: /next", true},
        {"Temporary307", "HTTP/1.1 307 Temporary\r\nLocation: /next", true},
        {"Permanent308", "HTTP/1.1 308 Permanent\r\nLocation: /next", true},
        {"LocationNameCase", "HTTP/1.1 302 Found\r\nlOcAtIoN:   /next  ",
         true},
        {"MultipleChoices300", "HTTP/1.1 300 Choices\r\nLocation: /next",
         false},
        {"NotModified304", "HTTP/1.1 304 Not Modified\r\nLocation: /next",
         false},
        {"UseProxy305", "HTTP/1.1 305 Use Proxy\r\nLocation: /next", false},
        {"Other399", "HTTP/1.1 399 Odd\r\nLocation: /next", false},
        {"Found302WithoutLocation", "HTTP/1.1 302 Found", false},
        {"Found302EmptyLocation", "HTTP/1.1 302 Found\r\nLocation:", false},
        {"Ok200WithLocation", "HTTP/1.1 200 OK\r\nLocation: /next", false},
    }),
    [](const ::testing::TestParamInfo<RedirectStatusCase>& row) {
      return row.param.name;
    });

struct LocationCase {
  std::string name;
  std::string first;     // path of the first request
  std::string location;  // "{port}" stands for the server's port
  std::string target;    // expected target of the second request
};

void PrintTo(const LocationCase& row, std::ostream* os) { *os << row.name; }

class HttpRedirectLocationTest
    : public ::testing::TestWithParam<LocationCase> {};

TEST_P(HttpRedirectLocationTest, ResolvesAgainstTheCurrentUrl) {
  const LocationCase& c = GetParam();
  std::atomic<int> seen{0};
  std::string location;
  FakeServer server([&](const std::string&) {
    if (seen++ == 0) {
      return FakeReply{HttpResponse(302, "", {"Location: " + location})};
    }
    return FakeReply{HttpResponse(200, "there")};
  });
  location = c.location;
  if (std::size_t at = location.find("{port}"); at != std::string::npos) {
    location.replace(at, 6, std::to_string(server.port()));
  }
  CurlHttpClient client(ProxyConfig{}, TestLimits());
  ExpectResult(client.Get(server.Url(c.first)), Outcome::kComplete, 200,
               "there", "");
  std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1], ExpectedRequest(c.target, Authority(server)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpRedirectLocationTest,
    ::testing::ValuesIn(std::vector<LocationCase>{
        {"Sibling", "/a/b/c", "d", "/a/b/d"},
        {"DotSibling", "/a/b/c", "./d", "/a/b/d"},
        {"Parent", "/a/b/c", "../d", "/a/d"},
        {"ParentOfParent", "/a/b/c", "../../d", "/d"},
        {"AboveRoot", "/a/b/c", "../../../../d", "/d"},
        {"DotsInside", "/a/b/c", "e/./f/../g", "/a/b/e/g"},
        {"Absolute", "/a/b/c?x=1", "/abs/path", "/abs/path"},
        {"QueryOnly", "/a/b/c?x=1", "?q=2", "/a/b/c?q=2"},
        {"FragmentOnly", "/a/b/c?x=1", "#frag", "/a/b/c?x=1"},
        {"KeepsEncoding", "/a/b", "x%2Fy?z=%20", "/a/x%2Fy?z=%20"},
        {"FullUrl", "/a", "http://127.0.0.1:{port}/full?k=v", "/full?k=v"},
        {"SchemeRelative", "/a", "//127.0.0.1:{port}/net", "/net"},
    }),
    [](const ::testing::TestParamInfo<LocationCase>& row) {
      return row.param.name;
    });

TEST(HttpRedirectTest, FollowsToAnotherHost) {
  FakeServer second([](const std::string&) {
    return FakeReply{HttpResponse(200, "from the second server")};
  });
  FakeServer first([&](const std::string&) {
    return FakeReply{
        HttpResponse(301, "moved", {"Location: " + second.Url("/b?c=d")})};
  });
  CurlHttpClient client(ProxyConfig{}, TestLimits());
  ExpectResult(client.Get(first.Url("/a")), Outcome::kComplete, 200,
               "from the second server", "");
  ASSERT_EQ(first.Requests().size(), 1u);
  std::vector<std::string> requests = second.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], ExpectedRequest("/b?c=d", Authority(second)));
}

TEST(HttpRedirectTest, ChoosesTheProxyAgainForEveryHop) {
  // direct.test (through the proxy) -> loopback server (direct) ->
  // other.test (through the proxy again).
  FakeServer direct([](const std::string&) {
    return FakeReply{
        HttpResponse(302, "", {"Location: http://other.test/third"})};
  });
  FakeServer proxy([&](const std::string& request) {
    if (Target(request) == "http://velnor.test/first") {
      return FakeReply{
          HttpResponse(307, "", {"Location: " + direct.Url("/second")})};
    }
    return FakeReply{HttpResponse(200, "done")};
  });
  ProxyConfig config;
  config.http_proxy = Authority(proxy);  // no scheme: http://
  CurlHttpClient client(config, TestLimits());
  ExpectResult(client.Get("http://velnor.test/first"), Outcome::kComplete,
               200, "done", "");

  std::vector<std::string> via_proxy = proxy.Requests();
  ASSERT_EQ(via_proxy.size(), 2u);
  EXPECT_EQ(via_proxy[0],
            ExpectedRequest("http://velnor.test/first", "velnor.test"));
  EXPECT_EQ(via_proxy[1],
            ExpectedRequest("http://other.test/third", "other.test"));
  std::vector<std::string> straight = direct.Requests();
  ASSERT_EQ(straight.size(), 1u);
  EXPECT_EQ(straight[0], ExpectedRequest("/second", Authority(direct)));
}

TEST(HttpRedirectTest, HeadBoundCountsPerHop) {
  // Three hops of 600 ms each: each one is well inside the bound, all of
  // them together are not.
  FakeServer server([](const std::string& request) {
    FakeReply reply = ChainReply(request, 2);
    reply.delay = milliseconds(600);
    return reply;
  });
  HttpLimits limits = TestLimits();
  limits.head_timeout = milliseconds(1000);
  CurlHttpClient client(ProxyConfig{}, limits);
  ExpectResult(client.Get(server.Url("/r/0")), Outcome::kComplete, 200,
               "final after 2", "");
}

struct SchemeCase {
  std::string name;
  std::string url;       // asked for; empty: the fake server's, redirecting
  std::string location;  // sent by the fake server
};

void PrintTo(const SchemeCase& row, std::ostream* os) { *os << row.name; }

class HttpSchemeTest : public ::testing::TestWithParam<SchemeCase> {};

TEST_P(HttpSchemeTest, RefusesAnythingButHttp) {
  const SchemeCase& c = GetParam();
  FakeServer server([&c](const std::string&) {
    return FakeReply{HttpResponse(302, "", {"Location: " + c.location})};
  });
  CurlHttpClient client(ProxyConfig{}, TestLimits());
  HttpResult result = client.Get(c.url.empty() ? server.Url("/a") : c.url);
  ExpectResult(result, Outcome::kFailed, 0, "", "unsupported protocol scheme");
  EXPECT_EQ(server.Requests().size(), c.url.empty() ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpSchemeTest,
    ::testing::ValuesIn(std::vector<SchemeCase>{
        {"AskedHttps", "https://127.0.0.1:1/x", ""},
        {"AskedFile", "file:///etc/hostname", ""},
        {"AskedFtp", "ftp://127.0.0.1:1/x", ""},
        {"RedirectHttps", "", "https://127.0.0.1:1/x"},
        {"RedirectFile", "", "file:///etc/hostname"},
        {"RedirectFtp", "", "ftp://127.0.0.1:1/x"},
        {"RedirectUnknown", "", "velnor-x://127.0.0.1:1/x"},
    }),
    [](const ::testing::TestParamInfo<SchemeCase>& row) {
      return row.param.name;
    });

// ---------------------------------------------------------------------------
// Connections.

TEST(HttpConnectionTest, RefusedConnectionFailsAtOnce) {
  ClosedPort closed;
  const HttpLimits limits = TestLimits();
  CurlHttpClient client(ProxyConfig{}, limits);
  const Clock::time_point start = Clock::now();
  ExpectResult(client.Get("http://127.0.0.1:" + std::to_string(closed.port()) +
                          "/x"),
               Outcome::kFailed, 0, "", "connection refused");
  // Not tried again until the connect bound runs out.
  EXPECT_LT(Clock::now() - start, limits.connect_timeout);
}

TEST(HttpConnectionTest, UnansweredConnectRunsIntoTheConnectBound) {
  BlackholePort blackhole;
  HttpLimits limits = TestLimits();
  limits.connect_timeout = milliseconds(300);
  limits.head_timeout = milliseconds(5000);
  CurlHttpClient client(ProxyConfig{}, limits);
  const Clock::time_point start = Clock::now();
  ExpectResult(client.Get("http://127.0.0.1:" +
                          std::to_string(blackhole.port()) + "/x"),
               Outcome::kFailed, 0, "", "connect timeout");
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, limits.connect_timeout - milliseconds(50));
  EXPECT_LT(elapsed, limits.head_timeout);  // the connect bound ran out first
}

TEST(HttpConnectionTest, ReusesAnIdleConnection) {
  std::atomic<int> count{0};
  FakeServer server([&count](const std::string&) {
    FakeReply reply{HttpResponse(200, "reply " + std::to_string(++count))};
    reply.close = false;
    return reply;
  });
  CurlHttpClient client(ProxyConfig{}, TestLimits());
  // Each Get is a fresh request, answered anew.
  ExpectResult(client.Get(server.Url("/a")), Outcome::kComplete, 200,
               "reply 1", "");
  ExpectResult(client.Get(server.Url("/a")), Outcome::kComplete, 200,
               "reply 2", "");
  EXPECT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.Connections(), 1);
}

TEST(HttpConnectionTest, RedirectHopsReuseTheConnection) {
  FakeServer server([](const std::string& request) {
    FakeReply reply = ChainReply(request, 3);
    reply.close = false;
    return reply;
  });
  CurlHttpClient client(ProxyConfig{}, TestLimits());
  ExpectResult(client.Get(server.Url("/r/0")), Outcome::kComplete, 200,
               "final after 3", "");
  EXPECT_EQ(server.Requests().size(), 4u);
  EXPECT_EQ(server.Connections(), 1);
}

TEST(HttpConnectionTest, KeptConnectionClosedUnansweredIsTriedOnceMore) {
  struct Row {
    const char* name;
    bool answer_again;  // whether the request on a new connection is answered
    Outcome outcome;
    std::string body;
    std::string error;
  };
  for (const Row& row :
       {Row{"AnsweredOnANewConnection", true, Outcome::kComplete, "again", ""},
        Row{"UnansweredTwice", false, Outcome::kFailed, "",
            "connection closed before a reply"}}) {
    SCOPED_TRACE(row.name);
    std::atomic<int> count{0};
    FakeServer server([&](const std::string&) {
      int n = ++count;
      if (n == 1) {
        FakeReply reply{HttpResponse(200, "first")};
        reply.close = false;
        return reply;
      }
      // The kept connection is closed without a reply.
      if (n == 2 || !row.answer_again) return FakeReply{""};
      return FakeReply{HttpResponse(200, "again")};
    });
    CurlHttpClient client(ProxyConfig{}, TestLimits());
    ExpectResult(client.Get(server.Url("/a")), Outcome::kComplete, 200,
                 "first", "");
    HttpResult second = client.Get(server.Url("/a"));
    ExpectResult(second, row.outcome, row.outcome == Outcome::kFailed ? 0 : 200,
                 row.body, row.error);
    EXPECT_EQ(server.Requests().size(), 3u);
    EXPECT_EQ(server.Connections(), 2);
  }
}

TEST(HttpConnectionTest, NewConnectionAfterTheServerClosedTheOldOne) {
  FakeServer server([](const std::string&) {
    return FakeReply{HttpResponse(200, "ok")};  // closes after each reply
  });
  CurlHttpClient client(ProxyConfig{}, TestLimits());
  ExpectResult(client.Get(server.Url("/a")), Outcome::kComplete, 200, "ok",
               "");
  ExpectResult(client.Get(server.Url("/a")), Outcome::kComplete, 200, "ok",
               "");
  EXPECT_EQ(server.Connections(), 2);
}

TEST(HttpConnectionTest, ClientWorksAgainAfterAFailure) {
  std::atomic<int> count{0};
  FakeServer server([&count](const std::string&) {
    if (count++ == 0) return FakeReply{"HTTP/1.1 200 OK\r\nContent-Le"};
    return FakeReply{HttpResponse(200, "second")};
  });
  CurlHttpClient client(ProxyConfig{}, TestLimits());
  EXPECT_EQ(client.Get(server.Url("/a")).outcome, Outcome::kFailed);
  ExpectResult(client.Get(server.Url("/a")), Outcome::kComplete, 200,
               "second", "");
}

TEST(HttpConnectionTest, IgnoresProxyVariablesOfTheEnvironment) {
  // The proxy comes only from the ProxyConfig handed in; libcurl must not
  // read these on its own.
  ClosedPort closed;
  const std::string nowhere =
      "http://127.0.0.1:" + std::to_string(closed.port());
  ScopedEnv env;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy",
                           "ALL_PROXY"}) {
    env.Set(name, nowhere);
  }
  FakeServer server([](const std::string&) {
    return FakeReply{HttpResponse(200, "direct")};
  });
  CurlHttpClient direct(ProxyConfig{}, TestLimits());
  ExpectResult(direct.Get(server.Url("/a")), Outcome::kComplete, 200,
               "direct", "");

  // And through a proxy, no_proxy of the environment does not send the
  // request around it. 0.0.0.0 is not loopback to the proxy choice, but a
  // connection to it stays on this machine: it reaches the same server,
  // which then sees a bare path instead of the whole URL.
  env.Set("no_proxy", "*");
  env.Set("NO_PROXY", "*");
  ProxyConfig config;
  config.http_proxy = server.Url("");
  CurlHttpClient proxied(config, TestLimits());
  const std::string url =
      "http://0.0.0.0:" + std::to_string(server.port()) + "/b";
  ExpectResult(proxied.Get(url), Outcome::kComplete, 200, "direct", "");
  std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(Target(requests[1]), url);
}

// ---------------------------------------------------------------------------
// Cause texts never hold the URL's path or the proxy setting.

struct LeakCase {
  std::string name;
  std::string proxy;  // "{server}" / "{closed}" stand for loopback ports
  bool cgi;
  std::string url;
  Outcome outcome;
  std::string error;
};

void PrintTo(const LeakCase& row, std::ostream* os) { *os << row.name; }

class HttpCauseTextTest : public ::testing::TestWithParam<LeakCase> {};

TEST_P(HttpCauseTextTest, HoldsNeitherPathNorProxy) {
  const LeakCase& c = GetParam();
  ClosedPort closed;
  FakeServer server([](const std::string& request) {
    const std::string target = Target(request);
    auto has = [&](const char* word) {
      return target.find(word) != std::string::npos;
    };
    if (has("/hang")) {
      FakeReply reply;
      reply.hang = true;
      return reply;
    }
    if (has("/cut")) return FakeReply{"HTTP/1.1 200 OK\r\nX-Zebrapath: 1"};
    if (has("/short")) {
      return FakeReply{"HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\nab"};
    }
    if (has("/empty")) return FakeReply{""};
    if (has("/loop")) {
      return FakeReply{
          HttpResponse(302, "", {"Location: /zebrapath/loop?again"})};
    }
    if (has("/ftp")) {
      return FakeReply{HttpResponse(
          302, "", {"Location: ftp://alice:hunter2@127.0.0.1/zebrapath"})};
    }
    return FakeReply{HttpResponse(200, "ok")};
  });
  auto fill = [&](std::string s) {
    for (auto [key, port] : {std::pair<const char*, int>{"{server}",
                                                         server.port()},
                             {"{closed}", closed.port()}}) {
      if (std::size_t at = s.find(key); at != std::string::npos) {
        s.replace(at, std::string(key).size(), std::to_string(port));
      }
    }
    return s;
  };
  ProxyConfig config;
  config.http_proxy = fill(c.proxy);
  config.cgi = c.cgi;
  HttpLimits limits = TestLimits();
  limits.head_timeout = milliseconds(300);
  CurlHttpClient client(config, limits);
  HttpResult result = client.Get(fill(c.url));

  EXPECT_EQ(OutcomeName(result.outcome), std::string(OutcomeName(c.outcome)));
  EXPECT_EQ(result.error, c.error);
  for (const std::string& secret :
       {std::string("zebrapath"), std::string("alice"), std::string("hunter2"),
        std::to_string(closed.port()), std::to_string(server.port())}) {
    EXPECT_EQ(result.error.find(secret), std::string::npos)
        << "cause \"" << result.error << "\" holds " << secret;
  }
  if (c.cgi) {
    EXPECT_EQ(server.Requests().size(), 0u);
  }
}

constexpr char kViaProxy[] = "http://alice:hunter2@127.0.0.1:{server}";
constexpr char kPath[] = "http://velnor.test/zebrapath";

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpCauseTextTest,
    ::testing::ValuesIn(std::vector<LeakCase>{
        {"ProxyUnreachable", "http://alice:hunter2@127.0.0.1:{closed}", false,
         kPath, Outcome::kFailed, "could not reach the proxy"},
        {"ProxyWithoutSchemeUnreachable", "alice:hunter2@127.0.0.1:{closed}",
         false, kPath, Outcome::kFailed, "could not reach the proxy"},
        {"ProxySchemeRefused", "ftp://alice:hunter2@127.0.0.1:{closed}",
         false, kPath, Outcome::kFailed, "unsupported proxy scheme"},
        {"CgiRefusal", kViaProxy, true, kPath, Outcome::kFailed,
         "refusing to use HTTP_PROXY while REQUEST_METHOD is set"},
        {"DirectRefused", "", false,
         "http://127.0.0.1:{closed}/zebrapath", Outcome::kFailed,
         "connection refused"},
        {"ProxyHeadTimeout", kViaProxy, false,
         std::string(kPath) + "/hang", Outcome::kFailed,
         "timeout awaiting reply head"},
        {"ProxyCutsTheHead", kViaProxy, false, std::string(kPath) + "/cut",
         Outcome::kFailed, "connection closed before a full reply head"},
        {"ProxyShortBody", kViaProxy, false, std::string(kPath) + "/short",
         Outcome::kBrokenBody, "unexpected EOF"},
        {"ProxyNoReply", kViaProxy, false, std::string(kPath) + "/empty",
         Outcome::kFailed, "connection closed before a reply"},
        {"RedirectLoop", "", false,
         "http://127.0.0.1:{server}/zebrapath/loop", Outcome::kFailed,
         "stopped after 10 redirects"},
        {"RedirectToFtp", kViaProxy, false, std::string(kPath) + "/ftp",
         Outcome::kFailed, "unsupported protocol scheme"},
        {"MalformedUrl", "", false, "http://[zebrapath/", Outcome::kFailed,
         "malformed URL"},
    }),
    [](const ::testing::TestParamInfo<LeakCase>& row) {
      return row.param.name;
    });

// ---------------------------------------------------------------------------
// One bound for a whole request.

// Limits where only the whole-request bound can run out: each hop and pause
// stays well inside its own bound.
HttpLimits WholeRequestLimits() {
  HttpLimits limits = TestLimits();
  limits.connect_timeout = milliseconds(5000);
  limits.head_timeout = milliseconds(5000);
  limits.body_idle_timeout = milliseconds(5000);
  limits.request_timeout = milliseconds(1500);
  return limits;
}

// The whole-request bound is the behaviour under test here, so its time is
// checked too: not before the bound (libcurl's clock may differ from ours by
// a little), and not long after it.
void ExpectEndsAtTheBound(Clock::time_point start, const HttpLimits& limits) {
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, limits.request_timeout - milliseconds(50));
  EXPECT_LT(elapsed, limits.request_timeout + milliseconds(1000));
}

TEST(HttpWholeRequestBound, DrippingBodyBreaksOffWithWhatCame) {
  // Every byte restarts the pause bound; only the whole-request bound ends
  // this body.
  const std::string body = "198.51.100.10 and then some more bytes";
  FakeServer server([&](const std::string&) {
    FakeReply reply{"HTTP/1.1 200 OK\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" +
                    body.substr(0, 3)};
    reply.drip = body.substr(3);
    reply.drip_interval = milliseconds(200);
    return reply;
  });
  const HttpLimits limits = WholeRequestLimits();
  CurlHttpClient client(ProxyConfig{}, limits);
  const Clock::time_point start = Clock::now();
  HttpResult result = client.Get(server.Url("/x"));
  ExpectEndsAtTheBound(start, limits);
  EXPECT_EQ(OutcomeName(result.outcome), std::string("kBrokenBody"));
  EXPECT_EQ(result.error, "request time limit reached");
  EXPECT_GE(result.body.size(), 3u);
  EXPECT_LT(result.body.size(), body.size());
  EXPECT_EQ(result.body, body.substr(0, result.body.size()));
}

TEST(HttpWholeRequestBound, SlowRedirectChainCannotBeMade) {
  // Each hop's head comes in 600 ms, well inside the head bound; the chain
  // as a whole does not.
  FakeServer server([](const std::string& request) {
    FakeReply reply = ChainReply(request, 9);
    reply.delay = milliseconds(600);
    return reply;
  });
  const HttpLimits limits = WholeRequestLimits();
  CurlHttpClient client(ProxyConfig{}, limits);
  const Clock::time_point start = Clock::now();
  ExpectResult(client.Get(server.Url("/r/0")), Outcome::kFailed, 0, "",
               "request time limit reached");
  ExpectEndsAtTheBound(start, limits);
  EXPECT_LT(server.Requests().size(), 5u);
}

TEST(HttpWholeRequestBound, ResendOnANewConnectionSharesTheBound) {
  // The kept connection is closed unanswered after 900 ms; the resend on a
  // new connection would be answered after another 900 ms.
  std::atomic<int> count{0};
  FakeServer server([&](const std::string&) {
    int n = ++count;
    FakeReply reply{n == 2 ? "" : HttpResponse(200, "reply")};
    reply.close = n != 1;
    if (n > 1) reply.delay = milliseconds(900);
    return reply;
  });
  const HttpLimits limits = WholeRequestLimits();
  CurlHttpClient client(ProxyConfig{}, limits);
  ExpectResult(client.Get(server.Url("/a")), Outcome::kComplete, 200,
               "reply", "");
  const Clock::time_point start = Clock::now();
  ExpectResult(client.Get(server.Url("/a")), Outcome::kFailed, 0, "",
               "request time limit reached");
  ExpectEndsAtTheBound(start, limits);
  EXPECT_EQ(server.Connections(), 2);
}

TEST(HttpWholeRequestBound, CutsTheConnectBoundShort) {
  BlackholePort blackhole;
  HttpLimits limits = WholeRequestLimits();
  limits.request_timeout = milliseconds(300);
  CurlHttpClient client(ProxyConfig{}, limits);
  const Clock::time_point start = Clock::now();
  ExpectResult(client.Get("http://127.0.0.1:" +
                          std::to_string(blackhole.port()) + "/x"),
               Outcome::kFailed, 0, "", "request time limit reached");
  EXPECT_LT(Clock::now() - start, limits.connect_timeout);
}

TEST(HttpWholeRequestBound, ReplyWithinTheBoundIsWhole) {
  FakeServer server([](const std::string& request) {
    FakeReply reply = ChainReply(request, 2);
    reply.delay = milliseconds(100);
    return reply;
  });
  CurlHttpClient client(ProxyConfig{}, WholeRequestLimits());
  ExpectResult(client.Get(server.Url("/r/0")), Outcome::kComplete, 200,
               "final after 2", "");
}

// ---------------------------------------------------------------------------
// Under CGI a set proxy refuses every request, also those that would go
// direct, and nothing connects anywhere.

TEST(HttpCgiTest, RefusesEveryRequestWhileAProxyIsSet) {
  struct Row {
    const char* name;
    std::string no_proxy;
    std::string host;  // of the target, on the fake server's port
  };
  for (const Row& row : {Row{"NoProxyStar", "*", "127.0.0.1"},
                         Row{"NoProxyName", "localhost", "localhost"},
                         Row{"Localhost", "", "localhost"},
                         Row{"Loopback", "", "127.0.0.1"}}) {
    SCOPED_TRACE(row.name);
    FakeServer server([](const std::string&) {
      return FakeReply{HttpResponse(200, "ok")};
    });
    FakeServer proxy_server([](const std::string&) {
      return FakeReply{HttpResponse(200, "via proxy")};
    });
    ProxyConfig config;
    config.http_proxy = proxy_server.Url("");
    config.no_proxy = row.no_proxy;
    config.cgi = true;
    CurlHttpClient client(config, TestLimits());
    ExpectResult(client.Get("http://" + row.host + ":" +
                            std::to_string(server.port()) + "/x"),
                 Outcome::kFailed, 0, "",
                 "refusing to use HTTP_PROXY while REQUEST_METHOD is set");
    EXPECT_EQ(server.Connections(), 0);
    EXPECT_EQ(proxy_server.Connections(), 0);
  }
}

// ---------------------------------------------------------------------------
// Kept connections.

TEST(HttpConnectionTest, CloseIdleConnectionsEndsTheKeptOne) {
  FakeServer server([](const std::string&) {
    FakeReply reply{HttpResponse(200, "ok")};
    reply.close = false;
    return reply;
  });
  CurlHttpClient client(ProxyConfig{}, TestLimits());
  ExpectResult(client.Get(server.Url("/a")), Outcome::kComplete, 200, "ok",
               "");
  client.CloseIdleConnections();
  // The server sees the end of the connection before any new request.
  for (int i = 0; i < 200 && server.Events().back() != "eof 1"; ++i) {
    usleep(10'000);
  }
  ExpectResult(client.Get(server.Url("/a")), Outcome::kComplete, 200, "ok",
               "");
  EXPECT_EQ(server.Events(),
            (std::vector<std::string>{"open 1", "request 1 GET /a HTTP/1.1",
                                      "eof 1", "open 2",
                                      "request 2 GET /a HTTP/1.1"}));
}

// ---------------------------------------------------------------------------
// Every failure has a cause text of ours that says what went wrong, and
// never libcurl's number, the path or the proxy setting.

// A SOCKS5 proxy's side of the handshake, up to its answer to CONNECT with
// reply code |rep| (0: success); the target is the name "velnor.test".
std::vector<testing_support::ScriptedPeer::Step> Socks5(char rep) {
  return {{3, std::string("\x05\x00", 2)},
          {4 + 1 + 11 + 2, std::string("\x05", 1) + rep +
                               std::string("\x00\x01\x00\x00\x00\x00\x00\x00",
                                           8)}};
}

struct FailureKindCase {
  std::string name;
  std::vector<testing_support::ScriptedPeer::Step> peer;
  std::string proxy;  // "{peer}" stands for the peer's port; empty: direct
  std::string url;    // "{peer}" likewise
  std::string error;
  Outcome outcome = Outcome::kFailed;
};

void PrintTo(const FailureKindCase& row, std::ostream* os) { *os << row.name; }

class HttpFailureKindTest : public ::testing::TestWithParam<FailureKindCase> {};

TEST_P(HttpFailureKindTest, HasACauseOfOurOwn) {
  const FailureKindCase& c = GetParam();
  testing_support::ScriptedPeer peer(c.peer);
  auto fill = [&](std::string s) {
    if (std::size_t at = s.find("{peer}"); at != std::string::npos) {
      s.replace(at, 6, std::to_string(peer.port()));
    }
    return s;
  };
  ProxyConfig config;
  config.http_proxy = fill(c.proxy);
  HttpLimits limits = TestLimits();
  limits.connect_timeout = milliseconds(500);
  CurlHttpClient client(config, limits);
  HttpResult result = client.Get(fill(c.url));
  EXPECT_EQ(OutcomeName(result.outcome), std::string(OutcomeName(c.outcome)));
  EXPECT_EQ(result.error, c.error);
  EXPECT_EQ(result.error.find("libcurl"), std::string::npos);
  EXPECT_EQ(result.error.find("code"), std::string::npos);
  for (const char* secret : {"zebrapath", "alice", "hunter2"}) {
    EXPECT_EQ(result.error.find(secret), std::string::npos) << result.error;
  }
}

const std::string kHttp400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpFailureKindTest,
    ::testing::ValuesIn(std::vector<FailureKindCase>{
        {"HttpsProxyOnAPlainPort", {{1, kHttp400, true}},
         "https://alice:hunter2@127.0.0.1:{peer}",
         "http://velnor.test/zebrapath", "TLS handshake with the proxy failed"},
        {"HttpsProxySilent", {}, "https://127.0.0.1:{peer}",
         "http://velnor.test/zebrapath", "timeout in the proxy handshake"},
        {"SocksProxySilent", {}, "socks5h://alice:hunter2@127.0.0.1:{peer}",
         "http://velnor.test/zebrapath", "timeout in the proxy handshake"},
        {"SocksProxyIsAnHttpServer", {{1, kHttp400, true}},
         "socks5h://127.0.0.1:{peer}", "http://velnor.test/zebrapath",
         "the proxy does not speak SOCKS5"},
        {"SocksHostRefused", Socks5('\x05'), "socks5h://127.0.0.1:{peer}",
         "http://velnor.test/zebrapath",
         "the proxy's connection to the host was refused"},
        {"SocksHostUnreachable", Socks5('\x04'), "socks5h://127.0.0.1:{peer}",
         "http://velnor.test/zebrapath", "the proxy could not reach the host"},
        {"SocksNotAllowed", Socks5('\x02'), "socks5h://127.0.0.1:{peer}",
         "http://velnor.test/zebrapath", "the proxy refused the request"},
        {"SocksNoAcceptableAuth", {{3, std::string("\x05\xff", 2)}},
         "socks5h://127.0.0.1:{peer}", "http://velnor.test/zebrapath",
         "proxy authentication failed"},
        {"SocksClosesAfterHello", {{3, "", true}},
         "socks5h://127.0.0.1:{peer}", "http://velnor.test/zebrapath",
         "proxy handshake failed"},
        {"ProxyPortOutOfRange", {}, "http://127.0.0.1:99999",
         "http://velnor.test/zebrapath", "malformed proxy setting"},
        {"RequestTooLarge", {}, "",
         "http://127.0.0.1:{peer}/" + std::string(1'000'000, 'a'),
         "request too large to send"},
    }),
    [](const ::testing::TestParamInfo<FailureKindCase>& row) {
      return row.param.name;
    });

TEST(HttpRequestSize, LongestUrlThatFitsIsSent) {
  FakeServer server([](const std::string&) {
    return FakeReply{HttpResponse(200, "ok")};
  });
  const std::string base = server.Url("/");
  const std::string url =
      base + std::string(1'000'000 - base.size() - 9, 'a');  // host: 9 bytes
  CurlHttpClient client(ProxyConfig{}, TestLimits());
  ExpectResult(client.Get(url), Outcome::kComplete, 200, "ok", "");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(Target(server.Requests()[0]).size(), url.size() - base.size() + 1);
}

}  // namespace
}  // namespace platform
