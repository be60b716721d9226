// Learning the network's public address from the address echo endpoint.
#ifndef VELNOR_SRC_GETMYIP_H_
#define VELNOR_SRC_GETMYIP_H_

#include <string>

#include "platform/platform.h"

/// What the lookup yields when its request cannot be made. A reply body of
/// exactly "1" looks the same, and nothing tells the two apart.
inline constexpr char kLookupFailed[] = "1";

/// Asks the echo endpoint once and returns its reply body byte for byte,
/// whatever the status, or kLookupFailed when no reply came; then, if
/// |failure| is given, it receives the HTTP client's cause. A body that
/// breaks off ends the program (exit status 2) with the read error's text.
std::string GetMyIP1(const platform::Platform& p,
                     std::string* failure = nullptr);

#endif  // VELNOR_SRC_GETMYIP_H_
