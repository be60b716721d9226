// The command line, the usage screen and the start-up checks, through the
// built program.
#include <signal.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/fake_server.h"
#include "tests/run_program.h"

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

std::string UsageScreen(const std::string& program) {
  const std::string stars(92, '*');
  return "\r\n\n" + stars + "\r\n\n" + "本工具用于VELNOR的手动更新\n" + stars +
         "\n" + "\r\n\n" + "使用方法:\r\n" + program +
         " -u 用户名 -p 域名秘钥 -d 域名 -i IP地址\r\n\r\n" + "范例:\r\n" +
         program +
         " -u test -p 6082 -d test.velnor.com -i 1.2.3.4\r\n"
         "即可对test.velnor.com进行更新\r\n\r\n" +
         "\r\n请注意\xEF\xBC\x8C-i参数为可选\xEF\xBC\x8C如果不输入\xEF\xBC\x8C"
         "则使用当前所在网络的外网IP进行域名IP绑定\n" +
         "\r\n\n";
}

const char kListing[] =
    "Usage of velnorclient:\n"
    "  -d string\n"
    "    \tDomain name\n"
    "  -i string\n"
    "    \tIP地址\n"
    "  -p string\n"
    "    \tVelnor password\n"
    "  -u string\n"
    "    \tVelnor Username\n";

std::string Stop(const std::string& message) {
  return "panic: " + message + "\n\nvelnorclient stopped in start-up checks\n";
}

TEST(UsageScreen, PrintedByteForByteWithTheProgramPathAsGiven) {
  // A path with a space and a format place must come out literally.
  const std::string program = "/opt/my tools/velnor%sclient";
  ProgramOptions options;
  options.argv = {program};
  ProgramResult r = RunProgram(options);
  EXPECT_EQ(r.out, UsageScreen(program));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
}

TEST(UsageScreen, StillExitsZeroWhenStdoutCannotBeWritten) {
  for (auto mode : {ProgramOptions::Stdout::kClosed,
                    ProgramOptions::Stdout::kBrokenPipe}) {
    SCOPED_TRACE(static_cast<int>(mode));
    ProgramOptions options;
    options.argv = {"velnorclient"};
    options.stdout_mode = mode;
    ProgramResult r = RunProgram(options);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.signal, 0);
  }
}

struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;
  std::string err;
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const CommandLineCase& row, std::ostream* os) { *os << row.name; }

class CommandLine : public testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLine, EndsWithStatusTwoAndTheExpectedMessage) {
  ProgramOptions options;
  options.argv = Args(GetParam().args);
  ProgramResult r = RunProgram(options);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, GetParam().err);
  EXPECT_EQ(r.exit_status, 2);
}

const std::string kL = kListing;

