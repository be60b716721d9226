// The built program against a scripted server on loopback that it reaches as
// its HTTP proxy, so the built-in host names are used as they are and
// nothing leaves the machine.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/http_curl.h"
#include "tests/fake_server.h"
#include "tests/run_program.h"
#include "tests/service_fixture.h"

namespace {

using testing_support::Args;
using testing_support::FakeReply;
using testing_support::FakeServer;
using testing_support::HttpResponse;
using testing_support::ProgramOptions;
using testing_support::ProgramResult;
using testing_support::RequestLine;
using testing_support::RunningProgram;
using testing_support::RunProgram;
using testing_support::kLookupLine;
using testing_support::kNote;
using testing_support::kUpdatePrefix;
using testing_support::RequestLines;
using testing_support::Service;
using testing_support::Through;
using testing_support::Unstamped;

TEST(EndToEnd, GivenAddressIsSentAtOnceThenInterruptEndsQuietly) {
  Service service;
  FakeServer proxy(service.Handler());
  RunningProgram program(Through(
      proxy, {"-u", "user", "-p", "key", "-d", "host.velnor.com", "-i",
              "1.2.3.4"}));
  ASSERT_TRUE(program.WaitForStderr("更新成功")) << program.err();
  // Now in the 180-second sleep: an interrupt ends it with status 2.
  program.Signal(SIGINT);
  ProgramResult r = program.Wait();
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Unstamped(r.err), "初始化更新\n更新成功，当前IP为 1.2.3.4\n");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0],
            "GET http://" VELNOR_UPDATE_HOST
            "/ddns/update/user/key/host.velnor.com/1.2.3.4/ HTTP/1.1\r\n"
            "Host: " VELNOR_UPDATE_HOST "\r\n"
            "User-Agent: velnorclient/1.0\r\n"
            "Accept-Encoding: gzip\r\n\r\n");
}

