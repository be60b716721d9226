// The polling loop, driven through a scripted network and an instant sleep.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "src/velnorclient.h"
#include "tests/fake_platform.h"

namespace {

using testing_support::BrokenReply;
using testing_support::FakeNetwork;
using testing_support::NoReply;
using testing_support::Reply;
using testing_support::StopLoop;

const std::string kFirst = "log 初始化更新\n";
const std::string kUnchanged = "log IP地址未发生变化，不更新\n";
const std::string kChanged = "log 当前IP发生变化，进行更新\n";
const std::string kSleep = "sleep 180";

std::string Update(const std::string& encoded_address) {
  return "update user/key/host.velnor.com/" + encoded_address + "/";
}
std::string Success(const std::string& address) {
  return "log 更新成功，当前IP为 " + address + "\n";
}

struct LoopCase {
  const char* name;
  std::string ip;
  std::vector<platform::HttpResult> lookups;
  std::vector<platform::HttpResult> updates;
  int cycles;
  std::vector<std::string> events;
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const LoopCase& row, std::ostream* os) { *os << row.name; }

class PollingLoopTest : public testing::TestWithParam<LoopCase> {};

TEST_P(PollingLoopTest, MakesExactlyTheseCalls) {
  const LoopCase& c = GetParam();
  FakeNetwork net;
  net.lookups.assign(c.lookups.begin(), c.lookups.end());
  net.updates.assign(c.updates.begin(), c.updates.end());
  net.cycles = c.cycles;
  platform::Platform p = net.MakePlatform();
  EXPECT_THROW(PollingLoop(p, "user", "key", "host.velnor.com", c.ip),
               StopLoop);
  EXPECT_EQ(net.events, c.events);
}

INSTANTIATE_TEST_SUITE_P(
    Cycles, PollingLoopTest,
    testing::Values(
        LoopCase{"first_cycle_sends_ip_at_once_without_lookup",
                 "1.2.3.4",
                 {Reply("1.2.3.4")},
                 {},
                 2,
                 {kFirst, Update("1.2.3.4"), Success("1.2.3.4"), kSleep,
                  "lookup", kUnchanged, kSleep}},
        LoopCase{"given_ip_differs_from_public_address",
                 "9.9.9.9",
                 {Reply("1.2.3.4"), Reply("1.2.3.4")},
                 {},
                 3,
                 {kFirst, Update("9.9.9.9"), Success("9.9.9.9"), kSleep,
                  "lookup", kChanged, Update("1.2.3.4"), Success("1.2.3.4"),
                  kSleep, "lookup", kUnchanged, kSleep}},
        LoopCase{"failed_lookup_is_retried_at_once",
                 "1.2.3.4",
                 {NoReply(), Reply("5.6.7.8")},
                 {},
                 2,
                 {kFirst, Update("1.2.3.4"), Success("1.2.3.4"), kSleep,
                  "lookup", "lookup", kChanged, Update("5.6.7.8"),
                  Success("5.6.7.8"), kSleep}},
        LoopCase{"retry_that_yields_the_same_address",
                 "1.2.3.4",
                 {NoReply(), Reply("1.2.3.4")},
                 {},
                 2,
                 {kFirst, Update("1.2.3.4"), Success("1.2.3.4"), kSleep,
                  "lookup", "lookup", kUnchanged, kSleep}},
        LoopCase{"two_failed_lookups_count_as_unchanged",
                 "1.2.3.4",
                 {NoReply(), NoReply(), Reply("1.2.3.4")},
                 {},
                 3,
                 {kFirst, Update("1.2.3.4"), Success("1.2.3.4"), kSleep,
                  "lookup", "lookup", kUnchanged, kSleep, "lookup",
                  kUnchanged, kSleep}},
        LoopCase{"a_body_of_1_is_taken_for_a_failed_lookup",
                 "1.2.3.4",
                 {Reply("1"), Reply("1")},
                 {},
                 2,
                 {kFirst, Update("1.2.3.4"), Success("1.2.3.4"), kSleep,
                  "lookup", "lookup", kUnchanged, kSleep}},
        LoopCase{"trailing_line_feed_counts_as_a_change_once",
                 "1.2.3.4",
                 {Reply("1.2.3.4\n"), Reply("1.2.3.4\n")},
                 {},
                 3,
                 {kFirst, Update("1.2.3.4"), Success("1.2.3.4"), kSleep,
                  "lookup", kChanged, Update("1.2.3.4%0A"),
                  Success("1.2.3.4\n"), kSleep, "lookup", kUnchanged,
                  kSleep}},
        LoopCase{"surrounding_spaces_count_as_a_change",
                 "1.2.3.4",
                 {Reply(" 1.2.3.4 ")},
                 {},
                 2,
                 {kFirst, Update("1.2.3.4"), Success("1.2.3.4"), kSleep,
                  "lookup", kChanged, Update("%201.2.3.4%20"),
                  Success(" 1.2.3.4 "), kSleep}},
        LoopCase{"empty_lookup_reply_sends_empty_then_starts_afresh",
                 "1.2.3.4",
                 {Reply(""), Reply("1.2.3.4")},
                 {},
                 4,
                 {kFirst, Update("1.2.3.4"), Success("1.2.3.4"), kSleep,
                  "lookup", kChanged, Update(""), Success(""), kSleep,
                  kFirst, Update("1.2.3.4"), Success("1.2.3.4"), kSleep,
                  "lookup", kUnchanged, kSleep}},
        LoopCase{"empty_ip_makes_every_cycle_a_first_cycle",
                 "",
                 {},
                 {},
                 3,
                 {kFirst, Update(""), Success(""), kSleep, kFirst, Update(""),
                  Success(""), kSleep, kFirst, Update(""), Success(""),
                  kSleep}},
        LoopCase{"failed_first_update_is_not_repeated",
                 "1.2.3.4",
                 {Reply("1.2.3.4")},
                 {Reply("badauth")},
                 2,
                 {kFirst, Update("1.2.3.4"), "log 更新失败，错误码 badauth\n",
                  kSleep, "lookup", kUnchanged, kSleep}},
        LoopCase{"failed_later_update_is_not_repeated",
                 "1.2.3.4",
                 {Reply("5.6.7.8"), Reply("5.6.7.8")},
                 {Reply("success"), Reply("911")},
                 3,
                 {kFirst, Update("1.2.3.4"), Success("1.2.3.4"), kSleep,
                  "lookup", kChanged, Update("5.6.7.8"),
                  "log 更新失败，错误码 911\n", kSleep, "lookup", kUnchanged,
                  kSleep}},
        LoopCase{"error_page_from_the_lookup_is_an_address",
                 "1.2.3.4",
                 {Reply("<h1>oops</h1>", 500)},
                 {},
                 2,
                 {kFirst, Update("1.2.3.4"), Success("1.2.3.4"), kSleep,
                  "lookup", kChanged, Update("%3Ch1%3Eoops%3C%2Fh1%3E"),
                  Success("<h1>oops</h1>"), kSleep}}),
    [](const testing::TestParamInfo<LoopCase>& row) {
      return std::string(row.param.name);
    });

TEST(PollingLoopDeathTest, BrokenLookupReplyStopsTheProgram) {
  FakeNetwork net;
  net.lookups = {BrokenReply("1.2.", "unexpected EOF")};
  net.cycles = 5;
  platform::Platform p = net.MakePlatform();
  EXPECT_EXIT(PollingLoop(p, "user", "key", "host.velnor.com", "1.2.3.4"),
              testing::ExitedWithCode(2), "^panic: unexpected EOF\n\n");
}

TEST(PollingLoopDeathTest, UpdateThatCannotBeMadeStopsTheProgram) {
  FakeNetwork net;
  net.updates = {NoReply("could not connect")};
  net.cycles = 5;
  platform::Platform p = net.MakePlatform();
  EXPECT_EXIT(PollingLoop(p, "user", "key", "host.velnor.com", "1.2.3.4"),
              testing::ExitedWithCode(2),
              "^panic: Get http://[^ ]*/ddns/update/user/xxxxx/"
              "host.velnor.com/1.2.3.4/: could not connect\n\n");
}

}  // namespace