INSTANTIATE_TEST_SUITE_P(
    Parser, CommandLine,
    testing::Values(
        // Help, with one or two dashes, also with a value or after options.
        CommandLineCase{"h", {"-h"}, kL},
        CommandLineCase{"help", {"-help"}, kL},
        CommandLineCase{"double_dash_help", {"--help"}, kL},
        CommandLineCase{"help_with_value", {"-h=yes"}, kL},
        CommandLineCase{"help_after_options", {"-u", "a", "--h"}, kL},
        // Rejections: the message, then the listing.
        CommandLineCase{"undefined", {"-x"},
                        "flag provided but not defined: -x\n" + kL},
        CommandLineCase{"undefined_shows_one_dash", {"--xy=1"},
                        "flag provided but not defined: -xy\n" + kL},
        CommandLineCase{"names_are_case_sensitive", {"-U", "a"},
                        "flag provided but not defined: -U\n" + kL},
        CommandLineCase{"missing_value", {"-u"},
                        "flag needs an argument: -u\n" + kL},
        CommandLineCase{"missing_value_double_dash", {"-u", "a", "--p"},
                        "flag needs an argument: -p\n" + kL},
        CommandLineCase{"three_dashes", {"---u", "a"},
                        "bad flag syntax: ---u\n" + kL},
        CommandLineCase{"name_starts_with_equals", {"-=u"},
                        "bad flag syntax: -=u\n" + kL},
        CommandLineCase{"double_dash_equals", {"--=", "a"},
                        "bad flag syntax: --=\n" + kL},
        CommandLineCase{"rejection_wins_over_later_help", {"-x", "-h"},
                        "flag provided but not defined: -x\n" + kL},
        // Accepted command lines that stop at the start-up checks.
        CommandLineCase{"option_value_may_start_with_dash", {"-u", "-p"},
                        Stop("没有输入密码")},
        CommandLineCase{"empty_after_equals", {"-u="}, Stop("没有输入用户名")},
        CommandLineCase{"empty_next_word", {"-u", ""}, Stop("没有输入用户名")},
        CommandLineCase{"lone_double_dash", {"--"}, Stop("没有输入用户名")},
        CommandLineCase{"lone_dash", {"-"}, Stop("没有输入用户名")},
        CommandLineCase{"empty_word", {""}, Stop("没有输入用户名")},
        CommandLineCase{"plain_word", {"hello"}, Stop("没有输入用户名")},
        CommandLineCase{"plain_word_ends_options", {"hello", "-x", "-u", "a"},
                        Stop("没有输入用户名")},
        CommandLineCase{"double_dash_ends_options", {"--", "-x"},
                        Stop("没有输入用户名")},
        CommandLineCase{"last_value_wins_empty", {"-u", "a", "-u="},
                        Stop("没有输入用户名")},
        CommandLineCase{"last_value_wins_set", {"-u=", "--u", "a"},
                        Stop("没有输入密码")},
        // The three checks, in their order; only the first failure shows.
        CommandLineCase{"all_missing", {"-i", "1.2.3.4"},
                        Stop("没有输入用户名")},
        CommandLineCase{"key_and_host_missing", {"-u", "a"},
                        Stop("没有输入密码")},
        CommandLineCase{"host_missing_after_equals", {"-u", "a", "-p=k", "-d="},
                        Stop("没有输入域名")},
        CommandLineCase{"user_missing_before_key", {"-p", "k", "-d", "h"},
                        Stop("没有输入用户名")}),
    [](const testing::TestParamInfo<CommandLineCase>& row) {
      return std::string(row.param.name);
    });

// Command lines that get through to the service: the values that the
// update request carries, each percent-encoded as one path segment.
struct ValuesCase {
  const char* name;
  std::vector<std::string> args;
  std::string path;     // of the update request, after "/ddns/update/"
  bool lookup = false;  // the start-up lookup runs (it answers 5.6.7.8)
};

void PrintTo(const ValuesCase& row, std::ostream* os) { *os << row.name; }

class OptionValues : public testing::TestWithParam<ValuesCase> {};

