#include "src/velnorclient.h"

#include <string>

#include "platform/console.h"
#include "platform/options.h"
#include "platform/process.h"
#include "src/getmyip.h"
#include "src/update.h"

namespace {

// The name shown in the usage screen when the process was started without
// even its own path in argv.
constexpr char kDefaultProgramName[] = "velnorclient";

// The screen shown when the program is started without arguments. Its texts
// carry their own CR LF pairs (it was written for the Windows console), and
// each line output adds a line feed of its own.
void PrintUsageScreen(const std::string& program) {
  const std::string stars(92, '*');
  platform::PrintLine({"\r\n"});
  platform::PrintLine({stars + "\r\n"});
  platform::PrintLine({"本工具用于VELNOR的手动更新"});
  platform::PrintLine({stars});
  platform::PrintLine({"\r\n"});
  platform::PrintFormat(
      "使用方法:\r\n%s -u 用户名 -p 域名秘钥 -d 域名 -i IP地址\r\n\r\n",
      program);
  platform::PrintFormat(
      "范例:\r\n%s -u test -p 6082 -d test.velnor.com -i 1.2.3.4\r\n"
      "即可对test.velnor.com进行更新\r\n\r\n",
      program);
  platform::PrintLine(
      {"\r\n请注意，-i参数为可选，如果不输入，则使用当前所在网络的外网IP进行域名"
       "IP绑定"});
  platform::PrintLine({"\r\n"});
}

}  // namespace

int VelnorMain(int argc, char** argv, const platform::Platform& p) {
  const std::string program =
      argc > 0 && argv[0] != nullptr ? argv[0] : kDefaultProgramName;
  std::string username, password, domain, ip;
  platform::FlagSet flags(program);
  flags.String("u", &username, "Velnor Username");
  flags.String("p", &password, "Velnor password");
  flags.String("d", &domain, "Domain name");
  flags.String("i", &ip, "IP地址");
  flags.Parse(argc, argv);
  // The key is in |password| now; keep it out of ps and /proc/PID/cmdline.
  flags.Blank("p", argv);

  if (argc < 2) {
    PrintUsageScreen(program);
    return 0;
  }

  if (username.empty()) platform::FatalStop("没有输入用户名", "start-up checks");
  if (password.empty()) platform::FatalStop("没有输入密码", "start-up checks");
  if (domain.empty()) platform::FatalStop("没有输入域名", "start-up checks");

  if (ip.empty()) {
    std::string failure;
    ip = GetMyIP1(p, &failure);
    // Sending the lookup's failure marker to the service as an address
    // would point the host name at nonsense; better to say why and stop.
    if (ip == kLookupFailed) {
      if (failure.empty()) failure = "reply body was \"1\"";
      platform::FatalStop("无法获取当前外网IP: " + failure,
                          "the first address lookup");
    }
    platform::PrintLine({"没有输入IP，会使用自动获取当前外网IP", ip});
  }

  const std::string authpass = password;
  PollingLoop(p, username, authpass, domain, ip);
}

void PollingLoop(const platform::Platform& p, const std::string& username,
                 const std::string& authpass, const std::string& domain,
                 const std::string& ip) {
  // The last address sent; while it is empty, a cycle starts afresh from ip.
  std::string myip;
  for (;;) {
    if (myip.empty()) {
      p.log({"初始化更新"});
      myip = ip;
      UpdateExchange(p, username, authpass, domain, ip);
    } else {
      std::string currentip = GetMyIP1(p);
      if (currentip == kLookupFailed) currentip = GetMyIP1(p);
      if (currentip == myip || currentip == kLookupFailed) {
        p.log({"IP地址未发生变化，不更新"});
      } else {
        p.log({"当前IP发生变化，进行更新"});
        UpdateExchange(p, username, authpass, domain, currentip);
        // Taken even when the update failed: it is not repeated until the
        // address changes again.
        myip = currentip;
      }
    }
    p.sleep(kPollInterval);
  }
}
