/*
 * Turns the JSON configuration into a Gateway, starting from defaultGateway and overwriting just
 * the members that are present. parseConfig walks the document from the root "$" and hands each
 * nested object to a helper, which first checks the allowed member names and then decodes the
 * values through range-checked readers. The path grows on the way down, so an error can name a
 * place such as "$.ecus[0].address". The first error stops the walk and is returned in place of
 * the Gateway, so a partly filled one does not reach the caller.
 */
#include "config.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <set>

#include <boost/json/value.hpp>

#include "core/json.h"

namespace enetsim {

namespace {

namespace bj = boost::json;
using core::Error;
using core::Result;

// Builds every error that concerns a place in the document; `path` is the full path from the root,
// not just the member's name.
Error at(const std::string& path, std::string_view what) { return Error("config: " + path + ": " + std::string(what)); }

// Decimal or 0x-prefixed hexadecimal text, or a JSON integer, up to `max`.
Result<std::uint64_t> number(const bj::value& v, const std::string& path, std::uint64_t max) {
  // The range check comes last and covers all three input forms, so callers can cast the result to
  // the narrower type that `max` stands for without losing bits.
  std::uint64_t n = 0;
  // A negative integer fails this test and the two after it, and ends in the "must be a number"
  // error. So does a value with a fraction or exponent, which is stored as a double.
  if (v.is_int64() && v.as_int64() >= 0) {
    n = static_cast<std::uint64_t>(v.as_int64());
  } else if (v.is_uint64()) {
    n = v.as_uint64();
  } else if (v.is_string()) {
    std::string_view s = v.as_string();
    int base = 10;
    // The prefix counts only with something after it: a bare "0x" stays decimal and is refused at
    // the 'x'.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
      base = 16;
      s.remove_prefix(2);
    }
    // Sixteen digits is the most that cannot overflow n: sixteen hexadecimal digits fill exactly
    // 64 bits, and sixteen decimal ones stay below that.
    if (s.empty() || s.size() > 16) return at(path, "not a number");
    for (char c : s) {
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return at(path, "not a number");
      // For "0x1F", n goes from 0 to 1 and then to 1 * 16 + 15 = 31.
      n = n * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
  } else {
    return at(path, "must be a number or a number in a string");
  }
  if (n > max) return at(path, "must be at most " + std::to_string(max));
  return n;
}

// Accepts the integer forms too, since JSON text such as 800 is stored as an integer and not as a
// double. Both limits are inclusive.
Result<double> real(const bj::value& v, const std::string& path, double min, double max) {
  double d;
  if (v.is_double()) d = v.as_double();
  else if (v.is_int64()) d = static_cast<double>(v.as_int64());
  else if (v.is_uint64()) d = static_cast<double>(v.as_uint64());
  else return at(path, "must be a number");
  // The finiteness test is needed for NaN, which compares false with both limits and would
  // otherwise pass.
  if (!std::isfinite(d) || d < min || d > max) {
    return at(path, "must be from " + std::to_string(min) + " to " + std::to_string(max));
  }
  return d;
}

Result<bool> boolean(const bj::value& v, const std::string& path) {
  if (!v.is_bool()) return at(path, "must be true or false");
  return v.as_bool();
}

// The limit counts decoded bytes, not digits, so a value may have twice as many characters as
// `maxBytes`.
Result<wire::Bytes> hexData(const bj::value& v, const std::string& path, std::size_t maxBytes) {
  if (!v.is_string()) return at(path, "must be a string of hexadecimal digits");
  auto bytes = wire::parseHex(v.as_string());
  if (!bytes) return at(path, "must be hexadecimal digits, two per byte");
  if (bytes->size() > maxBytes) return at(path, "longer than " + std::to_string(maxBytes) + " bytes");
  return std::move(*bytes);
}

// Checks that `v` is an object without members outside `members`; required members are left to the
// caller. The returned pointer refers into `v`, so the document must outlive it.
Result<const bj::object*> object(const bj::value& v, const std::string& path, std::set<std::string_view> members) {
  if (!v.is_object()) return at(path, "must be an object");
  for (const auto& m : v.as_object()) {
    if (!members.contains(m.key())) return at(path, "unknown member \"" + std::string(m.key()) + "\"");
  }
  return &v.as_object();
}

// Runs `step` for the member `name` of `o` when it is present.
template <class Step>
core::Status with(const bj::object& o, std::string_view name, const std::string& path, Step step) {
  // An absent member counts as success and leaves the target untouched, which is how defaults
  // survive. The step receives the extended path, for example "$.aliveCheck".
  auto it = o.find(name);
  if (it == o.end()) return {};
  return step(it->value(), path + "." + std::string(name));
}

// Leaves the enclosing function or lambda with the error when `expr` fails. Inside a lambda that
// means only the lambda, whose Status then has to be passed on by the outer TRY or return. The
// do/while makes it a single statement.
#define TRY(expr)                         \
  do {                                    \
    if (auto s_ = (expr); !s_) return s_.error(); \
  } while (0)

// Moves the value into `out` on success and leaves `out` unchanged on an error.
template <class T>
core::Status assign(Result<T> r, T& out) {
  if (!r) return r.error();
  out = std::move(*r);
  return {};
}

// "kind" is required even for an otherwise empty object, while "after" may be missing and then
// keeps the value already in `out`.
core::Status connectionFault(const bj::value& v, const std::string& path, ConnectionFault& out) {
  auto o = object(v, path, {"kind", "after"});
  if (!o) return o.error();
  auto kind = (*o)->find("kind");
  if (kind == (*o)->end()) return at(path, "needs \"kind\"");
  if (!kind->value().is_string()) return at(path + ".kind", "must be a string");
  auto k = parseConnectionFault(std::string_view(kind->value().as_string()));
  if (!k) return at(path + ".kind", "must be none, hangup, close, garbage, stall or silent");
  out.kind = *k;
  return with(**o, "after", path, [&](const bj::value& a, const std::string& p) -> core::Status {
    auto n = number(a, p, 1000000);
    if (!n) return n.error();
    out.after = static_cast<int>(*n);
    return {};
  });
}

// The upper limits keep each cast below lossless. `negative` and `wrongSource` are optionals, so
// giving 0 switches the fault on with the value 0, whereas leaving the member out keeps it off.
core::Status ecuFaults(const bj::value& v, const std::string& path, EcuFaults& out) {
  auto o = object(v, path, {"silent", "pending", "intervalMs", "negative", "wrongSource"});
  if (!o) return o.error();
  const bj::object& f = **o;
  TRY(with(f, "silent", path, [&](const bj::value& x, const std::string& p) { return assign(boolean(x, p), out.silent); }));
  TRY(with(f, "pending", path, [&](const bj::value& x, const std::string& p) -> core::Status {
    auto n = number(x, p, 1000);
    if (!n) return n.error();
    out.pending = static_cast<int>(*n);
    return {};
  }));
  TRY(with(f, "intervalMs", path, [&](const bj::value& x, const std::string& p) -> core::Status {
    auto n = number(x, p, 60000);
    if (!n) return n.error();
    out.intervalMs = static_cast<int>(*n);
    return {};
  }));
  TRY(with(f, "negative", path, [&](const bj::value& x, const std::string& p) -> core::Status {
    auto n = number(x, p, 0xFF);
    if (!n) return n.error();
    out.negative = static_cast<std::uint8_t>(*n);
    return {};
  }));
  return with(f, "wrongSource", path, [&](const bj::value& x, const std::string& p) -> core::Status {
    auto n = number(x, p, 0xFFFF);
    if (!n) return n.error();
    out.wrongSource = static_cast<std::uint16_t>(*n);
    return {};
  });
}

core::Status obd(const bj::value& v, const std::string& path, std::map<std::uint8_t, wire::Bytes>& out) {
  auto o = object(v, path, {"rpm", "voltage", "pids"});
  if (!o) return o.error();
  const bj::object& f = **o;
  // "rpm" and "voltage" are shortcuts for PIDs 0x0C and 0x42. Their upper limits are the largest
  // values two bytes can carry: 16383.75 * 4 and 65.535 * 1000 are both 65535.
  TRY(with(f, "rpm", path, [&](const bj::value& x, const std::string& p) -> core::Status {
    auto r = real(x, p, 0, 16383.75);
    if (!r) return r.error();
    out[0x0C] = obdEngineSpeed(*r);
    return {};
  }));
  TRY(with(f, "voltage", path, [&](const bj::value& x, const std::string& p) -> core::Status {
    auto r = real(x, p, 0, 65.535);
    if (!r) return r.error();
    out[0x42] = obdVoltage(*r);
    return {};
  }));
  // Decoded last, so raw data given here for 0x0C or 0x42 replaces what the shortcuts stored.
  return with(f, "pids", path, [&](const bj::value& x, const std::string& p) -> core::Status {
    if (!x.is_object()) return at(p, "must be an object of PID: hexadecimal data");
    for (const auto& m : x.as_object()) {
      const std::string mp = p + "." + std::string(m.key());
      // The key goes through number() as a string, so "0x0C" and "12" name the same PID.
      auto pid = number(bj::value(m.key()), mp, 0xFF);
      if (!pid) return at(mp, "the PID must be a number up to 0xFF");
      auto data = hexData(m.value(), mp, 64);
      if (!data) return data.error();
      out[static_cast<std::uint8_t>(*pid)] = std::move(*data);
    }
    return {};
  });
}

core::Status ecu(const bj::value& v, const std::string& path, Ecu& out) {
  auto o = object(v, path, {"address", "dids", "obd", "faults"});
  if (!o) return o.error();
  const bj::object& f = **o;
  // The address is required, and 0 is refused although it fits the range.
  auto address = f.find("address");
  if (address == f.end()) return at(path, "needs \"address\"");
  auto a = number(address->value(), path + ".address", 0xFFFF);
  if (!a) return a.error();
  if (*a == 0) return at(path + ".address", "must not be 0");
  out.address = static_cast<std::uint16_t>(*a);
  TRY(with(f, "dids", path, [&](const bj::value& x, const std::string& p) -> core::Status {
    if (!x.is_object()) return at(p, "must be an object of DID: hexadecimal data");
    for (const auto& m : x.as_object()) {
      const std::string mp = p + "." + std::string(m.key());
      std::string key(m.key());
      // A key of four characters is read as hexadecimal without a prefix. Other lengths follow
      // number(): "61840" is decimal and also means 0xF190.
      if (key.size() == 4) key = "0x" + key;  // "F190" means 0xF190
      auto did = number(bj::value(key), mp, 0xFFFF);
      if (!did) return at(mp, "the DID must be four hexadecimal digits or a number up to 0xFFFF");
      auto data = hexData(m.value(), mp, 4000);
      if (!data) return data.error();
      // The JSON parser rejects a repeated name, but "F190" and "61840" are different names for
      // one DID. emplace does not overwrite, so the second spelling is detected here.
      if (!out.dids.emplace(static_cast<std::uint16_t>(*did), std::move(*data)).second) {
        return at(mp, "the DID is given twice");
      }
    }
    return {};
  }));
  // emplace() creates the map before its members are read, so an empty "obd" object still gives
  // the ECU service 0x01, with no PIDs of its own.
  TRY(with(f, "obd", path, [&](const bj::value& x, const std::string& p) { return obd(x, p, out.obd.emplace()); }));
  return with(f, "faults", path, [&](const bj::value& x, const std::string& p) { return ecuFaults(x, p, out.faults); });
}

}  // namespace

Result<Gateway> parseConfig(std::string_view text, const Vehicle& vehicle) {
  // Checked before parsing, so an oversized text costs no parsing work. loadConfig relies on this
  // test for files.
  if (text.size() > MaxConfigBytes) return Error("config: larger than " + std::to_string(MaxConfigBytes) + " bytes");
  auto doc = core::json::parseStrict(text);
  if (!doc) {
    return Error("config: not one well-formed JSON value (or a member name given twice, or nested too deep)");
  }
  const std::string root = "$";
  auto o = object(*doc, root,
                  {"ecus", "terminal15", "activationResponse", "entityAddress", "ackEchoBytes", "aliveCheck",
                   "connectionFaults"});
  if (!o) return o.error();
  const bj::object& f = **o;
  // All later steps write into this copy, so each member not given keeps the default car's value.
  Gateway g = defaultGateway(vehicle);

  TRY(with(f, "ecus", root, [&](const bj::value& x, const std::string& p) -> core::Status {
    if (!x.is_array()) return at(p, "must be an array of ECUs");
    // The listed ECUs replace the default ones instead of joining them; an empty array leaves a
    // gateway without ECUs.
    g.ecus.clear();
    std::set<std::uint16_t> seen;
    for (std::size_t i = 0; i < x.as_array().size(); ++i) {
      const std::string ep = p + "[" + std::to_string(i) + "]";
      Ecu e;
      TRY(ecu(x.as_array()[i], ep, e));
      // Gateway::find returns the first match, so a second ECU with the same address could not be
      // reached.
      if (!seen.insert(e.address).second) return at(ep + ".address", "another ECU has this address");
      g.ecus.push_back(std::move(e));
    }
    return {};
  }));
  TRY(with(f, "terminal15", root, [&](const bj::value& x, const std::string& p) -> core::Status {
    // The two words are tried first; other strings go to number(), so "0x04" and 4 mean the same
    // as "on".
    if (x.is_string() && x.as_string() == "on") g.terminal15 = 0x04;
    else if (x.is_string() && x.as_string() == "off") g.terminal15 = 0x00;
    else {
      auto n = number(x, p, 0xFF);
      if (!n) return at(p, "must be \"on\", \"off\" or a status byte");
      g.terminal15 = static_cast<std::uint8_t>(*n);
    }
    return {};
  }));
  TRY(with(f, "activationResponse", root, [&](const bj::value& x, const std::string& p) -> core::Status {
    auto n = number(x, p, 0xFF);
    if (!n) return n.error();
    g.activationResponse = static_cast<std::uint8_t>(*n);
    return {};
  }));
  TRY(with(f, "entityAddress", root, [&](const bj::value& x, const std::string& p) -> core::Status {
    auto n = number(x, p, 0xFFFF);
    if (!n) return n.error();
    g.entityAddress = static_cast<std::uint16_t>(*n);
    return {};
  }));
  TRY(with(f, "ackEchoBytes", root, [&](const bj::value& x, const std::string& p) -> core::Status {
    auto n = number(x, p, wire::MaxPayloadBytes);
    if (!n) return n.error();
    g.ackEchoBytes = static_cast<std::size_t>(*n);
    return {};
  }));
  TRY(with(f, "aliveCheck", root, [&](const bj::value& x, const std::string& p) { return assign(boolean(x, p), g.aliveCheck); }));
  TRY(with(f, "connectionFaults", root, [&](const bj::value& x, const std::string& p) -> core::Status {
    auto c = object(x, p, {"hsfz", "doip", "terminal15"});
    if (!c) return c.error();
    TRY(with(**c, "hsfz", p, [&](const bj::value& y, const std::string& q) { return connectionFault(y, q, g.hsfzFault); }));
    TRY(with(**c, "doip", p, [&](const bj::value& y, const std::string& q) { return connectionFault(y, q, g.doipFault); }));
    return with(**c, "terminal15", p,
                [&](const bj::value& y, const std::string& q) { return connectionFault(y, q, g.terminal15Fault); });
  }));
  return g;
}

Result<Gateway> loadConfig(const std::string& path, const Vehicle& vehicle) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("config: cannot read " + path);
  std::string text;
  // Reads one byte more than allowed: a file over the limit then yields MaxConfigBytes + 1 bytes
  // and is refused by parseConfig instead of being cut off silently.
  text.resize(MaxConfigBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  // Reaching the end of a shorter file sets eofbit and failbit, which is the normal case here;
  // only badbit means a real read error.
  if (in.bad()) return Error("config: cannot read " + path);
  return parseConfig(text, vehicle);
}

}  // namespace enetsim
