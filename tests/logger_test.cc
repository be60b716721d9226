#include "platform/logger.h"

#include <gtest/gtest.h>

namespace {

TEST(FormatLogLine, StampsLocalTimeAndJoinsValuesAsTheyAre) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 9;
  EXPECT_EQ(platform::FormatLogLine(t, {"初始化更新"}),
            "2026/01/05 03:04:09 初始化更新\n");
  t.tm_mon = 11;
  t.tm_mday = 31;
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 58;
  const std::string stamp = "2026/12/31 23:59:58 ";
  EXPECT_EQ(platform::FormatLogLine(t, {"a", "b"}), stamp + "a b\n");
  // An empty value still gets its separating space.
  EXPECT_EQ(platform::FormatLogLine(t, {"code", ""}), stamp + "code \n");
  // A line feed of the value's own is followed by the logger's.
  EXPECT_EQ(platform::FormatLogLine(t, {"ok", "1.2.3.4\n"}),
            stamp + "ok 1.2.3.4\n\n");
  // Only the first line of a value that holds line breaks is stamped.
  EXPECT_EQ(platform::FormatLogLine(t, {"e", "x\ny"}), stamp + "e x\ny\n");
}

}  // namespace
