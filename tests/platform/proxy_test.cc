#include "platform/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "tests/scoped_env.h"

namespace platform {
namespace {

using testing_support::ScopedEnv;

struct EnvCase {
  std::string name;
  std::vector<std::pair<const char*, const char*>> vars;  // nullptr: unset
  ProxyConfig expected;
};

void PrintTo(const EnvCase& row, std::ostream* os) { *os << row.name; }

class ProxyEnvironmentTest : public ::testing::TestWithParam<EnvCase> {};

TEST_P(ProxyEnvironmentTest, ReadsVariables) {
  const EnvCase& c = GetParam();
  ScopedEnv env;
  for (const char* name : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
                           "REQUEST_METHOD"}) {
    env.Unset(name);
  }
  for (const auto& [name, value] : c.vars) {
    if (value) {
      env.Set(name, value);
    } else {
      env.Unset(name);
    }
  }
  ProxyConfig config = ProxyConfig::FromEnvironment();
  EXPECT_EQ(config.http_proxy, c.expected.http_proxy);
  EXPECT_EQ(config.no_proxy, c.expected.no_proxy);
  EXPECT_EQ(config.cgi, c.expected.cgi);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyEnvironmentTest,
    ::testing::ValuesIn(std::vector<EnvCase>{
        {"NothingSet", {}, {"", "", false}},
        {"UpperCaseWins",
         {{"HTTP_PROXY", "upper:1"}, {"http_proxy", "lower:2"}},
         {"upper:1", "", false}},
        {"LowerCaseWhenUpperUnset", {{"http_proxy", "lower:2"}},
         {"lower:2", "", false}},
        {"LowerCaseWhenUpperEmpty",
         {{"HTTP_PROXY", ""}, {"http_proxy", "lower:2"}},
         {"lower:2", "", false}},
        {"NoProxyUpperWins",
         {{"NO_PROXY", "a.test"}, {"no_proxy", "b.test"}},
         {"", "a.test", false}},
        {"NoProxyLowerWhenUpperEmpty",
         {{"NO_PROXY", ""}, {"no_proxy", "b.test"}},
         {"", "b.test", false}},
        {"RequestMethodSet", {{"REQUEST_METHOD", "GET"}}, {"", "", true}},
        {"RequestMethodEmpty", {{"REQUEST_METHOD", ""}}, {"", "", false}},
    }),
    [](const ::testing::TestParamInfo<EnvCase>& row) {
      return row.param.name;
    });

struct ChoiceCase {
  std::string name;
  ProxyConfig config;
  std::string host;
  int port;
  std::string proxy;  // expected; empty: direct
  bool refused = false;
};

void PrintTo(const ChoiceCase& row, std::ostream* os) { *os << row.name; }

class ChooseProxyTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ChooseProxyTest, Chooses) {
  const ChoiceCase& c = GetParam();
  ProxyChoice choice = ChooseProxy(c.config, c.host, c.port);
  EXPECT_EQ(choice.refused, c.refused);
  EXPECT_EQ(choice.proxy, c.proxy);
  if (c.refused) {
    EXPECT_FALSE(choice.error.empty());
    EXPECT_EQ(choice.error.find(c.config.http_proxy), std::string::npos)
        << choice.error;
    EXPECT_EQ(choice.error.find("secret"), std::string::npos) << choice.error;
  } else {
    EXPECT_EQ(choice.error, "");
  }
}

ProxyConfig Proxy(std::string no_proxy = "") {
  return {"http://proxy.test:3128", std::move(no_proxy), false};
}

constexpr char kP[] = "http://proxy.test:3128";

