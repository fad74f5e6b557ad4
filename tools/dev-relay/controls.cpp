// Test-only controls of the development relay (see controls.h).
#include "controls.h"

#include <algorithm>
#include <initializer_list>

#include <boost/json/value.hpp>

#include "core/json.h"
#include "session/state.h"

namespace devrelay {

namespace {

namespace bj = boost::json;

// Puts the member name in quotes before the rule, so bad("code", "is required") reads "code" is
// required. The callers return the result as either a Result or a Status.
core::Error bad(std::string_view member, std::string_view rule) {
  std::string m = "\"";
  m += member;
  m += "\" ";
  m += rule;
  return core::Error(std::move(m));
}

// Accepts both integer kinds a JSON value can hold. An unsigned value above INT64_MAX and a number
// held as a double give nullopt, so callers report them like any wrong type.
std::optional<std::int64_t> integer(const bj::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v.get_uint64());
  }
  return std::nullopt;
}

// A header line must not be able to split the answer's framing.
bool validHeaderText(std::string_view s) {
  // The explicit length of 3 makes the NUL part of the set. Built from the bare literal, the view
  // would end before it and NUL would pass.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

// Members are checked one by one in document order and the first bad one ends the parse. Rules
// that tie two members together wait until the loop is done, since "bodyFault" may come before
// "body".
core::Result<CannedAnswer> ParseCannedAnswer(std::string_view json) {
  core::Result<bj::value> doc = core::json::parseStrict(json);
  if (!doc) return core::Error("body must be one JSON object");
  if (!doc->is_object()) return core::Error("body must be one JSON object");

  CannedAnswer a;
  for (const auto& kv : doc->get_object()) {
    const std::string_view name(kv.key().data(), kv.key().size());
    const bj::value& v = kv.value();
    if (name == "status") {
      std::optional<std::int64_t> s = integer(v);
      if (!s || *s < CannedStatusMin || *s > CannedStatusMax) {
        return bad(name, "must be an integer from 200 to 599");
      }
      // The range check above keeps this narrowing lossless.
      a.Status = static_cast<unsigned>(*s);
    } else if (name == "body") {
      if (!v.is_string()) return bad(name, "must be a string");
      // Assigned with its size, so a NUL inside the string does not cut the body short.
      a.Body.assign(v.get_string().data(), v.get_string().size());
    } else if (name == "headers") {
      if (!v.is_object()) return bad(name, "must be an object of strings");
      for (const auto& h : v.get_object()) {
        if (!h.value().is_string()) return bad(name, "must be an object of strings");
        std::string key(h.key().data(), h.key().size());
        std::string value(h.value().get_string().data(), h.value().get_string().size());
        // A colon would end the header name early, so it is refused in the key but allowed in the
        // value. An empty value passes, an empty key does not.
        if (key.empty() || !validHeaderText(key) || key.find(':') != std::string::npos ||
            !validHeaderText(value)) {
          return bad(name, "holds an invalid header");
        }
        a.Headers.emplace_back(std::move(key), std::move(value));
      }
    } else if (name == "delayMs") {
      std::optional<std::int64_t> d = integer(v);
      if (!d || *d < 0 || *d > CannedDelayMaxMs) return bad(name, "must be from 0 to 60000");
      a.DelayMs = *d;
    } else if (name == "silent") {
      if (!v.is_bool()) return bad(name, "must be true or false");
      a.Silent = v.get_bool();
    } else if (name == "bodyFault") {
      // A value that is not a string becomes an empty view, which matches neither name and so ends
      // in the same refusal as an unknown word.
      const std::string_view fault =
          v.is_string() ? std::string_view(v.get_string().data(), v.get_string().size()) : std::string_view();
      if (fault == "stall") {
        a.Fault = BodyFault::Stall;
      } else if (fault == "break") {
        a.Fault = BodyFault::Break;
      } else {
        return bad(name, "must be \"stall\" or \"break\"");
      }
    } else if (name == "count") {
      std::optional<std::int64_t> c = integer(v);
      if (!c || *c < 1 || *c > CannedCountMax) return bad(name, "must be from 1 to 1000");
      a.Count = *c;
    } else if (name == "path") {
      // An empty path is refused here, so an answer for any path is asked for by leaving the
      // member out.
      if (!v.is_string() || !v.get_string().starts_with("/api/")) {
        return bad(name, "must be a path starting with /api/");
      }
      a.Path.assign(v.get_string().data(), v.get_string().size());
    } else {
      return bad(name, "is not a known member");
    }
  }
  // These statuses carry no body by the rules of HTTP.
  if ((a.Status == 204 || a.Status == 304) && !a.Body.empty()) {
    return bad("body", "must be empty for status 204 and 304");
  }
  if (a.Fault != BodyFault::None) {
    // A silent answer sends nothing, so there would be no body to cut short.
    if (a.Silent) return bad("bodyFault", "cannot go with \"silent\"");
    // Half of the body is sent before the fault. Two bytes split into one sent and one withheld,
    // while half of a single byte rounds down to none. This also refuses a fault with status 204
    // or 304, whose body is empty by now.
    if (a.Body.size() < 2) return bad("bodyFault", "needs a body of at least 2 bytes");
  }
  return a;
}

// Scans from the front and skips entries bound to another path without moving them. With a queue
// of one entry for /api/a and then one for any path, a request for /api/b takes the second and
// leaves the first waiting.
std::optional<CannedAnswer> CannedAnswers::Take(std::string_view path) {
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (!it->Path.empty() && it->Path != path) continue;
    // Copied first, because the erase below destroys the queued entry.
    CannedAnswer a = *it;
    // Relies on Count being at least 1 when pushed, which the parser ensures. An entry with Count
    // 3 serves three calls and goes with the third. The erase invalidates the iterator, so the
    // loop must not go on after it.
    if (--it->Count == 0) queue_.erase(it);
    // The caller holds one use, whatever is left in the queue.
    a.Count = 1;
    return a;
  }
  return std::nullopt;
}

