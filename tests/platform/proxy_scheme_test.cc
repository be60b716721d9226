// Requests through each kind of proxy the client takes: http:// with
// credentials, https:// and SOCKS5 (with the name resolved by the client or
// by the proxy), each against a proxy on loopback that hands the request to
// a scripted server.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/http_curl.h"
#include "tests/fake_server.h"
#include "tests/fixtures/proxy_fixtures.h"

namespace platform {
namespace {

using testing_support::FakeReply;
using testing_support::FakeServer;
using testing_support::HttpResponse;
using testing_support::RequestLine;
using testing_support::SocksProxy;
using testing_support::TlsProxy;
using Outcome = HttpResult::Outcome;
using std::chrono::milliseconds;

HttpLimits TestLimits() {
  HttpLimits limits;
  limits.connect_timeout = milliseconds(2000);
  limits.head_timeout = milliseconds(5000);
  limits.body_idle_timeout = milliseconds(5000);
  return limits;
}

const std::string kUser = "alice";
const std::string kPassword = "hunter2";
const std::string kCredentials = kUser + ":" + kPassword;

// The scripted server behind every proxy: "/gone" is closed without a
// reply, anything else answered.
FakeReply Serve(const std::string& request) {
  if (RequestLine(request).find("/gone ") != std::string::npos) {
    return FakeReply{""};
  }
  return FakeReply{HttpResponse(200, "through the proxy")};
}

std::string Head(const std::string& target, const std::string& host,
                 const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra +
         "User-Agent: velnorclient/1.0\r\nAccept-Encoding: gzip\r\n\r\n";
}

enum class Scheme { kHttp, kHttps, kSocks5, kSocks5h };

struct SchemeCase {
  std::string name;
  Scheme scheme;
  std::string userinfo;  // put into the proxy URL when not empty
  std::string origin;    // of the URL asked for; the path is added
  std::string request;   // the head the server gets for "/x"
  std::string connect;   // what the SOCKS proxy is asked to connect to
};

void PrintTo(const SchemeCase& row, std::ostream* os) { *os << row.name; }

class ProxySchemeTest : public ::testing::TestWithParam<SchemeCase> {};

TEST_P(ProxySchemeTest, CarriesTheRequestAndHidesTheSettingInCauses) {
  const SchemeCase& c = GetParam();
  FakeServer server(Serve);
  std::optional<SocksProxy> socks;
  std::optional<TlsProxy> tls;
  ProxyConfig config;
  ProxyTrust trust;
  switch (c.scheme) {
    case Scheme::kHttp:
      config.http_proxy = "http://" + c.userinfo +
                          (c.userinfo.empty() ? "" : "@") + "127.0.0.1:" +
                          std::to_string(server.port());
      break;
    case Scheme::kHttps:
      tls.emplace(server.port());
      config.http_proxy = tls->Url(c.userinfo);
      trust.ca_pem = tls->CaPem();
      break;
    case Scheme::kSocks5:
      socks.emplace(server.port());
      config.http_proxy = socks->Url("socks5");
      break;
    case Scheme::kSocks5h:
      socks.emplace(server.port());
      config.http_proxy = socks->Url("socks5h");
      break;
  }
  CurlHttpClient client(config, TestLimits(), trust);

  HttpResult result = client.Get(c.origin + "/x");
  EXPECT_EQ(result.outcome, Outcome::kComplete) << result.error;
  EXPECT_EQ(result.body, "through the proxy");

  // A request through the same proxy that gets no reply.
  HttpResult failed = client.Get(c.origin + "/gone");
  EXPECT_EQ(failed.outcome, Outcome::kFailed);
  EXPECT_EQ(failed.error, "connection closed before a reply");
  for (const std::string& secret : {kUser, kPassword, config.http_proxy}) {
    EXPECT_EQ(failed.error.find(secret), std::string::npos) << failed.error;
  }

  std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], c.request);
  if (socks) {
    EXPECT_EQ(socks->Connects(),
              (std::vector<std::string>{c.connect, c.connect}));
  }
}

const std::string kAuthorization =
    "Proxy-Authorization: Basic YWxpY2U6aHVudGVyMg==\r\n";  // alice:hunter2

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxySchemeTest,
    ::testing::ValuesIn(std::vector<SchemeCase>{
        // The only line added to the request is the proxy's credentials.
        {"HttpWithCredentials", Scheme::kHttp, kCredentials,
         "http://velnor.test",
         Head("http://velnor.test/x", "velnor.test", kAuthorization), ""},
        {"Https", Scheme::kHttps, "", "http://velnor.test",
         Head("http://velnor.test/x", "velnor.test"), ""},
        {"HttpsWithCredentials", Scheme::kHttps, kCredentials,
         "http://velnor.test:8080",
         Head("http://velnor.test:8080/x", "velnor.test:8080",
              kAuthorization),
         ""},
        // socks5:// resolves names itself; an address literal (not
        // loopback, which is never proxied) needs no name service.
        {"Socks5", Scheme::kSocks5, "", "http://192.0.2.1",
         Head("/x", "192.0.2.1"), "ipv4 192.0.2.1:80"},
        // socks5h:// leaves the name to the proxy.
        {"Socks5h", Scheme::kSocks5h, "", "http://velnor.test:8080",
         Head("/x", "velnor.test:8080"), "name velnor.test:8080"},
    }),
    [](const ::testing::TestParamInfo<SchemeCase>& row) {
      return row.param.name;
    });

TEST(ProxySchemeTest, HttpsProxyWithAnUntrustedCertificateIsNotUsed) {
  FakeServer server(Serve);
  TlsProxy tls(server.port());
  ProxyConfig config;
  config.http_proxy = tls.Url(kCredentials);
  // No trust named: the system's store, which does not know the fixture's
  // authority.
  CurlHttpClient client(config, TestLimits());
  HttpResult result = client.Get("http://velnor.test/x");
  EXPECT_EQ(result.outcome, Outcome::kFailed);
  EXPECT_EQ(result.error, "proxy certificate not trusted");
  for (const std::string& secret : {kUser, kPassword, config.http_proxy}) {
    EXPECT_EQ(result.error.find(secret), std::string::npos) << result.error;
  }
  EXPECT_EQ(tls.Handshakes(), 0);
  EXPECT_TRUE(server.Requests().empty());
}

TEST(ProxySchemeTest, HttpsProxyWithTrustThatCannotBeReadIsNotUsed) {
  FakeServer server(Serve);
  TlsProxy tls(server.port());
  ProxyConfig config;
  config.http_proxy = tls.Url();
  CurlHttpClient client(config, TestLimits(),
                        ProxyTrust{"-----BEGIN CERTIFICATE-----\nnot one\n"});
  HttpResult result = client.Get("http://velnor.test/x");
  EXPECT_EQ(result.outcome, Outcome::kFailed);
  EXPECT_EQ(result.error, "cannot read the trusted certificates");
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace platform
