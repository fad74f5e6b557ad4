// Test-only controls of the development relay (see controls.h).
#include "controls.h"

#include <boost/json/value.hpp>

#include "core/json.h"

namespace devrelay {

namespace {

namespace bj = boost::json;

core::Error bad(std::string_view member, std::string_view rule) {
  std::string m = "\"";
  m += member;
  m += "\" ";
  m += rule;
  return core::Error(std::move(m));
}

std::optional<std::int64_t> integer(const bj::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v.get_uint64());
  }
  return std::nullopt;
}

// A header line must not be able to split the answer's framing.
bool validHeaderText(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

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
      a.Status = static_cast<unsigned>(*s);
    } else if (name == "body") {
      if (!v.is_string()) return bad(name, "must be a string");
      a.Body.assign(v.get_string().data(), v.get_string().size());
    } else if (name == "headers") {
      if (!v.is_object()) return bad(name, "must be an object of strings");
      for (const auto& h : v.get_object()) {
        if (!h.value().is_string()) return bad(name, "must be an object of strings");
        std::string key(h.key().data(), h.key().size());
        std::string value(h.value().get_string().data(), h.value().get_string().size());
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
    } else if (name == "count") {
      std::optional<std::int64_t> c = integer(v);
      if (!c || *c < 1 || *c > CannedCountMax) return bad(name, "must be from 1 to 1000");
      a.Count = *c;
    } else if (name == "path") {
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
  return a;
}

std::optional<CannedAnswer> CannedAnswers::Take(std::string_view path) {
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (!it->Path.empty() && it->Path != path) continue;
    CannedAnswer a = *it;
    if (--it->Count == 0) queue_.erase(it);
    a.Count = 1;
    return a;
  }
  return std::nullopt;
}

}  // namespace devrelay