namespace {

// The members of a control's JSON body, each looked up once by name.
class Body {
 public:
  // Refuses unknown names up front, so the readers below need only check the members they ask for.
  // Types, ranges and missing members are left to them.
  static core::Result<Body> Parse(std::string_view json,
                                  std::initializer_list<std::string_view> known) {
    core::Result<bj::value> doc = core::json::parseStrict(json);
    if (!doc || !doc->is_object()) return core::Error("body must be one JSON object");
    Body b;
    // The object is moved in, so the pointers handed out by find point into this Body and last no
    // longer than it does.
    b.object_ = std::move(doc->get_object());
    for (const auto& kv : b.object_) {
      const std::string_view name(kv.key().data(), kv.key().size());
      if (std::find(known.begin(), known.end(), name) == known.end()) {
        return bad(name, "is not a known member");
      }
    }
    return b;
  }

  // Null means the member is absent. A member given as JSON null is present and then fails the
  // type check of whichever reader asks for it.
  const bj::value* find(std::string_view name) const {
    return object_.if_contains(bj::string_view(name.data(), name.size()));
  }
  bool has(std::string_view name) const { return find(name) != nullptr; }

  // When an optional member is absent, out is left as it was, so callers set their default before
  // the call. An empty string counts as given, even for a required member.
  core::Status text(std::string_view name, std::string& out, bool required) const {
    const bj::value* v = find(name);
    if (v == nullptr) return required ? bad(name, "is required") : core::Status();
    if (!v->is_string()) return bad(name, "must be a string");
    out.assign(v->get_string().data(), v->get_string().size());
    return {};
  }

  // Both bounds are inclusive. On absence or failure out keeps its value, as in text.
  core::Status number(std::string_view name, std::int64_t& out, std::int64_t min, std::int64_t max,
                      bool required) const {
    const bj::value* v = find(name);
    if (v == nullptr) return required ? bad(name, "is required") : core::Status();
    std::optional<std::int64_t> n = integer(*v);
    if (!n || *n < min || *n > max) {
      return bad(name, "must be an integer from " + std::to_string(min) + " to " +
                           std::to_string(max));
    }
    out = *n;
    return {};
  }

  core::Status flag(std::string_view name, bool& out, bool required) const {
    const bj::value* v = find(name);
    if (v == nullptr) return required ? bad(name, "is required") : core::Status();
    if (!v->is_bool()) return bad(name, "must be true or false");
    out = v->get_bool();
    return {};
  }

  // The text is stored before it is compared, so out holds the refused value when this fails. The
  // parsers then return the error and discard the request.
  core::Status role(std::string& out) const {
    if (core::Status st = text("role", out, true); !st) return st;
    if (out != session::RoleHost && out != session::RoleClient) {
      return bad("role", "must be \"HOST\" or \"CLIENT\"");
    }
    return {};
  }

