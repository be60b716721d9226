/*
 * Provides a Platform whose HTTP, sleep and log calls are served from in-memory scripts and
 * recorded, so the program's loop can be driven without a network or a clock. http_get sorts each
 * URL into a lookup or an update, logs an event and takes the next queued answer, falling back to
 * a default when the queue is empty. sleep logs an event and throws StopLoop once the number of
 * sleeps reaches |cycles|, which is how a test ends the loop. The lambdas capture the FakeNetwork
 * by pointer, so it must outlive the Platform it made.
 */
#include "tests/fake_platform.h"

#include <stdexcept>

#include "platform/console.h"

namespace testing_support {

namespace {

const std::string kLookupURL = "http://" VELNOR_ECHO_HOST "/ddns/whoisme.php";
const std::string kUpdatePrefix = "http://" VELNOR_UPDATE_HOST "/ddns/update/";

// Takes the front of |queue| if there is one; otherwise it returns |fallback| and leaves the queue
// unchanged.
platform::HttpResult Next(std::deque<platform::HttpResult>& queue,
                          platform::HttpResult fallback) {
  if (queue.empty()) return fallback;
  platform::HttpResult r = std::move(queue.front());
  queue.pop_front();
  return r;
}

}  // namespace

platform::HttpResult Reply(std::string body, int status) {
  platform::HttpResult r;
  r.outcome = platform::HttpResult::Outcome::kComplete;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// A failed result carries only the error text; no status is set.
platform::HttpResult NoReply(std::string error) {
  platform::HttpResult r;
  r.outcome = platform::HttpResult::Outcome::kFailed;
  r.error = std::move(error);
  return r;
}

// A 200 reply whose body stopped early: the partial body and the error travel together.
platform::HttpResult BrokenReply(std::string body_so_far, std::string error) {
  platform::HttpResult r;
  r.outcome = platform::HttpResult::Outcome::kBrokenBody;
  r.status = 200;
  r.body = std::move(body_so_far);
  r.error = std::move(error);
  return r;
}

platform::Platform FakeNetwork::MakePlatform() {
  platform::Platform p;
  p.http_get = [this](const std::string& url) {
    if (url == kLookupURL) {
      events.push_back("lookup");
      return Next(lookups, NoReply());
    }
    if (url.rfind(kUpdatePrefix, 0) == 0) {
      events.push_back("update " + url.substr(kUpdatePrefix.size()));
      return Next(updates, Reply("success"));
    }
    // Any other URL throws, so an unexpected request shows up as a test failure rather than a
    // silent answer.
    throw std::logic_error("unexpected URL " + url);
  };
  p.sleep = [this](std::chrono::seconds d) {
    events.push_back("sleep " + std::to_string(d.count()));
    int sleeps = 0;
    // Counts every sleep event so far, including this one. With |cycles| 2, the second sleep
    // throws; with 0, the count (at least 1) never matches.
    for (const std::string& e : events) sleeps += e.rfind("sleep", 0) == 0;
    if (sleeps == cycles) throw StopLoop{};
  };
  p.log = [this](std::initializer_list<std::string_view> values) {
    events.push_back("log " + platform::JoinLine(values));
  };
  return p;
}

}  // namespace testing_support
