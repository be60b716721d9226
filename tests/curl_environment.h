// libcurl's global set-up around a whole test binary, as the program does
// around its run.
#ifndef VELNOR_TESTS_CURL_ENVIRONMENT_H_
#define VELNOR_TESTS_CURL_ENVIRONMENT_H_

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace testing_support {

class CurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { curl_global_init(CURL_GLOBAL_DEFAULT); }
  void TearDown() override { curl_global_cleanup(); }
};

// Registered once per test binary that includes this header.
[[maybe_unused]] inline ::testing::Environment* const kCurlEnvironment =
    ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

}  // namespace testing_support

#endif  // VELNOR_TESTS_CURL_ENVIRONMENT_H_
