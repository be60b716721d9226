// The built program at its edges: odd standard streams and signals at start,
// hostile replies, and what it holds while it sleeps.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "tests/fake_server.h"
#include "tests/run_program.h"
#include "tests/service_fixture.h"

namespace {

using testing_support::FakeReply;
using testing_support::FakeServer;
using testing_support::HttpResponse;
using testing_support::kLookupLine;
using testing_support::kNote;
using testing_support::kUpdatePrefix;
using testing_support::ProgramOptions;
using testing_support::ProgramResult;
using testing_support::RequestLine;
using testing_support::RequestLines;
using testing_support::RunningProgram;
using testing_support::RunProgram;
using testing_support::Service;
using testing_support::Through;
using testing_support::Unstamped;
using std::chrono::milliseconds;

// A proxy that answers lookups with two addresses in turn, so every later
// cycle sends an update, and keeps its connections open.
FakeServer::Handler Alternating(std::atomic<int>& lookups) {
  return [&lookups](const std::string& request) {
    FakeReply reply{HttpResponse(200, "success")};
    if (RequestLine(request) == kLookupLine) {
      reply.bytes = HttpResponse(200, ++lookups % 2 ? "5.6.7.8" : "9.9.9.9");
    }
    reply.close = false;
    return reply;
  };
}

// Polls every 10 ms for up to 1000 rounds, about ten seconds in all, and says whether at least
// |count| request heads arrived.
bool WaitForRequests(const FakeServer& server, std::size_t count) {
  for (int i = 0; i < 1000; ++i) {
    if (server.Requests().size() >= count) return true;
    usleep(10'000);
  }
  return false;
}

// Whether |head| is one of the program's request heads, exactly: a GET of
// an absolute URL and the three header lines, nothing before or between.
bool IsRequestHead(const std::string& head) {
  // Anything but a lookup line or a line starting with the update prefix is refused at once.
  const std::string line = RequestLine(head);
  if (line != kLookupLine && line.rfind(kUpdatePrefix, 0) != 0) return false;
  // The host is the text from position 11 up to the next slash; if there is no slash, it runs to
  // the end of the line. The head must then equal the line plus the exact header block built from
  // that host, byte for byte.
  const std::string host = line.substr(11, line.find('/', 11) - 11);
  return head == line + "\r\nHost: " + host +
                     "\r\nUser-Agent: velnorclient/1.0\r\n"
                     "Accept-Encoding: gzip\r\n\r\n";
}

// One row per run: |name| becomes the test's name, and |closed| lists the standard descriptors the
// program starts with closed.
struct ClosedCase {
  const char* name;
  std::vector<int> closed;
};

// Lets gtest print a row by its name rather than as raw bytes.
void PrintTo(const ClosedCase& row, std::ostream* os) { *os << row.name; }

class ClosedStandardStreams : public testing::TestWithParam<ClosedCase> {};

TEST_P(ClosedStandardStreams, NothingMeantForThemReachesAConnection) {
  std::atomic<int> lookups{0};
  // The alternating proxy makes every cycle send an update, so each cycle puts bytes on a
  // connection while log lines and the note are also being written.
  FakeServer proxy(Alternating(lookups));
  ProgramOptions options = Through(proxy, {"-u", "u", "-p", "k", "-d", "h"});
  options.closed_fds = GetParam().closed;
  options.short_sleep = milliseconds(50);
  RunningProgram program(options);
  // The start-up lookup, the first update, then three cycles of lookup and
  // update, with the address note and log lines in between.
  ASSERT_TRUE(WaitForRequests(proxy, 8));
  // Each closed one is held on /dev/null, where writes go nowhere.
  for (int fd : GetParam().closed) {
    // Zeroed and read with one byte to spare, because readlink does not add a terminating NUL.
    char target[64] = {};
    const std::string link =
        "/proc/" + std::to_string(program.pid()) + "/fd/" + std::to_string(fd);
    EXPECT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/dev/null") << "fd " << fd;
  }
  // An interrupt is expected to end the program with exit status 2.
  program.Signal(SIGINT);
  ProgramResult r = program.Wait();
  EXPECT_EQ(r.exit_status, 2);

  // New sockets take the lowest free descriptor number, so a socket could land on a closed
  // standard one. Each connection's bytes are cut at every blank line into heads that must each be
  // an exact request head, and nothing may be left after the last one.
  for (const std::string& bytes : proxy.Received()) {
    std::size_t at = 0;
    for (std::size_t end; (end = bytes.find("\r\n\r\n", at)) != std::string::npos;
         at = end + 4) {
      const std::string head = bytes.substr(at, end + 4 - at);
      EXPECT_TRUE(IsRequestHead(head)) << head;
    }
    EXPECT_EQ(bytes.substr(at), "");
  }
  // What goes to a stream that is open still arrives there.
  const auto& closed = GetParam().closed;
  auto is_closed = [&](int fd) {
    return std::find(closed.begin(), closed.end(), fd) != closed.end();
  };
  if (!is_closed(1)) {
    EXPECT_EQ(r.out, kNote + " 5.6.7.8\n");
  }
  if (!is_closed(2)) {
    // rfind at position 0 returning 0 means stderr, with stamps removed, starts with the start-up
    // line and the first success line.
    EXPECT_EQ(Unstamped(r.err).rfind("初始化更新\n更新成功，当前IP为 5.6.7.8\n", 0),
              0u)
        << r.err;
  }
}

// The name generator turns each row's name into the test's suffix, such as .../stdin.
INSTANTIATE_TEST_SUITE_P(
    Fds, ClosedStandardStreams,
    testing::Values(ClosedCase{"all_three", {0, 1, 2}},
                    ClosedCase{"stdin", {0}}, ClosedCase{"stdout", {1}},
                    ClosedCase{"stderr", {2}}),
    [](const testing::TestParamInfo<ClosedCase>& row) {
      return std::string(row.param.name);
    });

TEST(NonBlockingStderr, LongLineArrivesWholeOnceRead) {
  // A 300,000-byte error code, far more than a Linux pipe holds by default, so writing the failure
  // line must wait on a full pipe.
  const std::string code(300'000, 'E');
  Service service;
  service.update = {HttpResponse(200, code)};
  FakeServer proxy(service.Handler());
  ProgramOptions options =
      Through(proxy, {"-u", "u", "-p", "k", "-d", "h", "-i", "1.2.3.4"});
  // With stderr non-blocking, a full pipe makes writes return at once with nothing written instead
  // of blocking; the whole line must still arrive.
  options.nonblocking_stderr = true;
  RunningProgram program(options);
  // Nobody reads for a while: the pipe fills and the program must wait.
  ASSERT_TRUE(WaitForRequests(proxy, 1));
  // No one reads during these two seconds, so the pipe is full before reading starts.
  sleep(2);
  // On failure, the message shows how many bytes of stderr did arrive.
  ASSERT_TRUE(program.WaitForStderr(code + "\n")) << program.err().size();
  program.Signal(SIGINT);
  ProgramResult r = program.Wait();
  // The whole stream, with stamps removed, must be the start-up line followed by one failure line
  // holding the entire code.
  EXPECT_EQ(Unstamped(r.err), "初始化更新\n更新失败，错误码 " + code + "\n");
  EXPECT_EQ(r.exit_status, 2);
}

TEST(Sleep, KeptConnectionIsClosedBeforeTheLoopSleeps) {
  std::atomic<int> lookups{0};
  FakeServer proxy(Alternating(lookups));
  // With -i given there is no start-up lookup, so the first connection carries only the first
  // update.
  ProgramOptions options =
      Through(proxy, {"-u", "u", "-p", "k", "-d", "h", "-i", "1.2.3.4"});
  options.short_sleep = milliseconds(200);
  RunningProgram program(options);
  ASSERT_TRUE(WaitForRequests(proxy, 5));
  program.Signal(SIGINT);
  program.Wait();

  // Within a cycle the lookup and the update share one connection; each
  // cycle's connection ends before the next cycle begins.
  std::vector<std::string> events;
  for (const std::string& e : proxy.Events()) {
    // Only the kind of request matters here.
    const std::size_t line = e.find(" GET ");
    if (line == std::string::npos) {
      events.push_back(e);
    } else {
      events.push_back(e.substr(0, line) +
                       (e.substr(line + 1) == kLookupLine ? " lookup"
                                                          : " update"));
    }
  }
  // Only the first eight events are compared, since more cycles may have started before the
  // interrupt landed.
  ASSERT_GE(events.size(), 8u);
  events.resize(8);
  EXPECT_EQ(events, (std::vector<std::string>{
                        "open 1", "request 1 update", "eof 1", "open 2",
                        "request 2 lookup", "request 2 update", "eof 2",
                        "open 3"}));
}

TEST(Interrupt, IgnoredAtStartStaysIgnored) {
  Service service;
  FakeServer proxy(service.Handler());
  ProgramOptions options =
      Through(proxy, {"-u", "u", "-p", "k", "-d", "h", "-i", "1.2.3.4"});
  // The program starts with SIGINT already ignored, a disposition that survives exec; the test
  // checks that the program leaves it that way.
  options.sigint_ignored = true;
  RunningProgram program(options);
  ASSERT_TRUE(program.WaitForStderr("更新成功")) << program.err();
  program.Signal(SIGINT);
  // Give an interrupt time to end it, then see that it did not.
  usleep(300'000);
  // WNOHANG returning 0 means the child is still running 300 ms after the interrupt.
  EXPECT_EQ(waitpid(program.pid(), nullptr, WNOHANG), 0);
  program.Signal(SIGTERM);
  // SIGTERM must still end it, and Wait reports the signal that did so.
  EXPECT_EQ(program.Wait().signal, SIGTERM);
}

// ---------------------------------------------------------------------------
// Hostile replies.

const std::string kConflicting =
    "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 13\r\n\r\n"
    "198.51.100.10";
// Two Content-Length headers with the same value, 13, which matches the body's length. Against
// kConflicting, where 4 and 13 disagree, the program is expected to fail; here the reply is
// expected to be accepted.
const std::string kEqual =
    "HTTP/1.1 200 OK\r\nContent-Length: 13\r\nContent-Length: 13\r\n\r\n"
    "198.51.100.10";

// One hostile-reply run: the arguments, the raw bytes for the lookup and the update, and what
// output, exit and request lines must follow.
struct ReplyCase {
  const char* name;
  std::vector<std::string> args;
  std::string lookup;  // reply bytes
  std::string update;
  // A value of -1 means the test stops the program with SIGINT itself and then expects status 2.
  int exit_status;     // -1: still running after the first update
  std::string out;
  std::string err;     // unstamped; the start of it
  // Request lines the proxy must see, in order.
  std::vector<std::string> requests;
};

void PrintTo(const ReplyCase& row, std::ostream* os) { *os << row.name; }

class HostileReply : public testing::TestWithParam<ReplyCase> {};

TEST_P(HostileReply, IsNeitherTrustedNorShown) {
  const ReplyCase& c = GetParam();
  Service service;
  service.lookup = {c.lookup};
  service.update = {c.update};
  FakeServer proxy(service.Handler());
  RunningProgram program(Through(proxy, c.args));
  // A still-running case waits for the first full log line and for every expected request, then
  // 100 ms more, so that no late request goes unnoticed before the interrupt.
  if (c.exit_status < 0) {
    ASSERT_TRUE(program.WaitForStderr("\n", std::chrono::seconds(10)));
    ASSERT_TRUE(WaitForRequests(proxy, c.requests.size()));
    usleep(100'000);
    program.Signal(SIGINT);
  }
  ProgramResult r = program.Wait();
  EXPECT_EQ(r.exit_status, c.exit_status < 0 ? 2 : c.exit_status);
  EXPECT_EQ(r.out, c.out);
  // Only the start of stderr is compared, since later cycles may append more lines.
  EXPECT_EQ(Unstamped(r.err).substr(0, c.err.size()), c.err) << r.err;
  EXPECT_EQ(RequestLines(proxy), c.requests);
  // The key from the quoting case must never be shown: not as typed, and not percent-encoded with
  // upper- or lower-case hex digits. The check runs for every row.
  for (const std::string& secret : {std::string("s3cr%t/k?"),
                                    std::string("s3cr%25t%2Fk%3F"),
                                    std::string("s3cr%25t%2fk%3f")}) {
    EXPECT_EQ(r.err.find(secret), std::string::npos);
    EXPECT_EQ(r.out.find(secret), std::string::npos);
  }
}

const std::string kUpdateFor1234 =
    kUpdatePrefix + "u/k/h/1.2.3.4/ HTTP/1.1";

// In the expected logs the key shows as xxxxx wherever it appears, even inside text the proxy sent
// back. In the too-large case, 400,000 spaces become 1,200,000 characters of %20, so the update is
// never sent and only the lookup line is recorded.
INSTANTIATE_TEST_SUITE_P(
    Replies, HostileReply,
    testing::Values(
        ReplyCase{"lookup_with_conflicting_lengths",
                  {"-u", "u", "-p", "k", "-d", "h"},
                  kConflicting,
                  HttpResponse(200, "success"),
                  2,
                  "",
                  "panic: 无法获取当前外网IP: malformed reply: conflicting "
                  "Content-Length\n\nvelnorclient stopped in the first address "
                  "lookup\n",
                  {kLookupLine}},
        ReplyCase{"lookup_with_equal_lengths",
                  {"-u", "u", "-p", "k", "-d", "h"},
                  kEqual,
                  HttpResponse(200, "success"),
                  -1,
                  kNote + " 198.51.100.10\n",
                  "初始化更新\n更新成功，当前IP为 198.51.100.10\n",
                  {kLookupLine, kUpdatePrefix + "u/k/h/198.51.100.10/ HTTP/1.1"}},
        ReplyCase{"update_with_conflicting_lengths",
                  {"-u", "u", "-p", "k", "-d", "h", "-i", "1.2.3.4"},
                  "",
                  "HTTP/1.1 200 OK\r\nContent-Length: 7, 4\r\n\r\nsuccess",
                  2,
                  "",
                  "初始化更新\npanic: Get http://" VELNOR_UPDATE_HOST
                  "/ddns/update/u/xxxxx/h/1.2.3.4/: malformed reply: "
                  "conflicting Content-Length\n\n",
                  {kUpdateFor1234}},
        ReplyCase{"update_with_equal_lengths",
                  {"-u", "u", "-p", "k", "-d", "h", "-i", "1.2.3.4"},
                  "",
                  "HTTP/1.1 200 OK\r\nContent-Length: 7, 7\r\n\r\nsuccess",
                  -1,
                  "",
                  "初始化更新\n更新成功，当前IP为 1.2.3.4\n",
                  {kUpdateFor1234}},
        // A proxy's error page quotes the URL, key and all.
        ReplyCase{"update_reply_quoting_the_key",
                  {"-u", "u", "-p", "s3cr%t/k?", "-d", "h", "-i", "1.2.3.4"},
                  "",
                  HttpResponse(403,
                               "<p>Denied: http://" VELNOR_UPDATE_HOST
                               "/ddns/update/u/s3cr%25t%2Fk%3F/h/1.2.3.4/</p>\n"
                               "<p>key s3cr%t/k? (s3cr%25t%2fk%3f)</p>"),
                  -1,
                  "",
                  "初始化更新\n更新失败，错误码 <p>Denied: http://" VELNOR_UPDATE_HOST
                  "/ddns/update/u/xxxxx/h/1.2.3.4/</p>\n<p>key xxxxx (xxxxx)</p>\n",
                  {kUpdatePrefix + "u/s3cr%25t%2Fk%3F/h/1.2.3.4/ HTTP/1.1"}},
        // The answer is read as it came, whatever the mask does to the log.
        ReplyCase{"key_that_is_the_word_success",
                  {"-u", "u", "-p", "success", "-d", "h", "-i", "1.2.3.4"},
                  "",
                  HttpResponse(200, "success"),
                  -1,
                  "",
                  "初始化更新\n更新成功，当前IP为 1.2.3.4\n",
                  {kUpdatePrefix + "u/success/h/1.2.3.4/ HTTP/1.1"}},
        // An address near the size bound of a reply makes an update request
        // longer than can be sent.
        ReplyCase{"update_request_too_large",
                  {"-u", "u", "-p", "k", "-d", "h"},
                  HttpResponse(200, std::string(400'000, ' ')),
                  HttpResponse(200, "success"),
                  2,
                  kNote + " " + std::string(400'000, ' ') + "\n",
                  "初始化更新\npanic: Get http://" VELNOR_UPDATE_HOST
                  "/ddns/update/u/xxxxx/h/" +
                      [] {
                        std::string s;
                        // 400,000 repetitions of the three-character %20, 1,200,000 characters in
                        // all.
                        for (int i = 0; i < 400'000; ++i) s += "%20";
                        return s;
                      }() +
                      "/: request too large to send\n\nvelnorclient stopped "
                      "in the update request\n",
                  {kLookupLine}}),
    [](const testing::TestParamInfo<ReplyCase>& row) {
      return std::string(row.param.name);
    });

}  // namespace
