// The update request's URL and the reading of the service's answer.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "src/update.h"
#include "tests/fake_platform.h"

namespace {

using testing_support::BrokenReply;
using testing_support::FakeNetwork;
using testing_support::NoReply;
using testing_support::Reply;

// Bytes other than ASCII letters, digits, '-', '.', '_' and '~' become %XX with upper-case hex,
// one triple per byte, so "é" (two UTF-8 bytes) gives two triples and NUL or 0xFF bytes are
// encoded like any other.
TEST(EncodePathSegment, KeepsUnreservedAndEncodesEveryOtherByte) {
  // Rows with a NUL byte are built with an explicit length, since a literal would end the string
  // there.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"1.2.3.4", "1.2.3.4"},
      {"my-host_01.velnor.com~", "my-host_01.velnor.com~"},
      {"AZaz09", "AZaz09"},
      {"a/b", "a%2Fb"},
      {"a?b#c", "a%3Fb%23c"},
      {"50%", "50%25"},
      {"a b+c", "a%20b%2Bc"},
      {"1.2.3.4\n", "1.2.3.4%0A"},
      {"\r\n", "%0D%0A"},
      {"é", "%C3%A9"},                   // two UTF-8 bytes, two triples
      {"密", "%E5%AF%86"},
      {std::string("\xff\x00z", 3), "%FF%00z"},  // not UTF-8 at all
      {":@!$&'()*,;=", "%3A%40%21%24%26%27%28%29%2A%2C%3B%3D"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodePathSegment(c.in), c.out) << "input: " << c.in;
  }
}

// Each of user, key, host and address is encoded on its own and followed by '/': an empty address
// leaves "//", a key holding "%20" becomes "%2520", and dot segments are kept rather than
// resolved.
TEST(UpdateURL, FourSegmentsEachFollowedBySlash) {
  const std::string prefix = "http://" VELNOR_UPDATE_HOST "/ddns/update/";
  struct Case {
    std::string user, key, host, address, path;
  } cases[] = {
      {"test", "6082", "test.velnor.com", "1.2.3.4",
       "test/6082/test.velnor.com/1.2.3.4/"},
      {"a/b", "k?y", "h", "1.2.3.4", "a%2Fb/k%3Fy/h/1.2.3.4/"},
      {"u", "p%20", "h", "1.2.3.4", "u/p%2520/h/1.2.3.4/"},
      {"u", "k", "h.velnor.com", "", "u/k/h.velnor.com//"},
      {"u", "k", "h", "../..", "u/k/h/..%2F../"},
      {"u", "k", "..", ".", "u/k/.././"},  // dots stay, unencoded
  };
  for (const Case& c : cases) {
    // false asks for the URL as sent, with the key in it.
    EXPECT_EQ(UpdateURL(c.user, c.key, c.host, c.address, false),
              prefix + c.path);
  }
}

// With masking on, the key's segment is "xxxxx" whatever the key's length, and no piece of the
// plain key survives.
TEST(UpdateURL, MaskedFormHidesTheKeyPlainAndEncoded) {
  std::string masked = UpdateURL("u", "s3cr%t/k", "h", "1.2.3.4", true);
  EXPECT_EQ(masked, "http://" VELNOR_UPDATE_HOST
                    "/ddns/update/u/xxxxx/h/1.2.3.4/");
  EXPECT_EQ(masked.find("s3cr"), std::string::npos);
}

// Matching is case-sensitive and left to right without overlap: key "k3yk3y" in "k3yk3yk3y" masks
// the first six bytes and leaves "k3y"; key "x" in "xx" turns each byte into five, giving ten.
TEST(MaskKey, HidesEveryFormOfTheKeyAndKeepsTheRest) {
  struct Case {
    std::string key, text, masked;
  } cases[] = {
      {"k3y", "", ""},
      {"k3y", "nothing to hide", "nothing to hide"},
      {"k3y", "k3y", "xxxxx"},
      {"k3y", "<a href=/u/k3y/h/>k3y</a>", "<a href=/u/xxxxx/h/>xxxxx</a>"},
      {"k3y", "K3Y k3", "K3Y k3"},  // other case, or a part: not the key
      {"k3yk3y", "k3yk3yk3y", "xxxxxk3y"},
      // Percent-encoded as in the URL, with either case of hex digits; the
      // encoded form is masked whole, not the plain key inside it.
      {"a/b c", "/u/a%2Fb%20c/ a%2fb%20c a/b c", "/u/xxxxx/ xxxxx xxxxx"},
      {"50%", "50%25 and 50%", "xxxxx and xxxxx"},
      // A key of one or two bytes is masked wherever it stands, too.
      {"a", "badauth", "bxxxxxdxxxxxuth"},
      {"x", "xx", "xxxxxxxxxx"},
      // Bytes that are not text stay as they are.
      {"k", std::string("\xff\x00k", 3), std::string("\xff\x00xxxxx", 7)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskKey(c.text, c.key), c.masked)
        << "key: " << c.key << " text: " << c.text;
  }
}

