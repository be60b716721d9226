/*
 * Helpers for end-to-end tests: a handler that serves a Service's scripted replies by request
 * line, options that point the program at a fake proxy, and readers that strip log stamps and list
 * received request lines.
 */
#include "tests/service_fixture.h"

#include <string_view>

namespace testing_support {

FakeServer::Handler Service::Handler() {
  return [this](const std::string& request) {
    std::string line = RequestLine(request);
    if (line == kLookupLine) return lookup;
    // Updates match by prefix, as their path varies; any other request gets 404 "unexpected".
    if (line.rfind(kUpdatePrefix, 0) == 0) return update;
    return FakeReply{HttpResponse(404, "unexpected")};
  };
}

ProgramOptions Through(const FakeServer& proxy, std::vector<std::string> args) {
  ProgramOptions options;
  options.argv = Args(std::move(args));
  // Replaces the whole default environment, dropping its closed-port proxy.
  options.env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8",
                 "HTTP_PROXY=" + proxy.Url("")};
  return options;
}

std::string Unstamped(const std::string& log) {
  // 'd' matches any digit, every other character itself: "1234/56/78 90:12:34 x" becomes "x".
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  auto stamped_at = [&](std::size_t at) {
    if (log.size() - at < kShape.size()) return false;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
      char c = log[at + i];
      bool ok = kShape[i] == 'd' ? (c >= '0' && c <= '9') : c == kShape[i];
      if (!ok) return false;
    }
    return true;
  };
  std::string out;
  for (std::size_t at = 0; at < log.size();) {
    if (stamped_at(at)) at += kShape.size();
    std::size_t end = log.find('\n', at);
    end = end == std::string::npos ? log.size() : end + 1;
    out.append(log, at, end - at);
    at = end;
  }
  return out;
}

std::vector<std::string> RequestLines(const FakeServer& server) {
  std::vector<std::string> lines;
  for (const std::string& r : server.Requests()) lines.push_back(RequestLine(r));
  return lines;
}

}  // namespace testing_support
