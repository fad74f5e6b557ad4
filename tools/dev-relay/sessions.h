// The development relay's session store and its per-address rate limiter.
//
// Pure logic over an injected clock (milliseconds since 1970 UTC), so tests
// can drive expiry without waiting. The store keeps both roles' tokens: the
// HTTP side grants them, the websocket side checks them with Authorize. It is
// used from the relay's single io_context thread and has no lock of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "session/state.h"

namespace devrelay {

// The characters of a session code after "VANT-": A-H, J-N, P-Z and 2-9.
inline constexpr std::string_view CodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::string_view CodePrefix = "VANT-";
inline constexpr std::size_t CodeLength = 6;
// Bytes of randomness behind a token (64 hexadecimal characters).
inline constexpr std::size_t TokenBytes = 32;

// A new session code drawn from the secure random source. Every character is
// equally likely: the alphabet's 32 letters divide the 256 values of a byte.
core::Result<std::string> NewSessionCode();

// A new code that `taken` does not refuse, with a new token for the HOST.
struct HostGrant {
  std::string Code;
  std::string Token;
};
core::Result<HostGrant> NewHostGrant(const std::function<bool(const std::string&)>& taken);

// True when the two secrets are equal and not empty; takes the same time
// wherever they differ.
bool SameSecret(std::string_view a, std::string_view b);

// What the test listing shows of a session: never its tokens.
struct SessionInfo {
  std::string Code;
  std::int64_t ExpiresAt = 0;
  bool Joined = false;

  static constexpr auto jsonFields() {
    using namespace core::json;
    return std::tuple{
        field("code", &SessionInfo::Code),
        field("expiresAt", &SessionInfo::ExpiresAt),
        field("joined", &SessionInfo::Joined),
    };
  }
};

enum class JoinOutcome {
  Granted,        // the CLIENT's credentials are in the answer
  NotFound,       // unknown or expired code
  AlreadyJoined,  // a CLIENT took this code before
};

struct JoinAnswer {
  JoinOutcome Outcome = JoinOutcome::NotFound;
  session::Credentials Credentials;  // set when Granted
};

class SessionStore {
 public:
  // `lifetimeMs`: how long a session lives from its creation.
  explicit SessionStore(std::int64_t lifetimeMs) : lifetimeMs_(lifetimeMs) {}

  // A new session with the HOST's credentials. Fails only when the secure
  // random source fails.
  core::Result<session::Credentials> Create(std::int64_t nowMs);

  // The CLIENT's credentials for `code`, granted once per session.
  core::Result<JoinAnswer> Join(std::string_view code, std::int64_t nowMs);

  // True when `token` is the one granted to `role` for the live session `code`.
  // The comparison takes the same time wherever the tokens differ.
  bool Authorize(std::string_view code, std::string_view role, std::string_view token,
                 std::int64_t nowMs) const;

  // True when `token` is one of the two granted for `code`, whether the
  // session still lives or has ended (until it is pruned).
  bool Owns(std::string_view code, std::string_view token) const;

  // Makes `code` expired as of `nowMs`; false when there is no live session by that code.
  bool Expire(std::string_view code, std::int64_t nowMs);

  // Moves the expiry of the live session `code` to `expiresAt` (which may lie
  // in the past: the session is then expired); false when there is no live
  // session by that code.
  bool SetExpiry(std::string_view code, std::int64_t expiresAt, std::int64_t nowMs);

  // The expiry of the stored session `code`, live or expired but not yet
  // pruned; absent for an unknown code.
  std::optional<std::int64_t> ExpiresAt(std::string_view code) const;

  // Removes every session expired at `nowMs` and gives their codes.
  std::vector<std::string> Prune(std::int64_t nowMs);

  // The live sessions in code order.
  std::vector<SessionInfo> List(std::int64_t nowMs) const;

  // The earliest expiry of any stored session.
  std::optional<std::int64_t> NextExpiry() const;

  std::size_t size() const { return sessions_.size(); }

 private:
  struct Entry {
    std::int64_t ExpiresAt = 0;
    std::string HostToken;
    std::string ClientToken;  // empty until joined
  };

  const Entry* live(std::string_view code, std::int64_t nowMs) const;

  std::int64_t lifetimeMs_;
  std::map<std::string, Entry, std::less<>> sessions_;
};

// At most `perMinute` requests per key within any 60-second window; 0 means
// no limit.
class RateLimiter {
 public:
  static constexpr std::int64_t WindowMs = 60'000;

  explicit RateLimiter(std::uint32_t perMinute) : limit_(perMinute) {}

  // Counts a request from `key` at `nowMs`; false when it is over the limit
  // (a refused request is not counted).
  bool Allow(const std::string& key, std::int64_t nowMs);

  // Forgets keys without requests in the last window.
  void Prune(std::int64_t nowMs);

  std::size_t keys() const { return recent_.size(); }

 private:
  std::uint32_t limit_;
  std::unordered_map<std::string, std::deque<std::int64_t>> recent_;
};

}  // namespace devrelay
