// What end-to-end tests share: a scripted stand-in for the service that the
// built program reaches as its HTTP proxy, and readers of what it logged.
#ifndef VELNOR_TESTS_SERVICE_FIXTURE_H_
#define VELNOR_TESTS_SERVICE_FIXTURE_H_

#include <string>
#include <vector>

#include "tests/fake_server.h"
#include "tests/run_program.h"

namespace testing_support {

/// The request lines of the program's two requests, through a proxy.
inline const std::string kLookupLine =
    "GET http://" VELNOR_ECHO_HOST "/ddns/whoisme.php HTTP/1.1";
inline const std::string kUpdatePrefix =
    "GET http://" VELNOR_UPDATE_HOST "/ddns/update/";
/// The note printed before a learned address.
inline const std::string kNote = "没有输入IP，会使用自动获取当前外网IP";

/// Scripted stand-in: the lookup and the update each get a fixed answer.
struct Service {
  FakeReply lookup;
  FakeReply update{HttpResponse(200, "success")};

  FakeServer::Handler Handler();
};

/// The program started with |args| and |proxy| as its HTTP proxy.
ProgramOptions Through(const FakeServer& proxy, std::vector<std::string> args);

/// |log| with the "YYYY/MM/DD HH:MM:SS " stamp removed from every line that
/// has one.
std::string Unstamped(const std::string& log);

/// The request line of every request |server| received, in order.
std::vector<std::string> RequestLines(const FakeServer& server);

}  // namespace testing_support

#endif  // VELNOR_TESTS_SERVICE_FIXTURE_H_
