// A Platform whose network, sleep and log are scripted and recorded, so the
// program's own logic runs many polling cycles in microseconds.
#ifndef VELNOR_TESTS_FAKE_PLATFORM_H_
#define VELNOR_TESTS_FAKE_PLATFORM_H_

#include <deque>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace testing_support {

/// Thrown by the fake sleep once the wanted number of cycles has run.
struct StopLoop {};

platform::HttpResult Reply(std::string body, int status = 200);
platform::HttpResult NoReply(std::string error = "connection refused");
platform::HttpResult BrokenReply(std::string body_so_far,
                                 std::string error = "unexpected EOF");

struct FakeNetwork {
  /// Answers to address lookups, in order; when they run out, NoReply().
  std::deque<platform::HttpResult> lookups;
  /// Answers to update requests, in order; when they run out, "success".
  std::deque<platform::HttpResult> updates;
  /// How many sleeps end the loop (with StopLoop); 0 never.
  int cycles = 0;

  /// Everything that happened, in order: "lookup", "update <path after
  /// /ddns/update/>", "log <the line's values joined, with its line feed>",
  /// "sleep <seconds>".
  std::vector<std::string> events;

  platform::Platform MakePlatform();
};

}  // namespace testing_support

#endif  // VELNOR_TESTS_FAKE_PLATFORM_H_
