/*
 * Splits a relay address into scheme, host and port, and refuses whatever an origin cannot have.
 * ValidateRelay cuts the text from the left, at the first colon, the first slash and then the
 * port's colon, and checks the characters of each piece; the first failure ends the parse. The
 * scheme rule comes last, so one error message means a malformed origin and the other a
 * well-formed one whose scheme is not allowed.
 */
#include "session/relay_origin.h"

#include <algorithm>
#include <cctype>

namespace session {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool validScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
  });
}

// A registered name or IPv4 address: unreserved characters only, so nothing
// in the host can change where a request goes (no escapes, no spaces).
bool validHostName(std::string_view h) {
  return !h.empty() && std::all_of(h.begin(), h.end(), [](char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

bool validIPv6(std::string_view h) {
  return !h.empty() && std::all_of(h.begin(), h.end(), [](char c) { return isHex(c) || c == ':' || c == '.'; });
}

}  // namespace

std::string RelayURL::Origin() const {
  std::string out = Scheme + "://";
  // A parsed Host holds a colon only if it came in brackets, since validHostName admits none. The
  // brackets go back on here so that the address's colons cannot run into the port's.
  if (Host.find(':') != std::string::npos) {
    out += '[' + Host + ']';
  } else {
    out += Host;
  }
  if (!Port.empty()) out += ':' + Port;
  return out;
}

std::string RelayURL::URL(std::string_view path) const {
  std::string out = Origin();
  out += path;
  return out;
}

core::Result<RelayURL> ValidateRelay(std::string_view text, bool allowLocalHTTP) {
  const core::Error notOrigin{std::string(ErrRelayNotOrigin)};

  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || !validScheme(text.substr(0, colon))) return notOrigin;
  std::string scheme(text.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

  std::string_view rest = text.substr(colon + 1);
  // No query (not even an empty "?") and no fragment.
  if (rest.find_first_of("?#") != std::string_view::npos) return notOrigin;
  // An opaque form ("https:host") or a bare path has no host.
  if (rest.substr(0, 2) != "//") return notOrigin;
  rest.remove_prefix(2);

  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // The path is empty or "/", written plainly.
  if (!path.empty() && path != "/") return notOrigin;
  if (authority.find('@') != std::string_view::npos) return notOrigin;

  RelayURL url;
  url.Scheme = scheme;
  std::string_view portText;
  if (!authority.empty() && authority[0] == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return notOrigin;
    // For "[::1]:8443" `close` is 4, so the host is the 3 characters "::1" and ":8443" is left for
    // the port.
    std::string_view host = authority.substr(1, close - 1);
    if (!validIPv6(host)) return notOrigin;
    url.Host = host;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return notOrigin;
      portText = after.substr(1);
    }
  } else {
    std::size_t c = authority.find(':');
    std::string_view host = authority.substr(0, c);
    if (!validHostName(host)) return notOrigin;
    url.Host = host;
    if (c != std::string_view::npos) portText = authority.substr(c + 1);
  }
  if (!std::all_of(portText.begin(), portText.end(), isDigit)) return notOrigin;
  url.Port = portText;

  // An exact comparison made before any lower-casing of the host: "LOCALHOST" does not count as
  // loopback. The flag decides acceptance only for "http".
  url.Loopback = url.Host == "127.0.0.1" || url.Host == "::1" || url.Host == "localhost";
  if (url.Scheme == "https") return url;
  if (url.Scheme == "http" && allowLocalHTTP && url.Loopback) return url;
  return core::Error(std::string(ErrRelayNeedsHTTPS));
}

}  // namespace session