TEST(EndToEnd, DomainKeyIsGoneFromTheProcessList) {
  for (std::vector<std::string> key_args :
       {std::vector<std::string>{"-p", "hunter2key"},
        std::vector<std::string>{"--p=hunter2key"}}) {
    Service service;
    FakeServer proxy(service.Handler());
    std::vector<std::string> args = {"-u", "user", "-d", "h", "-i", "1.2.3.4"};
    args.insert(args.end(), key_args.begin(), key_args.end());
    RunningProgram program(Through(proxy, args));
    ASSERT_TRUE(program.WaitForStderr("更新成功")) << program.err();
    std::ifstream cmdline("/proc/" + std::to_string(program.pid()) + "/cmdline");
    std::stringstream text;
    text << cmdline.rdbuf();
    EXPECT_EQ(text.str().find("hunter2key"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("-u"), std::string::npos);  // the rest stays
    // The key still reached the service.
    EXPECT_NE(RequestLine(proxy.Requests()[0]).find("/user/hunter2key/"),
              std::string::npos);
  }
}

struct AnswerCase {
  const char* name;
  std::string reply;
  std::string log;
};

void PrintTo(const AnswerCase& row, std::ostream* os) { *os << row.name; }

class EndToEndAnswer : public testing::TestWithParam<AnswerCase> {};

TEST_P(EndToEndAnswer, IsLoggedAfterTheFirstCycleLine) {
  Service service;
  service.update = {HttpResponse(200, GetParam().reply)};
  FakeServer proxy(service.Handler());
  RunningProgram program(
      Through(proxy, {"-u", "u", "-p", "k", "-d", "h", "-i", "1.2.3.4"}));
  ASSERT_TRUE(program.WaitForStderr(GetParam().log)) << program.err();
  program.Signal(SIGINT);
  ProgramResult r = program.Wait();
  EXPECT_EQ(Unstamped(r.err), "初始化更新\n" + GetParam().log);
  EXPECT_EQ(r.exit_status, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, EndToEndAnswer,
    testing::Values(
        AnswerCase{"success", "success", "更新成功，当前IP为 1.2.3.4\n"},
        AnswerCase{"noneed", "noneed", "IP未变化，无需更新\n"},
        AnswerCase{"error_code", "badauth", "更新失败，错误码 badauth\n"},
        AnswerCase{"success_with_line_feed", "success\n",
                   "更新失败，错误码 success\n\n"}),
    [](const testing::TestParamInfo<AnswerCase>& row) {
      return std::string(row.param.name);
    });

TEST(EndToEnd, LearnedAddressIsNotedThenSent) {
  struct Case {
    std::string body;
    std::string note;
    std::string segment;
  } cases[] = {
      {"5.6.7.8", kNote + " 5.6.7.8\n", "5.6.7.8"},
      {"", kNote + " \n", ""},
      {"5.6.7.8\n", kNote + " 5.6.7.8\n\n", "5.6.7.8%0A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Service service;
    service.lookup = {HttpResponse(200, c.body)};
    FakeServer proxy(service.Handler());
    RunningProgram program(Through(proxy, {"-u", "u", "-p", "k", "-d", "h"}));
    ASSERT_TRUE(program.WaitForStderr("更新成功")) << program.err();
    program.Signal(SIGINT);
    ProgramResult r = program.Wait();
    EXPECT_EQ(r.out, c.note);
    EXPECT_EQ(Unstamped(r.err), "初始化更新\n更新成功，当前IP为 " + c.body + "\n");
    EXPECT_EQ(RequestLines(proxy),
              (std::vector<std::string>{
                  kLookupLine,
                  kUpdatePrefix + "u/k/h/" + c.segment + "/ HTTP/1.1"}));
  }
}

TEST(EndToEnd, AddressNoteOnABrokenStdoutDoesNotStopTheProgram) {
  Service service;
  service.lookup = {HttpResponse(200, "5.6.7.8")};
  FakeServer proxy(service.Handler());
  ProgramOptions options = Through(proxy, {"-u", "u", "-p", "k", "-d", "h"});
  options.stdout_mode = ProgramOptions::Stdout::kBrokenPipe;
  RunningProgram program(options);
  ASSERT_TRUE(program.WaitForStderr("更新成功")) << program.err();
}

TEST(EndToEnd, StartupLookupThatFailsStopsBeforeAnyUpdate) {
  struct Case {
    const char* name;
    std::string reply;
    std::string stop;
  } cases[] = {
      // The connection closes without a reply: no address to send.
      {"no_reply", "",
       "panic: 无法获取当前外网IP: connection closed before a reply\n\n"},
      // Fewer bytes than announced: the address would be cut short.
      {"body_breaks_off", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n1.2.",
       "panic: unexpected EOF\n\n"},
      // A body of exactly "1" cannot be told from a lookup that failed.
      {"body_is_the_failure_marker", HttpResponse(200, "1"),
       "panic: 无法获取当前外网IP: reply body was \"1\"\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service service;
    service.lookup = {c.reply};
    FakeServer proxy(service.Handler());
    ProgramResult r =
        RunProgram(Through(proxy, {"-u", "u", "-p", "k", "-d", "h"}));
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.stop, 0), 0u) << r.err;
    EXPECT_EQ(RequestLines(proxy), std::vector<std::string>{kLookupLine});
  }
}

TEST(EndToEnd, UpdateThatCannotBeMadeStopsWithoutShowingTheKey) {
  const std::string key = "s3cr%t/k?";
  Service service;
  service.update = {""};  // the connection closes without a reply
  FakeServer proxy(service.Handler());
  ProgramOptions options =
      Through(proxy, {"-u", "u", "-p", key, "-d", "h", "-i", "1.2.3.4"});
  // Credentials in the proxy setting are not shown either.
  options.env.back() =
      "HTTP_PROXY=http://alice:hunter2@127.0.0.1:" + std::to_string(proxy.port());
  ProgramResult r = RunProgram(options);
  EXPECT_EQ(r.exit_status, 2);
  const std::string expected_start =
      "初始化更新\npanic: Get http://" VELNOR_UPDATE_HOST
      "/ddns/update/u/xxxxx/h/1.2.3.4/: ";
  EXPECT_EQ(Unstamped(r.err).rfind(expected_start, 0), 0u) << r.err;
  for (const std::string& secret : {key, std::string("s3cr%25t%2Fk%3F"),
                                     std::string("alice"),
                                     std::string("hunter2")}) {
    EXPECT_EQ(r.err.find(secret), std::string::npos);
    EXPECT_EQ(r.out.find(secret), std::string::npos);
  }
}

// A file that the preloaded sleep library writes to, removed at the end.
class SleepLog {
 public:
  SleepLog() {
    int fd = mkstemp(path_);
    EXPECT_GE(fd, 0);
    close(fd);
  }
  ~SleepLog() { unlink(path_); }
  std::string path() const { return path_; }
  /// The lengths asked for, in whole seconds, one per long sleep.
  std::vector<std::string> Lines() const {
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  char path_[32] = "/tmp/velnor-sleep-log-XXXXXX";
};

TEST(EndToEnd, LaterCyclesRunOnTheRealClientAfterTheFullPause) {
  // The lookups answer: the address already sent; no reply, then at once a
  // new address; from then on that address.
  std::atomic<int> lookups{0};
  FakeServer proxy([&](const std::string& request) {
    if (RequestLine(request) != kLookupLine) {
      return FakeReply{HttpResponse(200, "success")};
    }
    switch (lookups++) {
      case 0:
        return FakeReply{HttpResponse(200, "1.2.3.4")};
      case 1:
        return FakeReply{""};
      default:
        return FakeReply{HttpResponse(200, "5.6.7.8")};
    }
  });
  SleepLog sleeps;
  ProgramOptions options =
      Through(proxy, {"-u", "u", "-p", "k", "-d", "h", "-i", "1.2.3.4"});
  options.short_sleep = std::chrono::milliseconds(20);
  options.sleep_log = sleeps.path();
  RunningProgram program(options);
  ASSERT_TRUE(program.WaitForStderr("更新成功，当前IP为 5.6.7.8\n"))
      << program.err();
  program.Signal(SIGINT);
  ProgramResult r = program.Wait();
  EXPECT_EQ(r.exit_status, 2);

  const std::string three_cycles =
      "初始化更新\n更新成功，当前IP为 1.2.3.4\n"
      "IP地址未发生变化，不更新\n"
      "当前IP发生变化，进行更新\n更新成功，当前IP为 5.6.7.8\n";
  EXPECT_EQ(Unstamped(r.err).substr(0, three_cycles.size()), three_cycles);
  std::vector<std::string> lines = RequestLines(proxy);
  ASSERT_GE(lines.size(), 5u);
  lines.resize(5);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       kUpdatePrefix + "u/k/h/1.2.3.4/ HTTP/1.1", kLookupLine,
                       kLookupLine, kLookupLine,
                       kUpdatePrefix + "u/k/h/5.6.7.8/ HTTP/1.1"}));
  // Each pause was asked for in full: two had ended before the third cycle.
  std::vector<std::string> asked = sleeps.Lines();
  ASSERT_GE(asked.size(), 2u);
  for (const std::string& seconds : asked) EXPECT_EQ(seconds, "180");
}

