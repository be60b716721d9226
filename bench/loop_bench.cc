// loop_bench: runs the real polling loop, with its real HTTP client, against
// velnor-standin with the wait between cycles made instant, and prints what
// the cycles cost and whether memory or descriptors creep up over them.
//
//   loop_bench --proxy http://127.0.0.1:PORT [--cycles N] [--ip A]
//              [--changing]
//
// The proxy is the stand-in: it answers both built-in host names itself, so
// no name is ever looked up. The first cycle sends --ip (default 127.0.0.1,
// what the stand-in's address echo answers by default), so later cycles find
// the address unchanged and send nothing. With --changing the echo's answer
// is swapped for one that alternates between two addresses, so every cycle
// sends an update too (both requests still go to the stand-in).

#include <curl/curl.h>
#include <sys/resource.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "platform/http_curl.h"
#include "platform/platform.h"
#include "platform/proxy.h"
#include "src/velnorclient.h"

namespace {

constexpr long kSampleCycle = 100;

/// Thrown from the sleep of the last cycle to get out of the loop.
struct StopLoop {};

struct Sample {
  bool taken = false;
  long rss_kb = -1;
  long fds = -1;
};

long ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      std::string_view v = std::string_view(line).substr(6);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      long kb = -1;
      std::from_chars(v.data(), v.data() + v.size(), kb);
      return kb;
    }
  }
  return -1;
}

long OpenFds() {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  // The listing's own descriptor is in it.
  return ec ? -1 : n - 1;
}

Sample Take() { return {true, ResidentKb(), OpenFds()}; }

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

[[noreturn]] void BadUsage(const std::string& message) {
  std::cerr << "loop_bench: " << message << "\n"
            << "usage: loop_bench --proxy http://127.0.0.1:PORT [--cycles N] "
               "[--ip A] [--changing]\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string proxy;
  std::string ip = "127.0.0.1";
  long cycles = 10000;
  bool changing = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) BadUsage(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--proxy") {
      proxy = value();
    } else if (arg == "--cycles") {
      std::string v = value();
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), cycles);
      if (v.empty() || ec != std::errc() || end != v.data() + v.size() || cycles < 1) {
        BadUsage("bad cycle count: '" + v + "'");
      }
    } else if (arg == "--ip") {
      ip = value();
      if (ip.empty()) BadUsage("--ip needs an address");
    } else if (arg == "--changing") {
      changing = true;
    } else {
      BadUsage("unknown option: '" + std::string(arg) + "'");
    }
  }
  if (proxy.empty()) BadUsage("--proxy is required");

  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::cerr << "loop_bench: curl_global_init failed\n";
    return 1;
  }

  long cycle = 0;
  long log_lines = 0;
  long http_requests = 0;
  long http_failures = 0;
  Sample at_sample;
  Sample at_end;

  {
    platform::CurlHttpClient client(platform::ProxyConfig{proxy, "", false});
    platform::Platform p;
    p.http_get = [&](const std::string& url) {
      ++http_requests;
      platform::HttpResult r = client.Get(url);
      if (r.outcome != platform::HttpResult::Outcome::kComplete) ++http_failures;
      if (changing && url.find("/ddns/whoisme.php") != std::string::npos &&
          r.outcome == platform::HttpResult::Outcome::kComplete) {
        r.body = cycle % 2 == 0 ? "10.0.0.1" : "10.0.0.2";
      }
      return r;
    };
    p.log = [&](std::initializer_list<std::string_view>) { ++log_lines; };
    p.sleep = [&](std::chrono::seconds) {
      ++cycle;
      if (cycle == kSampleCycle) at_sample = Take();
      if (cycle >= cycles) {
        at_end = Take();
        throw StopLoop{};
      }
    };

    const double cpu_start = CpuSeconds();
    const auto wall_start = std::chrono::steady_clock::now();
    try {
      PollingLoop(p, "bench", "benchkey", "bench.velnor.com", ip);
    } catch (const StopLoop&) {
    }
    const double cpu = CpuSeconds() - cpu_start;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start)
            .count();

    auto kb = [](const Sample& s) {
      return s.taken ? std::to_string(s.rss_kb) + " kB" : std::string("n/a");
    };
    auto fds = [](const Sample& s) {
      return s.taken ? std::to_string(s.fds) : std::string("n/a");
    };
    const auto n = static_cast<double>(cycles);
    std::printf("mode                   %s\n", changing ? "changing" : "unchanged");
    std::printf("cycles                 %ld\n", cycles);
    std::printf("http requests          %ld (%ld not complete)\n", http_requests,
                http_failures);
    std::printf("log lines              %ld\n", log_lines);
    std::printf("rss at cycle %-9ld %s\n", kSampleCycle, kb(at_sample).c_str());
    std::printf("rss at cycle %-9ld %s\n", cycles, kb(at_end).c_str());
    std::printf("fds at cycle %-9ld %s\n", kSampleCycle, fds(at_sample).c_str());
    std::printf("fds at cycle %-9ld %s\n", cycles, fds(at_end).c_str());
    std::printf("cpu per cycle          %.1f us\n", cpu / n * 1e6);
    std::printf("wall per cycle         %.1f us\n", wall / n * 1e6);
    std::fflush(stdout);
  }
  curl_global_cleanup();
  return 0;
}