// One reply from the service and what the update exchange should log for it.
struct AnswerCase {
  const char* name;
  platform::HttpResult reply;
  std::string address;
  std::string line;  // the log line's values, joined, with its line feed
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const AnswerCase& row, std::ostream* os) { *os << row.name; }

class UpdateAnswer : public testing::TestWithParam<AnswerCase> {};

// The exchange should leave two events on the fake network, the second being the log line; the
// first is not checked here.
TEST_P(UpdateAnswer, IsLoggedAsExpected) {
  FakeNetwork net;
  net.updates = {GetParam().reply};
  platform::Platform p = net.MakePlatform();
  UpdateExchange(p, "u", "k", "h", GetParam().address);
  ASSERT_EQ(net.events.size(), 2u);
  EXPECT_EQ(net.events[1], "log " + GetParam().line);
}

// Rows show the reply body compared with "success" and "noneed" byte for byte, with no trimming or
// case folding and no look at the status; a broken reply is judged on the bytes that arrived; the
// address is logged as given, so its line feed doubles the last one.
INSTANTIATE_TEST_SUITE_P(
    Replies, UpdateAnswer,
    testing::Values(
        AnswerCase{"success", Reply("success"), "1.2.3.4",
                   "更新成功，当前IP为 1.2.3.4\n"},
        AnswerCase{"noneed", Reply("noneed"), "1.2.3.4", "IP未变化，无需更新\n"},
        AnswerCase{"error_code", Reply("badauth"), "1.2.3.4",
                   "更新失败，错误码 badauth\n"},
        AnswerCase{"success_with_line_feed", Reply("success\n"), "1.2.3.4",
                   "更新失败，错误码 success\n\n"},
        AnswerCase{"capital_s", Reply("Success"), "1.2.3.4",
                   "更新失败，错误码 Success\n"},
        AnswerCase{"leading_space", Reply(" success"), "1.2.3.4",
                   "更新失败，错误码  success\n"},
        AnswerCase{"trailing_space", Reply("noneed "), "1.2.3.4",
                   "更新失败，错误码 noneed \n"},
        AnswerCase{"empty", Reply(""), "1.2.3.4", "更新失败，错误码 \n"},
        AnswerCase{"broken_after_four_bytes", BrokenReply("succ"), "1.2.3.4",
                   "更新失败，错误码 succ\n"},
        AnswerCase{"broken_after_whole_word", BrokenReply("success"),
                   "1.2.3.4", "更新成功，当前IP为 1.2.3.4\n"},
        AnswerCase{"status_is_not_looked_at", Reply("success", 500),
                   "1.2.3.4", "更新成功，当前IP为 1.2.3.4\n"},
        AnswerCase{"html_page_runs_over_lines",
                   Reply("<html>\n<b>502</b>\n</html>", 200), "1.2.3.4",
                   "更新失败，错误码 <html>\n<b>502</b>\n</html>\n"},
        AnswerCase{"success_names_the_address_unencoded", Reply("success"),
                   "1.2.3.4\n", "更新成功，当前IP为 1.2.3.4\n\n"},
        AnswerCase{"invalid_utf8_is_logged_as_received",
                   Reply(std::string("\xff\xfe", 2)), "1.2.3.4",
                   "更新失败，错误码 \xff\xfe\n"}),
    [](const testing::TestParamInfo<AnswerCase>& row) {
      // Test names come from each row's name, so names must stay unique and made of letters,
      // digits and underscores.
      return std::string(row.param.name);
    });

// A failed request ends the process with code 2, and the panic message shows the masked URL, never
// the key.
TEST(UpdateExchangeDeathTest, RequestThatCannotBeMadeStopsWithoutTheKey) {
  FakeNetwork net;
  net.updates = {NoReply("could not resolve host")};
  platform::Platform p = net.MakePlatform();
  EXPECT_EXIT(UpdateExchange(p, "u", "s3cr%t/k", "h", "1.2.3.4"),
              testing::ExitedWithCode(2),
              "^panic: Get http://" VELNOR_UPDATE_HOST
              "/ddns/update/u/xxxxx/h/1.2.3.4/: could not resolve host\n\n"
              "velnorclient stopped in the update request\n$");
}

}  // namespace