  // The code is read before the role, so when both are wrong the error names the code.
  core::Status target(LinkTarget& out) const {
    if (core::Status st = text("code", out.Code, true); !st) return st;
    if (!session::ValidSessionCode(out.Code)) return bad("code", "must be a session code");
    return role(out.Role);
  }

  // Shared by the armed close and the immediate close, so both obey the same rules. Only the close
  // code is required.
  core::Status closeCode(std::uint16_t& code, std::string& reason, CloseTeardown& teardown) const {
    std::int64_t n = 0;
    // A coarse range first, then the exact set: 1005 passes this line and is refused by the next.
    if (core::Status st = number("closeCode", n, 1000, 4999, true); !st) return st;
    if (!SendableCloseCode(n)) return bad("closeCode", "is not a close code that may be sent");
    // At most 4999 here, which fits 16 bits.
    code = static_cast<std::uint16_t>(n);
    if (core::Status st = text("reason", reason, false); !st) return st;
    // The limit counts bytes, not characters: 42 characters of three bytes each make 126 and are
    // refused. A control frame carries at most 125 bytes, two of them the code.
    if (reason.size() > MaxCloseReasonBytes) return bad("reason", "must be at most 123 bytes");
    // Stays in place when "teardown" is absent, so leaving it out means a clean close.
    std::string how = "clean";
    if (core::Status st = text("teardown", how, false); !st) return st;
    if (how == "clean") {
      teardown = CloseTeardown::Clean;
    } else if (how == "drop") {
      teardown = CloseTeardown::Drop;
    } else if (how == "noCloseNotify") {
      teardown = CloseTeardown::NoCloseNotify;
    } else {
      return bad("teardown", "must be \"clean\", \"drop\" or \"noCloseNotify\"");
    }
    return {};
  }

 private:
  bj::object object_;
};

}  // namespace

