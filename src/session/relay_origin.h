// The relay origin: an HTTPS origin, or plain HTTP on loopback for development.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace session {

inline constexpr std::string_view ErrRelayNotOrigin = "relay must be an HTTPS origin";
inline constexpr std::string_view ErrRelayNeedsHTTPS = "HTTPS is required; development HTTP is loopback-only";

struct RelayURL {
  std::string Scheme;  // "https" or "http", lower case
  std::string Host;    // without port and without IPv6 brackets
  std::string Port;    // empty when not given
  bool Loopback = false;

  // "scheme://host[:port]", IPv6 hosts in brackets.
  std::string Origin() const;
  // The URL of `path` (which starts with "/") on this origin.
  std::string URL(std::string_view path) const;
};

// Parses and checks a relay origin. Also used for catalog entries.
core::Result<RelayURL> ValidateRelay(std::string_view text, bool allowLocalHTTP);

}  // namespace session
