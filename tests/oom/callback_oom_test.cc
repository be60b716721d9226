// Memory running out inside the HTTP client's reply handling. The process's
// operator new is replaced here, in a test binary of its own, so that the
// test thread can make every large allocation fail: the exception must be
// caught inside the client, never unwind through libcurl.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "platform/http_curl.h"
#include "tests/curl_environment.h"
#include "tests/fake_server.h"

namespace {

// Allocations of at least this many bytes fail on a thread that armed it.
thread_local std::size_t t_fail_from = 0;

void* Allocate(std::size_t size) {
  if (t_fail_from != 0 && size >= t_fail_from) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace platform {
namespace {

using testing_support::FakeReply;
using testing_support::FakeServer;
using testing_support::Gzip;
using testing_support::HttpResponse;


struct OomCase {
  const char* name;
  std::string reply;
  HttpResult::Outcome outcome;
};

void PrintTo(const OomCase& row, std::ostream* os) { *os << row.name; }

class CallbackOutOfMemory : public ::testing::TestWithParam<OomCase> {};

TEST_P(CallbackOutOfMemory, StopsTheTransferWithItsCause) {
  const OomCase& c = GetParam();
  FakeServer server([&c](const std::string& request) {
    if (testing_support::RequestLine(request) == "GET /x HTTP/1.1") {
      return FakeReply{c.reply};
    }
    return FakeReply{HttpResponse(200, "elsewhere")};
  });
  CurlHttpClient client(ProxyConfig{}, HttpLimits{});
  const std::string url = server.Url("/x");
  t_fail_from = 64 * 1024;
  HttpResult result = client.Get(url);
  t_fail_from = 0;
  EXPECT_EQ(static_cast<int>(result.outcome), static_cast<int>(c.outcome));
  EXPECT_EQ(result.error, "out of memory");
  EXPECT_LT(result.body.size(), 64u * 1024);
  // And the client goes on working.
  HttpResult again = client.Get(url);
  EXPECT_EQ(again.error, "");
}

const std::string kBig(300'000, 'a');

INSTANTIATE_TEST_SUITE_P(
    Cases, CallbackOutOfMemory,
    ::testing::Values(
        OomCase{"plain_body", HttpResponse(200, kBig),
                HttpResult::Outcome::kBrokenBody},
        OomCase{"gzip_body",
                HttpResponse(200, Gzip(kBig), {"Content-Encoding: gzip"}),
                HttpResult::Outcome::kBrokenBody},
        OomCase{"redirect_location",
                HttpResponse(302, "", {"Location: /" + std::string(80'000, 'l')}),
                HttpResult::Outcome::kFailed}),
    [](const ::testing::TestParamInfo<OomCase>& row) {
      return std::string(row.param.name);
    });

}  // namespace
}  // namespace platform
