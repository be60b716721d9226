// The program's entry and its polling loop.
#ifndef VELNOR_SRC_VELNORCLIENT_H_
#define VELNOR_SRC_VELNORCLIENT_H_

#include <chrono>
#include <string>

#include "platform/platform.h"

/// Time between the end of one polling cycle and the start of the next.
inline constexpr std::chrono::seconds kPollInterval{180};

/// Runs the program: options, usage screen, start-up checks, then the
/// polling loop. Returns only the exit status of the usage screen (0); every
/// other way out ends the process itself. May blank the domain key in argv.
int VelnorMain(int argc, char** argv, const platform::Platform& p);

/// Sends |ip| at once, then every kPollInterval looks the address up and
/// sends it when it changed. Never returns; an exception thrown by one of
/// |p|'s functions passes through.
[[noreturn]] void PollingLoop(const platform::Platform& p,
                              const std::string& username,
                              const std::string& authpass,
                              const std::string& domain, const std::string& ip);

#endif  // VELNOR_SRC_VELNORCLIENT_H_