// Also refuses 1016 to 2999. It takes the wide integer so that the test comes before any
// narrowing: 66536 cut to 16 bits would turn into 1000.
bool SendableCloseCode(std::int64_t code) {
  // 1004 is reserved; 1005, 1006 and 1015 only report what happened and are
  // never put on the wire.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

// The known names are the union of what all actions take. The chosen branch reads its own members,
// and the checks after it refuse those of the other actions.
core::Result<ArmedAuth> ParseArmedAuth(std::string_view json) {
  core::Result<Body> b = Body::Parse(
      json, {"role", "action", "count", "closeCode", "reason", "teardown", "expiresAtOffsetMs", "text"});
  if (!b) return b.error();
  ArmedAuth a;
  if (core::Status st = b->role(a.Role); !st) return st.error();
  std::string action;
  if (core::Status st = b->text("action", action, true); !st) return st.error();
  // Without "count" the entry keeps its default of 1 and serves a single AUTH.
  if (core::Status st = b->number("count", a.Count, 1, CannedCountMax, false); !st) {
    return st.error();
  }
  // Each action takes only its own members.
  const bool closing = action == "close";
  const bool offset = action == "authenticated";
  const bool raw = action == "raw";
  if (action == "silent") {
    a.Action = AuthAction::Silent;
  } else if (closing) {
    a.Action = AuthAction::Close;
    if (core::Status st = b->closeCode(a.CloseCode, a.Reason, a.Teardown); !st) return st.error();
  } else if (offset) {
    a.Action = AuthAction::Authenticated;
    // May be negative, which moves the expiry earlier. Without the member the offset stays 0.
    if (core::Status st = b->number("expiresAtOffsetMs", a.ExpiresAtOffsetMs,
                                    -MaxCannedOffsetMs, MaxCannedOffsetMs, false);
        !st) {
      return st.error();
    }
  } else if (raw) {
    a.Action = AuthAction::Raw;
    if (core::Status st = b->text("text", a.Text, true); !st) return st.error();
  } else {
    return bad("action", "must be \"silent\", \"close\", \"authenticated\" or \"raw\"");
  }
  // Tests presence only, so even a value of the wrong type gets this message. It names "closeCode"
  // whichever of the three was given: action "raw" with a "reason" ends here.
  if (!closing && (b->has("closeCode") || b->has("reason") || b->has("teardown"))) {
    return bad("closeCode", "belongs to the \"close\" action");
  }
  if (!offset && b->has("expiresAtOffsetMs")) {
    return bad("expiresAtOffsetMs", "belongs to the \"authenticated\" action");
  }
  if (!raw && b->has("text")) return bad("text", "belongs to the \"raw\" action");
  return a;
}

core::Result<Injection> ParseInjection(std::string_view json) {
  core::Result<Body> b = Body::Parse(json, {"code", "role", "text", "textBytes", "binaryBytes"});
  if (!b) return b.error();
  Injection in;
  if (core::Status st = b->target(in.Target); !st) return st.error();
  // Counts members by presence, not by value, so "text" with an empty string is one and makes an
  // empty message.
  const int given = int(b->has("text")) + int(b->has("textBytes")) + int(b->has("binaryBytes"));
  if (given != 1) return core::Error("exactly one of \"text\", \"textBytes\", \"binaryBytes\"");
  if (b->has("text")) {
    if (core::Status st = b->text("text", in.Payload, true); !st) return st.error();
    return in;
  }
  // Exactly one member was given and it is not "text", so without "binaryBytes" it must be
  // "textBytes".
  in.Binary = b->has("binaryBytes");
  std::int64_t n = 0;
  // Zero is allowed and gives an empty payload. The upper bound also limits the allocation below
  // to 1048576 bytes.
  if (core::Status st =
          b->number(in.Binary ? "binaryBytes" : "textBytes", n, 0, MaxInjectedBytes, true);
      !st) {
    return st.error();
  }
  // Printable filler: a text message of this size that is valid UTF-8.
  in.Payload.assign(static_cast<std::size_t>(n), 'x');
  return in;
}

core::Result<CloseRequest> ParseCloseRequest(std::string_view json) {
  core::Result<Body> b = Body::Parse(json, {"code", "role", "closeCode", "reason", "teardown"});
  if (!b) return b.error();
  CloseRequest c;
  if (core::Status st = b->target(c.Target); !st) return st.error();
  if (core::Status st = b->closeCode(c.CloseCode, c.Reason, c.Teardown); !st) return st.error();
  return c;
}

core::Result<LinkTarget> ParseDropRequest(std::string_view json) {
  core::Result<Body> b = Body::Parse(json, {"code", "role"});
  if (!b) return b.error();
  LinkTarget t;
  if (core::Status st = b->target(t); !st) return st.error();
  return t;
}

core::Result<FilterRequest> ParseFilterRequest(std::string_view json) {
  core::Result<Body> b = Body::Parse(json, {"code", "role", "direction", "type", "drop"});
  if (!b) return b.error();
  FilterRequest f;
  if (core::Status st = b->target(f.Target); !st) return st.error();
  std::string direction;
  if (core::Status st = b->text("direction", direction, true); !st) return st.error();
  if (direction != "from" && direction != "to") {
    return bad("direction", "must be \"from\" or \"to\"");
  }
  // Only the two words get this far, so false means "to".
  f.FromRole = direction == "from";
  if (core::Status st = b->text("type", f.Type, true); !st) return st.error();
  // The text reader accepts an empty string, so this needs its own check.
  if (f.Type.empty()) return bad("type", "must not be empty");
  // Required, so a request must say true or false and leaving it out never counts as false.
  if (core::Status st = b->flag("drop", f.Drop, true); !st) return st.error();
  return f;
}

core::Result<ExpiryRequest> ParseExpiryRequest(std::string_view json) {
  core::Result<Body> b = Body::Parse(json, {"code", "expiresAt"});
  if (!b) return b.error();
  ExpiryRequest e;
  // Reads the code alone instead of using target, because an expiry belongs to the session and a
  // "role" member is refused as unknown.
  if (core::Status st = b->text("code", e.Code, true); !st) return st.error();
  if (!session::ValidSessionCode(e.Code)) return bad("code", "must be a session code");
  if (core::Status st = b->number("expiresAt", e.ExpiresAt, 0, MaxExpiryMs, true); !st) {
    return st.error();
  }
  return e;
}

// Works like CannedAnswers::Take, but each entry is bound to one role and the match is exact.
// Entries for HOST never hold up those queued behind them for CLIENT.
std::optional<ArmedAuth> ArmedAuths::Take(std::string_view role) {
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->Role != role) continue;
    // Copied before the count drops, as the entry may be erased on the next line.
    ArmedAuth a = *it;
    if (--it->Count == 0) queue_.erase(it);
    a.Count = 1;
    return a;
  }
  return std::nullopt;
}

}  // namespace devrelay