INSTANTIATE_TEST_SUITE_P(
    Cases, ChooseProxyTest,
    ::testing::ValuesIn(std::vector<ChoiceCase>{
        // No proxy set, or local targets.
        {"NoProxySet", {"", "", false}, "velnor.test", 80, ""},
        {"NoProxySetEvenUnderCgi", {"", "", true}, "velnor.test", 80, ""},
        {"ProxyUsed", Proxy(), "velnor.test", 80, kP},
        {"Localhost", Proxy(), "localhost", 80, ""},
        {"LocalhostUpperCase", Proxy(), "LocalHost", 80, ""},
        {"Loopback127001", Proxy(), "127.0.0.1", 80, ""},
        {"LoopbackRange", Proxy(), "127.200.3.4", 80, ""},
        {"LoopbackV6", Proxy(), "::1", 80, ""},
        {"LoopbackMappedV6", Proxy(), "::ffff:127.0.0.1", 80, ""},
        {"NotLoopback128", Proxy(), "128.0.0.1", 80, kP},
        {"NameStartingWithLocalhost", Proxy(), "localhost.velnor.test", 80,
         kP},
        // Domain entries.
        {"ExactName", Proxy("velnor.test"), "velnor.test", 80, ""},
        {"Subdomain", Proxy("velnor.test"), "ddns.velnor.test", 80, ""},
        {"DeepSubdomain", Proxy("velnor.test"), "a.b.velnor.test", 80, ""},
        {"SuffixIsNotSubdomain", Proxy("velnor.test"), "xvelnor.test", 80, kP},
        {"ParentNotCovered", Proxy("ddns.velnor.test"), "velnor.test", 80, kP},
        {"LeadingDotSubdomain", Proxy(".velnor.test"), "ddns.velnor.test", 80,
         ""},
        {"LeadingDotNotItself", Proxy(".velnor.test"), "velnor.test", 80, kP},
        {"StarDotSubdomain", Proxy("*.velnor.test"), "ddns.velnor.test", 80,
         ""},
        {"StarDotNotItself", Proxy("*.velnor.test"), "velnor.test", 80, kP},
        {"Star", Proxy("*"), "anything.test", 80, ""},
        {"StarAmongOthers", Proxy("a.test, *"), "anything.test", 80, ""},
        {"CaseInsensitive", Proxy("VELNOR.Test"), "ddns.Velnor.TEST", 80, ""},
        {"SpacesAndEmptyEntries", Proxy(" a.test ,, \tvelnor.test\t, "),
         "velnor.test", 80, ""},
        {"OtherEntriesOnly", Proxy("a.test,b.test"), "velnor.test", 80, kP},
        // Port entries.
        {"PortMatches", Proxy("velnor.test:8080"), "velnor.test", 8080, ""},
        {"PortDiffers", Proxy("velnor.test:8080"), "velnor.test", 80, kP},
        {"PortOnSubdomain", Proxy(".velnor.test:81"), "a.velnor.test", 81, ""},
        {"IpPortMatches", Proxy("10.1.2.3:80"), "10.1.2.3", 80, ""},
        {"IpPortDiffers", Proxy("10.1.2.3:80"), "10.1.2.3", 81, kP},
        {"BracketedV6Port", Proxy("[2001:db8::1]:80"), "2001:db8::1", 80, ""},
        {"BracketedV6PortDiffers", Proxy("[2001:db8::1]:80"), "2001:db8::1",
         8080, kP},
        {"BadPortIgnored", Proxy("velnor.test:http"), "velnor.test", 80, kP},
        // IP and range entries.
        {"IpExact", Proxy("10.1.2.3"), "10.1.2.3", 80, ""},
        {"IpOther", Proxy("10.1.2.3"), "10.1.2.4", 80, kP},
        {"IpV6Exact", Proxy("2001:db8::1"), "2001:db8::1", 80, ""},
        {"IpV6Spelling", Proxy("2001:DB8:0::1"), "2001:db8::1", 80, ""},
        {"Cidr8", Proxy("10.0.0.0/8"), "10.200.1.1", 80, ""},
        {"Cidr8Outside", Proxy("10.0.0.0/8"), "11.0.0.1", 80, kP},
        {"Cidr20", Proxy("192.168.16.0/20"), "192.168.31.255", 80, ""},
        {"Cidr20Outside", Proxy("192.168.16.0/20"), "192.168.32.0", 80, kP},
        {"Cidr32", Proxy("192.0.2.7/32"), "192.0.2.7", 80, ""},
        {"Cidr0", Proxy("0.0.0.0/0"), "203.0.113.9", 80, ""},
        {"CidrV6", Proxy("2001:db8::/32"), "2001:db8:ffff::1", 80, ""},
        {"CidrV6Outside", Proxy("2001:db8::/32"), "2001:db9::1", 80, kP},
        {"CidrV4DoesNotCoverV6", Proxy("0.0.0.0/0"), "2001:db8::1", 80, kP},
        {"CidrDoesNotCoverNames", Proxy("10.0.0.0/8"), "ten.test", 80, kP},
        {"NameDoesNotCoverIp", Proxy("2.3"), "10.1.2.3", 80, kP},
        {"BadCidrIgnored", Proxy("10.0.0.0/33"), "10.0.0.1", 80, kP},
        // The proxy value.
        {"NoSchemeMeansHttp", {"proxy.test:3128", "", false}, "velnor.test",
         80, "http://proxy.test:3128"},
        {"HttpsProxy", {"https://proxy.test", "", false}, "velnor.test", 80,
         "https://proxy.test"},
        {"Socks5Proxy", {"socks5://proxy.test:1080", "", false}, "velnor.test",
         80, "socks5://proxy.test:1080"},
        {"Socks5hProxy", {"socks5h://proxy.test:1080", "", false},
         "velnor.test", 80, "socks5h://proxy.test:1080"},
        {"UpperCaseScheme", {"HTTP://proxy.test", "", false}, "velnor.test",
         80, "HTTP://proxy.test"},
        {"Socks4Refused", {"socks4://secret@proxy.test", "", false},
         "velnor.test", 80, "", true},
        {"FtpRefused", {"ftp://user:secret@proxy.test", "", false},
         "velnor.test", 80, "", true},
        // Under CGI, with a proxy set, every request is refused, also one
        // that would go direct.
        {"CgiRefused", {"http://user:secret@proxy.test", "", true},
         "velnor.test", 80, "", true},
        {"CgiNoProxyStar", {"http://proxy.test", "*", true}, "velnor.test",
         80, "", true},
        {"CgiNoProxyName", {"http://proxy.test", "velnor.test", true},
         "velnor.test", 80, "", true},
        {"CgiLocalhost", {"http://proxy.test", "", true}, "localhost", 80, "",
         true},
        {"CgiLoopback", {"http://proxy.test", "", true}, "127.0.0.1", 80, "",
         true},
        {"CgiBadSchemeStillCgiRefusal", {"ftp://proxy.test", "", true},
         "velnor.test", 80, "", true},
    }),
    [](const ::testing::TestParamInfo<ChoiceCase>& row) {
      return row.param.name;
    });

TEST(ChooseProxyTest, CgiRefusalNamesTheReason) {
  ProxyChoice choice = ChooseProxy({"http://proxy.test", "", true},
                                   "velnor.test", 80);
  EXPECT_TRUE(choice.refused);
  EXPECT_EQ(choice.error,
            "refusing to use HTTP_PROXY while REQUEST_METHOD is set");
}

}  // namespace
}  // namespace platform
