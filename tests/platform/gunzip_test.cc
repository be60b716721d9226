#include "platform/gunzip.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/fake_server.h"

namespace platform {
namespace {

using testing_support::Gzip;
using Result = GzipDecoder::Result;

// Text that compresses well, so a small input inflates to much more than one
// internal output buffer.
std::string Repetitive(std::size_t size) {
  std::string out;
  while (out.size() < size) out += "velnor address update line ";
  out.resize(size);
  return out;
}

struct DecodeCase {
  std::string name;
  std::string input;
  std::size_t piece = 0;  // feed in pieces of this size; 0: all at once
  std::size_t max_out = 1 << 24;
  Result result;
  std::string output;  // checked in full
  bool at_end;
};

void PrintTo(const DecodeCase& row, std::ostream* os) { *os << row.name; }

class GzipDecoderTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(GzipDecoderTest, Decodes) {
  const DecodeCase& c = GetParam();
  GzipDecoder decoder;
  std::string out;
  Result result = Result::kOk;
  std::string_view rest = c.input;
  do {
    std::size_t n = c.piece == 0 ? rest.size() : std::min(c.piece, rest.size());
    result = decoder.Feed(rest.substr(0, n), out, c.max_out);
    rest.remove_prefix(n);
  } while (result == Result::kOk && !rest.empty());
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(out, c.output);
  EXPECT_EQ(decoder.AtEnd(), c.at_end);
}

std::vector<DecodeCase> DecodeCases() {
  const std::string hello = Gzip("hello, world");
  const std::string big = Repetitive(300'000);
  std::string bad_crc = hello;
  bad_crc[bad_crc.size() - 8] ^= 0x55;
  std::string bad_length = hello;
  bad_length[bad_length.size() - 1] ^= 0x01;
  return {
      {"OneMember", hello, 0, 1 << 24, Result::kOk, "hello, world", true},
      {"ByteByByte", hello, 1, 1 << 24, Result::kOk, "hello, world", true},
      {"NoInput", "", 0, 1 << 24, Result::kOk, "", true},
      {"EmptyMember", Gzip(""), 0, 1 << 24, Result::kOk, "", true},
      {"TwoMembers", Gzip("first,") + Gzip("second"), 0, 1 << 24, Result::kOk,
       "first,second", true},
      {"TwoMembersInPieces", Gzip("first,") + Gzip("second"), 3, 1 << 24,
       Result::kOk, "first,second", true},
      // All input is taken by the first call while output is still pending.
      {"LargeOutputAtOnce", Gzip(big), 0, 1 << 24, Result::kOk, big, true},
      {"TruncatedHeader", hello.substr(0, 5), 0, 1 << 24, Result::kOk, "",
       false},
      {"TruncatedTrailer", hello.substr(0, hello.size() - 3), 0, 1 << 24,
       Result::kOk, "hello, world", false},
      {"SecondMemberTruncated", hello + Gzip("more").substr(0, 8), 0,
       1 << 24, Result::kOk, "hello, world", false},
      {"NotGzip", "plain text, not compressed", 0, 1 << 24, Result::kInvalid,
       "", false},
      {"ZlibWrapperIsNotGzip", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8),
       0, 1 << 24, Result::kInvalid, "", false},
      {"BadChecksum", bad_crc, 0, 1 << 24, Result::kInvalid, "hello, world",
       false},
      {"BadLength", bad_length, 0, 1 << 24, Result::kInvalid, "hello, world",
       false},
      {"GarbageAfterMember", hello + "garbage after the member", 0, 1 << 24,
       Result::kInvalid, "hello, world", false},
      {"ExactlyAtLimit", hello, 0, 12, Result::kOk, "hello, world", true},
      {"OverLimitKeepsPrefix", hello, 0, 5, Result::kTooLarge, "hello", false},
      {"OverLimitAcrossMembers", Gzip("abc") + Gzip("def"), 0, 4,
       Result::kTooLarge, "abcd", false},
      {"LargeOverLimit", Gzip(big), 0, 100'000, Result::kTooLarge,
       big.substr(0, 100'000), false},
  };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GzipDecoderTest, ::testing::ValuesIn(DecodeCases()),
    [](const ::testing::TestParamInfo<DecodeCase>& row) {
      return row.param.name;
    });

TEST(GzipDecoderTest, TakesNoMoreInputAfterAFailure) {
  GzipDecoder decoder;
  std::string out;
  EXPECT_EQ(decoder.Feed("not gzip at all", out, 100), Result::kInvalid);
  EXPECT_EQ(decoder.Feed(Gzip("ok"), out, 100), Result::kInvalid);
  EXPECT_EQ(out, "");
  EXPECT_FALSE(decoder.AtEnd());
}

}  // namespace
}  // namespace platform
