// Test-only controls of the development relay: canned answers that replace the
// relay's next answers to "/api/" requests, so tests can drive every failure an
// agent must handle (odd statuses, malformed or oversized bodies, redirects,
// late or missing answers), and the requests that steer the websocket side
// (armed answers to AUTH, injected messages, closes, drops, filters, expiry).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace devrelay {

// Bounds of what a canned answer may ask for.
inline constexpr std::int64_t CannedStatusMin = 200;
inline constexpr std::int64_t CannedStatusMax = 599;
inline constexpr std::int64_t CannedDelayMaxMs = 60'000;
inline constexpr std::int64_t CannedCountMax = 1'000;

// How a canned answer's body fails to arrive whole: the status line and the
// headers (with the whole body's Content-Length) go out, then the first half
// of the body, then
enum class BodyFault {
  None,
  Stall,  // nothing more: the connection is held until the client leaves
  Break,  // the connection is closed at once (over TLS without close_notify)
};

struct CannedAnswer {
  unsigned Status = 200;
  std::string Body;  // sent byte for byte
  std::vector<std::pair<std::string, std::string>> Headers;
  std::int64_t DelayMs = 0;  // wait this long before answering
  bool Silent = false;       // never answer; hold the connection until the client leaves
  BodyFault Fault = BodyFault::None;
  std::int64_t Count = 1;    // how many answers this applies to
  std::string Path;          // only requests to this path; empty: any "/api/" path
};

// Decodes the JSON body of a "/test/next" request:
//   {"status":302,"body":"...","headers":{"Location":"/x"},"delayMs":0,
//    "silent":false,"bodyFault":"stall","count":1,"path":"/api/sessions"}
// Every member is optional; unknown members, wrong types and values out of
// bounds are refused with a message naming the member.
core::Result<CannedAnswer> ParseCannedAnswer(std::string_view json);

// The queue of canned answers, taken in the order they were given.
class CannedAnswers {
 public:
  void Push(CannedAnswer a) { queue_.push_back(std::move(a)); }
  void Clear() { queue_.clear(); }
  bool empty() const { return queue_.empty(); }

  // The first queued answer that applies to `path`, with one use of it spent.
  std::optional<CannedAnswer> Take(std::string_view path);

 private:
  std::deque<CannedAnswer> queue_;
};

// ---------------------------------------------------------------------------
// Websocket controls

// Close codes a control may ask for: those an endpoint may send.
bool SendableCloseCode(std::int64_t code);
// The longest close reason that fits a close frame.
inline constexpr std::size_t MaxCloseReasonBytes = 123;
// The largest message "/test/ws/send" makes up from a size.
inline constexpr std::int64_t MaxInjectedBytes = 1 << 20;
// Bounds of an armed expiry offset (a year either way) and of a set expiry
// (the last millisecond of the year 9999).
inline constexpr std::int64_t MaxCannedOffsetMs = 366LL * 24 * 3600 * 1000;
inline constexpr std::int64_t MaxExpiryMs = 253402300799999;

// How a websocket close by the relay ends the connection after its close frame.
enum class CloseTeardown {
  Clean,  // the closing handshake, then an orderly end of the transport
  // The TCP connection is reset right after the close frame is sent.
  Drop,
  // The peer's answering close frame is taken, then the TCP connection is
  // closed without a TLS close_notify (plain TCP: just closed).
  NoCloseNotify,
};

// What the relay does with an AUTH instead of (or besides) its usual answer.
enum class AuthAction {
  Silent,         // no answer; the connection stays open, unauthenticated
  Close,          // close with CloseCode and Reason
  Authenticated,  // the usual answer, with the expiry moved by ExpiresAtOffsetMs
  Raw,            // answer with Text; the connection stays unauthenticated
};

// "/test/ws/next": {"role","action","count",...}.
struct ArmedAuth {
  std::string Role;
  AuthAction Action = AuthAction::Silent;
  std::int64_t Count = 1;
  std::uint16_t CloseCode = 0;
  std::string Reason;
  CloseTeardown Teardown = CloseTeardown::Clean;
  std::int64_t ExpiresAtOffsetMs = 0;
  std::string Text;
};
core::Result<ArmedAuth> ParseArmedAuth(std::string_view json);

// One role's connection in one session.
struct LinkTarget {
  std::string Code;
  std::string Role;
};

// "/test/ws/send": exactly one of "text", "textBytes", "binaryBytes".
struct Injection {
  LinkTarget Target;
  bool Binary = false;
  std::string Payload;  // the message, byte for byte
};
core::Result<Injection> ParseInjection(std::string_view json);

// "/test/ws/close".
struct CloseRequest {
  LinkTarget Target;
  std::uint16_t CloseCode = 0;
  std::string Reason;
  CloseTeardown Teardown = CloseTeardown::Clean;
};
core::Result<CloseRequest> ParseCloseRequest(std::string_view json);

// "/test/ws/drop".
core::Result<LinkTarget> ParseDropRequest(std::string_view json);

// "/test/ws/filter".
struct FilterRequest {
  LinkTarget Target;
  bool FromRole = false;  // "from": messages the role sends; "to": messages sent to it
  std::string Type;
  bool Drop = false;
};
core::Result<FilterRequest> ParseFilterRequest(std::string_view json);

// "/test/ws/expiry".
struct ExpiryRequest {
  std::string Code;
  std::int64_t ExpiresAt = 0;
};
core::Result<ExpiryRequest> ParseExpiryRequest(std::string_view json);

// The armed AUTH answers, per role, taken in the order they were given.
class ArmedAuths {
 public:
  void Push(ArmedAuth a) { queue_.push_back(std::move(a)); }
  void Clear() { queue_.clear(); }

  // The first armed answer for `role`, with one use of it spent.
  std::optional<ArmedAuth> Take(std::string_view role);

 private:
  std::deque<ArmedAuth> queue_;
};

}  // namespace devrelay
