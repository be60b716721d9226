// Telling the Velnor service the address a host name should point at.
#ifndef VELNOR_SRC_UPDATE_H_
#define VELNOR_SRC_UPDATE_H_

#include <string>
#include <string_view>

#include "platform/platform.h"

/// |value| percent-encoded as one URL path segment: only A-Z a-z 0-9 - . _ ~
/// stay as they are; every other byte becomes %XX (upper-case hex).
std::string EncodePathSegment(std::string_view value);

/// The update URL. With |mask_key| the domain key's segment holds a fixed
/// mask instead of the key, for messages.
std::string UpdateURL(const std::string& username, const std::string& authpass,
                      const std::string& domain, const std::string& address,
                      bool mask_key);

/// |text| with every occurrence of |key|, as given or percent-encoded (with
/// upper- or lower-case hex digits), replaced by the mask that stands for
/// the key in messages. Everything else stays byte for byte.
std::string MaskKey(std::string_view text, std::string_view key);

/// Sends one update for |address| and logs the service's answer; a reply
/// that quotes the key (an error page showing the URL) is logged masked. A request
/// that cannot be made ends the program (exit status 2) with a message that
/// never shows the domain key.
void UpdateExchange(const platform::Platform& p, const std::string& username,
                    const std::string& authpass, const std::string& domain,
                    const std::string& address);

#endif  // VELNOR_SRC_UPDATE_H_
