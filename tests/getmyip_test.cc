// The address lookup's three outcomes.
#include <gtest/gtest.h>

#include "src/getmyip.h"
#include "tests/fake_platform.h"

namespace {

using testing_support::BrokenReply;
using testing_support::FakeNetwork;
using testing_support::NoReply;
using testing_support::Reply;

TEST(GetMyIP1, ReturnsTheBodyUntouchedOrTheFailureMarker) {
  struct Case {
    platform::HttpResult reply;
    std::string result;
  } cases[] = {
      {Reply("1.2.3.4"), "1.2.3.4"},
      {Reply(""), ""},  // empty, not the marker
      {Reply("1.2.3.4\n"), "1.2.3.4\n"},
      {Reply("1.2.3.4\r\n"), "1.2.3.4\r\n"},
      {Reply("1"), "1"},
      {Reply("<h1>Not Found</h1>\n", 404), "<h1>Not Found</h1>\n"},
      {NoReply("could not connect"), "1"},
  };
  for (const Case& c : cases) {
    FakeNetwork net;
    net.lookups = {c.reply};
    EXPECT_EQ(GetMyIP1(net.MakePlatform()), c.result);
    EXPECT_EQ(net.events, std::vector<std::string>{"lookup"});
  }
}

TEST(GetMyIP1, EveryCallIsANewRequest) {
  FakeNetwork net;
  net.lookups = {Reply("1.1.1.1"), Reply("2.2.2.2")};
  platform::Platform p = net.MakePlatform();
  EXPECT_EQ(GetMyIP1(p), "1.1.1.1");
  EXPECT_EQ(GetMyIP1(p), "2.2.2.2");
}

TEST(GetMyIP1DeathTest, BodyThatBreaksOffStopsTheProgram) {
  FakeNetwork net;
  net.lookups = {BrokenReply("1.2.", "unexpected EOF")};
  EXPECT_EXIT(GetMyIP1(net.MakePlatform()), testing::ExitedWithCode(2),
              "^panic: unexpected EOF\n\nvelnorclient stopped in the address "
              "lookup\n$");
}

}  // namespace