TEST(EndToEnd, LogLinesCarryTheLocalTimeOfTheTimeZone) {
  // 5 h 30 min east of UTC: neither UTC nor the offset the wrong way round
  // gives the same clock time.
  constexpr std::time_t kEastOfUtc = 5 * 3600 + 30 * 60;
  Service service;
  service.update = {HttpResponse(200, "noneed")};
  FakeServer proxy(service.Handler());
  ProgramOptions options =
      Through(proxy, {"-u", "u", "-p", "k", "-d", "h", "-i", "1.2.3.4"});
  options.env.push_back("TZ=<+0530>-05:30");
  const std::time_t before = std::time(nullptr);
  RunningProgram program(options);
  ASSERT_TRUE(program.WaitForStderr("IP未变化，无需更新\n")) << program.err();
  const std::time_t after = std::time(nullptr);

  // Every stamp shows a moment of the run in that zone, give or take a
  // second.
  std::vector<std::string> possible;
  for (std::time_t t = before - 1; t <= after + 1; ++t) {
    const std::time_t shifted = t + kEastOfUtc;
    std::tm local{};
    gmtime_r(&shifted, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    possible.push_back(stamp);
  }
  std::istringstream lines(program.err());
  int stamped = 0;
  for (std::string line; std::getline(lines, line); ++stamped) {
    const std::string stamp = line.substr(0, possible[0].size());
    EXPECT_NE(std::find(possible.begin(), possible.end(), stamp),
              possible.end())
        << line << " (UTC+05:30 from " << possible.front() << " to "
        << possible.back() << ")";
  }
  EXPECT_EQ(stamped, 2);
}

TEST(EndToEnd, InterruptDuringAnUnansweredRequestEndsAtOnce) {
  Service service;
  service.update = {""};  // the request is taken and never answered
  service.update.hang = true;
  FakeServer proxy(service.Handler());
  RunningProgram program(
      Through(proxy, {"-u", "u", "-p", "k", "-d", "h", "-i", "1.2.3.4"}));
  ASSERT_TRUE(proxy.WaitForRequests(1));
  // The client would give up on the reply head after this long; the
  // interrupt must not wait for anything of the kind.
  const auto head_bound = platform::HttpLimits{}.head_timeout;
  const auto start = std::chrono::steady_clock::now();
  program.Signal(SIGINT);
  ProgramResult r = program.Wait(head_bound / 6);
  EXPECT_LT(std::chrono::steady_clock::now() - start, head_bound / 6);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Unstamped(r.err), "初始化更新\n");
}