TEST_P(OptionValues, ReachTheServiceUnchanged) {
  const std::string lookup_line =
      "GET http://" VELNOR_ECHO_HOST "/ddns/whoisme.php HTTP/1.1";
  FakeServer proxy([&](const std::string& request) {
    if (RequestLine(request) == lookup_line) {
      return FakeReply{HttpResponse(200, "5.6.7.8")};
    }
    return FakeReply{HttpResponse(200, "success")};
  });
  ProgramOptions options;
  options.argv = Args(GetParam().args);
  options.env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8",
                 "HTTP_PROXY=" + proxy.Url("")};
  RunningProgram program(options);
  ASSERT_TRUE(program.WaitForStderr("更新成功")) << program.err();
  program.Signal(SIGINT);
  ProgramResult r = program.Wait();

  std::vector<std::string> expected;
  if (GetParam().lookup) expected.push_back(lookup_line);
  expected.push_back("GET http://" VELNOR_UPDATE_HOST "/ddns/update/" +
                     GetParam().path + " HTTP/1.1");
  std::vector<std::string> lines;
  for (const std::string& request : proxy.Requests()) {
    lines.push_back(RequestLine(request));
  }
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(r.out, GetParam().lookup
                       ? "没有输入IP，会使用自动获取当前外网IP 5.6.7.8\n"
                       : "");
  EXPECT_EQ(r.exit_status, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Parser, OptionValues,
    testing::Values(
        ValuesCase{"plain", {"-u", "u", "-p", "k", "-d", "h", "-i", "1.2.3.4"},
                   "u/k/h/1.2.3.4/"},
        // The next word is the value, whatever it holds.
        ValuesCase{"value_starting_with_dash",
                   {"-u", "-p", "-p", "k", "-d", "h", "-i", "1.2.3.4"},
                   "-p/k/h/1.2.3.4/"},
        ValuesCase{"value_that_looks_like_help",
                   {"-u", "-h", "-p", "--help", "-d", "h", "-i", "1.2.3.4"},
                   "-h/--help/h/1.2.3.4/"},
        ValuesCase{"value_that_is_a_double_dash",
                   {"-u", "--", "-p", "k", "-d", "h", "-i", "1.2.3.4"},
                   "--/k/h/1.2.3.4/"},
        // The name ends at the first "="; the rest, more "=" too, is the
        // value.
        ValuesCase{"name_ends_at_the_first_equals",
                   {"-u=a=b", "--p==k", "-d=h=", "-i=1.2.3.4"},
                   "a%3Db/%3Dk/h%3D/1.2.3.4/"},
        // Values are kept whole, spaces and all.
        ValuesCase{"values_with_spaces",
                   {"-u", "a b", "-p", " k ", "-d", "h  h", "-i", "1.2.3.4 "},
                   "a%20b/%20k%20/h%20%20h/1.2.3.4%20/"},
        ValuesCase{"values_with_spaces_after_equals",
                   {"--u=a b", "-p=k k", "-d= ", "-i=1 2"},
                   "a%20b/k%20k/%20/1%202/"},
        ValuesCase{"last_value_wins",
                   {"-u", "first", "-p", "k", "-d", "h", "-i", "1.2.3.4",
                    "--u=second"},
                   "second/k/h/1.2.3.4/"},
        ValuesCase{"words_after_a_plain_word_are_not_read",
                   {"-u", "u", "-p", "k", "-d", "h", "-i", "1.2.3.4", "stop",
                    "-u", "other"},
                   "u/k/h/1.2.3.4/"},
        // An empty -i, given either way, asks the echo endpoint at start.
        ValuesCase{"empty_ip_as_next_word",
                   {"-u", "u", "-p", "k", "-d", "h", "-i", ""},
                   "u/k/h/5.6.7.8/", true},
        ValuesCase{"empty_ip_after_equals",
                   {"-u", "u", "-p", "k", "-d", "h", "-i="}, "u/k/h/5.6.7.8/",
                   true}),
    [](const testing::TestParamInfo<ValuesCase>& row) {
      return std::string(row.param.name);
    });

TEST(CommandLine, ListingShowsTheProgramPathAsGiven) {
  ProgramOptions options;
  options.argv = {"./bin/velnor client", "-h"};
  ProgramResult r = RunProgram(options);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
            "Usage of ./bin/velnor client:");
  EXPECT_EQ(r.exit_status, 2);
}

TEST(StartupChecks, StopReachesStderrWhateverHappensToStdout) {
  for (auto mode : {ProgramOptions::Stdout::kClosed,
                    ProgramOptions::Stdout::kBrokenPipe}) {
    SCOPED_TRACE(static_cast<int>(mode));
    ProgramOptions options;
    options.argv = Args({"-u", "a", "-d", "h"});
    options.stdout_mode = mode;
    ProgramResult r = RunProgram(options);
    EXPECT_EQ(r.err, Stop("没有输入密码"));
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.signal, 0);
  }
}

}  // namespace
