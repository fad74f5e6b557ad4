// The development relay's session store (see sessions.h).
#include "sessions.h"

#include <array>

#include <openssl/crypto.h>

#include "core/random.h"

namespace devrelay {

namespace {

// Issues session codes and secret tokens, and judges against a caller-supplied clock whether a
// session still counts. Create stores an entry under an unused code with the host's token, Join
// fills in the client's token once, and Authorize later compares a presented token with the stored
// one. An expired entry stays in the map until Prune erases it, so lookups that need a live
// session test the expiry themselves, while Owns and ExpiresAt ignore the clock. The rate limiter
// shares no state with the store and keeps recent request times per key.
static_assert(CodeAlphabet.size() == 32 && 256 % CodeAlphabet.size() == 0,
              "a random byte must map onto the alphabet without bias");

// Attempts at drawing a code that is not in use. With 32^6 codes a clash is
// rare; running out of attempts means the store is absurdly full.
constexpr int MaxCodeAttempts = 32;

}  // namespace

bool SameSecret(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must match first.
  // Refusing empty input keeps an empty token from matching the empty ClientToken of a session
  // nobody has joined.
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

core::Result<std::string> NewSessionCode() {
  std::array<std::uint8_t, CodeLength> bytes{};
  if (core::Status st = core::RandomBytes(bytes); !st) return st.error();
  std::string code(CodePrefix);
  // Eight byte values lead to each letter: 5, 37, 69 and so on all give index 5, 'F'.
  for (std::uint8_t b : bytes) code.push_back(CodeAlphabet[b % CodeAlphabet.size()]);
  return code;
}

core::Result<HostGrant> NewHostGrant(const std::function<bool(const std::string&)>& taken) {
  HostGrant grant;
  for (int attempt = 0;; ++attempt) {
    // Tested before drawing, so at most 32 codes are tried and the next pass gives up.
    if (attempt == MaxCodeAttempts) return core::Error("no free code");
    core::Result<std::string> c = NewSessionCode();
    if (!c) return c.error();
    if (!taken(*c)) {
      grant.Code = std::move(*c);
      break;
    }
  }
  core::Result<std::string> token = core::RandomHex(TokenBytes);
  if (!token) return token.error();
  grant.Token = std::move(*token);
  return grant;
}

core::Result<session::Credentials> SessionStore::Create(std::int64_t nowMs) {
  // A code still stored (even expired but not yet pruned) is not reused.
  core::Result<HostGrant> grant = NewHostGrant([&](const std::string& code) { return sessions_.contains(code); });
  if (!grant) return grant.error();
  // ClientToken stays empty here, which is what marks the session as not yet joined.
  Entry e;
  e.ExpiresAt = nowMs + lifetimeMs_;
  e.HostToken = grant->Token;
  sessions_.emplace(grant->Code, e);
  return session::Credentials{grant->Code, std::string(session::RoleHost), grant->Token, e.ExpiresAt};
}

const SessionStore::Entry* SessionStore::live(std::string_view code, std::int64_t nowMs) const {
  auto it = sessions_.find(code);
  // The expiry instant itself counts as expired: with ExpiresAt 5000 a session is live at 4999 and
  // gone at 5000.
  if (it == sessions_.end() || nowMs >= it->second.ExpiresAt) return nullptr;
  return &it->second;
}

core::Result<JoinAnswer> SessionStore::Join(std::string_view code, std::int64_t nowMs) {
  JoinAnswer answer;
  const Entry* found = live(code, nowMs);
  // The default outcome is NotFound, so an unknown or expired code is a successful result; an
  // error is returned only when the random source fails.
  if (found == nullptr) return answer;
  if (!found->ClientToken.empty()) {
    answer.Outcome = JoinOutcome::AlreadyJoined;
    return answer;
  }
  core::Result<std::string> token = core::RandomHex(TokenBytes);
  if (!token) return token.error();
  // live() gives a const entry, so it is looked up again for writing. The token is drawn before
  // this point, so a random failure leaves the session open to a later join.
  Entry& e = sessions_.find(code)->second;
  e.ClientToken = *token;
  answer.Outcome = JoinOutcome::Granted;
  answer.Credentials = {std::string(code), std::string(session::RoleClient), std::move(*token),
                        e.ExpiresAt};
  return answer;
}

bool SessionStore::Authorize(std::string_view code, std::string_view role, std::string_view token,
                             std::int64_t nowMs) const {
  const Entry* e = live(code, nowMs);
  if (e == nullptr) return false;
  if (role == session::RoleHost) return SameSecret(token, e->HostToken);
  if (role == session::RoleClient) return SameSecret(token, e->ClientToken);
  return false;
}

bool SessionStore::Owns(std::string_view code, std::string_view token) const {
  auto it = sessions_.find(code);
  return it != sessions_.end() &&
         (SameSecret(token, it->second.HostToken) || SameSecret(token, it->second.ClientToken));
}

bool SessionStore::Expire(std::string_view code, std::int64_t nowMs) {
  auto it = sessions_.find(code);
  if (it == sessions_.end() || nowMs >= it->second.ExpiresAt) return false;
  // Takes effect at once because live() treats nowMs equal to ExpiresAt as expired; the entry and
  // its tokens remain for Owns until Prune.
  it->second.ExpiresAt = nowMs;
  return true;
}

bool SessionStore::SetExpiry(std::string_view code, std::int64_t expiresAt, std::int64_t nowMs) {
  auto it = sessions_.find(code);
  if (it == sessions_.end() || nowMs >= it->second.ExpiresAt) return false;
  it->second.ExpiresAt = expiresAt;
  return true;
}

std::optional<std::int64_t> SessionStore::ExpiresAt(std::string_view code) const {
  auto it = sessions_.find(code);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.ExpiresAt;
}

std::vector<std::string> SessionStore::Prune(std::int64_t nowMs) {
  std::vector<std::string> removed;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (nowMs >= it->second.ExpiresAt) {
      // The code is copied out before erase destroys the key it comes from.
      removed.push_back(it->first);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

std::vector<SessionInfo> SessionStore::List(std::int64_t nowMs) const {
  std::vector<SessionInfo> out;
  for (const auto& [code, e] : sessions_) {
    if (nowMs >= e.ExpiresAt) continue;
    out.push_back({code, e.ExpiresAt, !e.ClientToken.empty()});
  }
  return out;
}

std::optional<std::int64_t> SessionStore::NextExpiry() const {
  std::optional<std::int64_t> next;
  for (const auto& [code, e] : sessions_) {
    // Expired entries not yet pruned count too, so the result can lie in the past.
    if (!next || e.ExpiresAt < *next) next = e.ExpiresAt;
  }
  return next;
}

bool RateLimiter::Allow(const std::string& key, std::int64_t nowMs) {
  if (limit_ == 0) return true;
  // Times are appended in call order, so the oldest is in front as long as the clock does not run
  // backwards. With a limit of 2 and requests at 0 and 10000, one at 59999 is refused; at 60000
  // the first has left the window and the request is allowed.
  std::deque<std::int64_t>& times = recent_[key];
  while (!times.empty() && nowMs - times.front() >= WindowMs) times.pop_front();
  if (times.size() >= limit_) return false;
  times.push_back(nowMs);
  return true;
}

void RateLimiter::Prune(std::int64_t nowMs) {
  for (auto it = recent_.begin(); it != recent_.end();) {
    // The last time is the newest, so once it is outside the window the whole queue is, and
    // dropping the key loses nothing Allow would still count.
    if (it->second.empty() || nowMs - it->second.back() >= WindowMs) {
      it = recent_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace devrelay