// Without a proxy the program resolves the built-in host names itself. In a
// network namespace of its own, with nothing but a loopback interface that
// is down, every name fails to resolve and no query leaves the machine.
ProgramResult RunIsolated(std::vector<std::string> args) {
  ProgramOptions options;
  options.binary = "/usr/bin/unshare";
  options.argv = {"unshare", "--net", "--", VELNOR_BINARY};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  return RunProgram(options);
}

bool CanIsolate() {
  return geteuid() == 0 && RunIsolated({"-h"}).exit_status == 2;
}

TEST(EndToEndIsolated, UnreachableEndpoints) {
  if (!CanIsolate()) GTEST_SKIP() << "needs root for a network namespace";
  // The start-up lookup gets no reply: stop before sending anything.
  ProgramResult lookup = RunIsolated({"-u", "u", "-p", "topsecret", "-d", "h"});
  EXPECT_EQ(lookup.exit_status, 2);
  EXPECT_EQ(lookup.out, "");
  EXPECT_EQ(
      lookup.err.rfind("panic: 无法获取当前外网IP: could not resolve host\n\n", 0),
      0u)
      << lookup.err;

  ProgramResult update =
      RunIsolated({"-u", "u", "-p", "topsecret", "-d", "h", "-i", "1.2.3.4"});
  EXPECT_EQ(update.exit_status, 2);
  EXPECT_NE(update.err.find("panic: Get http://" VELNOR_UPDATE_HOST
                            "/ddns/update/u/xxxxx/h/1.2.3.4/: "),
            std::string::npos)
      << update.err;
  EXPECT_EQ(update.err.find("topsecret"), std::string::npos);
}

}  // namespace

namespace {

// The stand-in service that scripts/try.sh runs the program against.
TEST(StandIn, AnswersLikeTheServiceAndRemembersAddresses) {
  char port_file[] = "/tmp/velnor-standin-port-XXXXXX";
  int fd = mkstemp(port_file);
  ASSERT_GE(fd, 0);
  close(fd);
  unlink(port_file);
  ProgramOptions standin_options;
  standin_options.binary = VELNOR_STANDIN;
  standin_options.argv = {"velnor-standin", "--port", "0", "--port-file",
                          port_file, "--quiet", "--address", "198.51.100.4"};
  RunningProgram standin(standin_options);
  std::string port;
  for (int i = 0; i < 200 && port.empty(); ++i) {
    std::ifstream in(port_file);
    std::getline(in, port);
    if (port.empty()) usleep(10'000);
  }
  unlink(port_file);
  ASSERT_FALSE(port.empty());

  auto run = [&](const std::string& expected_log) {
    ProgramOptions options;
    options.argv = Args({"-u", "u", "-p", "k", "-d", "h.velnor.com"});
    options.env = {"PATH=/usr/bin:/bin", "HTTP_PROXY=http://127.0.0.1:" + port};
    RunningProgram program(options);
    EXPECT_TRUE(program.WaitForStderr(expected_log)) << program.err();
    program.Signal(SIGINT);
    ProgramResult r = program.Wait();
    EXPECT_EQ(r.out, kNote + " 198.51.100.4\n");
    EXPECT_EQ(r.exit_status, 2);
  };
  run("更新成功，当前IP为 198.51.100.4\n");
  run("IP未变化，无需更新\n");  // a second start sends the same address
}

}  // namespace
