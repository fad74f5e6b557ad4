// Profile files: decoding, the value decoder and the rules for automatic use.
#include "telemetry/profiles/types.h"

#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <set>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/hex.h"
#include "core/json.h"
#include "enet/identity.h"
#include "telemetry/types.h"

namespace telemetry::profiles {

namespace {

namespace bj = boost::json;

// Bounds of the rules for automatic use.
constexpr std::size_t MaxIdentityEntries = 4;
// Upper limit on the decoded length of one identity value; "0A1B" counts as 2 bytes here, not 4
// characters.
constexpr std::size_t MaxIdentityBytes = 128;
constexpr int MaxSignalSize = 4;          // bytes of one signal's response data
constexpr std::uint16_t MaxHSFZAddress = 255;  // HSFZ carries one-byte addresses

constexpr std::string_view UnitVolt = "V";
constexpr std::string_view UnitRPM = "RPM";
constexpr std::string_view PlatformF = "F";
constexpr std::string_view PlatformG = "G";

// ---------------------------------------------------------------------------
// Decoding. Each record names its members once, in a table of (JSON name,
// member); a member is matched by its exact name first, then ignoring letter
// case, the way every JSON record of the agent is read. Unknown members are
// ignored and null leaves a member as it is. Errors name the member by its
// path in the file ("battery.validRange.min", "identity[1].hex").

template <class R, class T>
struct Member {
  // The table rows pass string literals, so this view stays valid for the whole run.
  std::string_view name;
  T R::*field;
};

template <class R, class T>
constexpr Member<R, T> member(std::string_view name, T R::*field) {
  return {name, field};
}

// The std::type_identity argument carries only the record type, so the tables can be overloaded
// without building a record. A field that has no row in its table is never filled: its JSON member
// is treated as unknown and skipped without an error.
constexpr auto membersOf(std::type_identity<Range>) {
  return std::tuple{member("min", &Range::Min), member("max", &Range::Max)};
}

constexpr auto membersOf(std::type_identity<Match>) {
  return std::tuple{
      member("ecuVariant", &Match::ECUVariant),
      member("engineFamily", &Match::EngineFamily),
      member("diagnosticAddress", &Match::DiagnosticAddress),
      member("protocol", &Match::Protocol),
  };
}

constexpr auto membersOf(std::type_identity<Identification>) {
  return std::tuple{
      member("ecuAddress", &Identification::ECUAddress),
      member("did", &Identification::DID),
      member("hex", &Identification::Hex),
  };
}

constexpr auto membersOf(std::type_identity<TelemetrySignalDefinition>) {
  using S = TelemetrySignalDefinition;
  return std::tuple{
      member("ecuAddress", &S::ECUAddress), member("did", &S::DID),
      member("size", &S::Size),             member("scale", &S::Scale),
      member("offset", &S::Offset),         member("unit", &S::Unit),
      member("validRange", &S::ValidRange), member("unavailable", &S::Unavailable),
      member("booleanStates", &S::BooleanStates),
  };
}

constexpr auto membersOf(std::type_identity<BMWTelemetryProfile>) {
  using P = BMWTelemetryProfile;
  return std::tuple{
      member("id", &P::ID),
      member("platform", &P::Platform),
      member("match", &P::Match),
      member("confidence", &P::Confidence),
      member("experimental", &P::Experimental),
      member("verifiedVehicles", &P::VerifiedVehicles),
      member("evidence", &P::Evidence),
      member("identity", &P::Identity),
      member("tester", &P::Tester),
      member("concurrent", &P::Concurrent),
      member("concurrentEvidence", &P::ConcurrentEvidence),
      member("battery", &P::Battery),
      member("engineRpm", &P::EngineRPM),
      member("ignition", &P::Ignition),
      member("notes", &P::Notes),
  };
}

// True just for records that have a membersOf table. decodeValue uses it to tell nested records
// from the types it handles itself, so a new record type becomes decodable as soon as it gets a
// table.
template <class T>
concept Decodable = requires { membersOf(std::type_identity<T>{}); };

using core::json::detail::IsOptional;
using core::json::detail::IsVector;

core::Error invalidMember(const std::string& path) {
  return core::Error("invalid value for member \"" + path + "\"");
}

// The outermost record has an empty path, so its members are named without a leading dot: "" and
// "battery" give "battery", then "battery" and "size" give "battery.size".
std::string memberPath(const std::string& outer, std::string_view name) {
  if (outer.empty()) return std::string(name);
  std::string path = outer;
  path += '.';
  path += name;
  return path;
}

// A member name of booleanStates: the raw value in decimal digits.
std::optional<std::uint64_t> decimalKey(std::string_view key) {
  std::uint64_t value = 0;
  // The digit check comes first because the key must be a plain decimal number: "", "-1", "0x10"
  // and "1 " are all refused.
  if (key.empty() || !std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), value);
  // Digits alone are not enough: a number above the 64-bit range makes from_chars report an error,
  // and the key is refused rather than cut down.
  if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return value;
}

// Declared ahead because decodeMembers and decodeValue call each other: a record decodes its
// members, and a member may itself be a record.
template <class T>
core::Status decodeValue(const bj::value& v, T& out, const std::string& path);

// Calls `use` with the member of R that `key` names: the exact name first,
// then ignoring letter case. False when R has no such member.
template <class R, class Use>
bool withMember(std::string_view key, Use&& use) {
  const auto members = membersOf(std::type_identity<R>{});
  // The first pass compares exactly and the second ignores case, so an exact match in any row wins
  // over a case-insensitive match in an earlier row.
  for (bool fold : {false, true}) {
    auto named = [&](const auto& m) { return fold ? core::json::equalFold(key, m.name) : key == m.name; };
    // The fold over || stops at the first row that matches, so `use` runs at most once. The comma
    // expression supplies the true, whatever `use` itself returns.
    bool found = std::apply([&](const auto&... m) { return ((named(m) && (use(m), true)) || ...); }, members);
    if (found) return true;
  }
  return false;
}

template <class R>
core::Status decodeMembers(const bj::object& obj, R& out, const std::string& path) {
  for (const auto& kv : obj) {
    if (kv.value().is_null()) continue;  // null leaves the member as it is
    std::string_view key(kv.key().data(), kv.key().size());
    core::Status st;
    // The result is ignored on purpose: for an unknown key the callback does not run, st keeps its
    // success value and the loop goes on. When it does run, the path is built from the table's
    // name, so errors show the documented spelling even if the file used other letter case.
    withMember<R>(key, [&](const auto& m) {
      st = decodeValue(kv.value(), out.*(m.field), memberPath(path, m.name));
    });
    if (!st) return st;
  }
  return {};
}

// Picks the decoding by the member's C++ type at compile time. Scalars, lists and maps are
// assigned only once they have decoded fully; a nested record is filled in place, so after an
// error it may be partly written and the caller has to discard it. DecodeProfile does that by
// returning just the error.
template <class T>
core::Status decodeValue(const bj::value& v, T& out, const std::string& path) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return invalidMember(path);
    out.assign(v.get_string().data(), v.get_string().size());
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_bool()) return invalidMember(path);
    out = v.get_bool();
  } else if constexpr (std::is_arithmetic_v<T>) {
    // Integers must fit their member exactly; a number too large for a
    // double is refused, not made infinite.
    bj::error_code ec;
    // The conversion fails when the value does not fit T exactly: for a 16-bit address 65535 is
    // accepted, while 65536, -1 and 1.5 are errors.
    T number = v.to_number<T>(ec);
    if (ec) return invalidMember(path);
    if constexpr (std::is_floating_point_v<T>) {
      if (!std::isfinite(number)) return invalidMember(path);
    }
    out = number;
  } else if constexpr (IsOptional<T>::value) {
    // Decoded into a fresh item, so the optional becomes set only on success. JSON null does not
    // get here from a record, because decodeMembers skips it, and an absent or null signal
    // therefore stays empty.
    typename T::value_type item{};
    if (core::Status st = decodeValue(v, item, path); !st) return st;
    out = std::move(item);
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return invalidMember(path);
    T items;
    for (const bj::value& e : v.get_array()) {
      typename T::value_type item{};
      // A null element keeps its place as a default value instead of being dropped, so [null, 5]
      // in a number list becomes {0, 5} and the index in an error path equals the index in the
      // file.
      if (!e.is_null()) {
        std::string itemPath = path + "[" + std::to_string(items.size()) + "]";
        if (core::Status st = decodeValue(e, item, itemPath); !st) return st;
      }
      items.push_back(std::move(item));
    }
    out = std::move(items);
  } else if constexpr (std::is_same_v<T, std::map<std::uint64_t, bool>>) {
    if (!v.is_object()) return invalidMember(path);
    T states;
    for (const auto& kv : v.get_object()) {
      // These keys are data, not member names, so they bypass the membersOf tables. {"0": false,
      // "1": true} becomes {0: false, 1: true}, and a key that is not a number is an error rather
      // than an ignored member.
      std::string_view key(kv.key().data(), kv.key().size());
      std::optional<std::uint64_t> raw = decimalKey(key);
      std::string keyPath = memberPath(path, key);
      if (!raw || !kv.value().is_bool()) return invalidMember(keyPath);
      states[*raw] = kv.value().get_bool();
    }
    out = std::move(states);
  } else if constexpr (Decodable<T>) {
    if (!v.is_object()) return invalidMember(path);
    return decodeMembers(v.get_object(), out, path);
  } else {
    // The condition depends on T so that it is checked only when this branch is instantiated; a
    // table row with an unsupported member type then fails to compile.
    static_assert(sizeof(T) == 0, "no decoder for this member type");
  }
  return {};
}

// ---------------------------------------------------------------------------
// Rules for automatic use.

bool contains(const auto& list, const auto& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Checks the entries that prove which vehicle is connected. At least one is required, since a
// profile without any could not be told apart from another.
bool validIdentity(const BMWTelemetryProfile& p) {
  if (p.Identity.empty() || p.Identity.size() > MaxIdentityEntries) return false;
  if (p.Tester == 0) return false;
  // Concurrent use asks for more than ordinary use: an experimental profile may not claim it, even
  // when experimental profiles are allowed, and a verified one must state its evidence.
  if (p.Concurrent && (p.Confidence != ConfidenceVerified || p.ConcurrentEvidence.empty())) return false;
  std::set<std::pair<std::uint16_t, std::uint16_t>> seen;
  for (const Identification& id : p.Identity) {
    auto bytes = core::HexDecode(id.Hex);
    if (!bytes || bytes->empty() || bytes->size() > MaxIdentityBytes) return false;
    // Zero is what an absent member decodes to, so this also catches entries that leave out the
    // DID or address. An ECU cannot share the tester's own address.
    if (id.DID == 0 || id.ECUAddress == 0 || id.ECUAddress == p.Tester) return false;
    if (!contains(p.Match.DiagnosticAddress, id.ECUAddress)) return false;
    // Each ECU and DID pair may appear once. The same DID on two ECUs is fine, but a repeated pair
    // is refused even if both entries expect the same value.
    if (!seen.emplace(id.ECUAddress, id.DID).second) return false;
    if (p.Match.Protocol == enet::ProtocolHSFZ &&
        (p.Tester > MaxHSFZAddress || id.ECUAddress > MaxHSFZAddress)) {
      return false;
    }
  }
  return true;
}

enum class Signal { Battery, Engine, Ignition };

bool validSignal(const BMWTelemetryProfile& p, const TelemetrySignalDefinition& d, Signal signal) {
  // A signal may be read only from an ECU that an identity entry also covers, so an address whose
  // identification was not checked is never used for measuring.
  bool identityECU = std::any_of(p.Identity.begin(), p.Identity.end(),
                                 [&](const Identification& id) { return id.ECUAddress == d.ECUAddress; });
  if (!identityECU || d.DID == 0 || d.Size < 1 || d.Size > MaxSignalSize) return false;
  if (!std::isfinite(d.Scale) || !std::isfinite(d.Offset)) return false;
  // A scale of zero or less is accepted only with BooleanStates, because Decode then looks the raw
  // value up and does not use the scale.
  if (d.Scale <= 0 && d.BooleanStates.empty()) return false;
  if (!d.ValidRange || !std::isfinite(d.ValidRange->Min) || !std::isfinite(d.ValidRange->Max) ||
      d.ValidRange->Min > d.ValidRange->Max) {
    return false;
  }
  for (const std::string& entry : d.Unavailable) {
    auto bytes = core::HexDecode(entry);
    // The entry must equal its own re-encoding because Decode compares text, not bytes. With Size
    // 2, "ffff" passes, while "FFFF" would never equal the encoder's lower-case output and "ff"
    // has the wrong length.
    if (!bytes || bytes->size() != static_cast<std::size_t>(d.Size) || core::HexEncode(*bytes) != entry) {
      return false;
    }
  }
  const Range& range = *d.ValidRange;
  // Battery and engine must be numeric, carry the expected unit and keep their range within the
  // global limits. Ignition must be a state table, as its consumer needs on or off rather than a
  // number.
  switch (signal) {
    case Signal::Battery:
      if (d.Unit != UnitVolt || !d.BooleanStates.empty() || range.Min < 0 || range.Max > MaxBatteryVoltage) {
        return false;
      }
      break;
    case Signal::Engine:
      if (d.Unit != UnitRPM || !d.BooleanStates.empty() || range.Min < 0 || range.Max > MaxRPM) return false;
      break;
    case Signal::Ignition:
      if (d.BooleanStates.empty()) return false;
      break;
  }
  // One more than the largest raw value that Size bytes can hold: Size 1 gives 256, so key 255
  // passes and 256 is refused as unreachable. Size was limited to 1 to 4 above, which keeps the
  // 64-bit shift defined.
  const std::uint64_t keyLimit = std::uint64_t{1} << (8 * d.Size);
  return std::all_of(d.BooleanStates.begin(), d.BooleanStates.end(),
                     [&](const auto& state) { return state.first < keyLimit; });
}

}  // namespace

// Works in a fixed order: length, unavailable encodings, state table, then scaling and range. It
// repeats the size and scale checks because a definition can be decoded without having passed the
// rules for automatic use.
TelemetrySignalDefinition::Value TelemetrySignalDefinition::Decode(std::span<const std::uint8_t> data) const {
  if (Size < 1 || Size > MaxSignalSize || data.size() != static_cast<std::size_t>(Size)) return {};
  if (contains(Unavailable, core::HexEncode(data))) return {};
  std::uint64_t raw = 0;
  // The first byte is the most significant. The bytes 31 38 (hex) give 12600, which a Scale of
  // 0.001 and an Offset of 0 turn into 12.6.
  for (std::uint8_t b : data) raw = raw << 8 | b;
  if (!BooleanStates.empty()) {
    auto it = BooleanStates.find(raw);
    if (it == BooleanStates.end()) return {};
    return it->second;
  }
  double value = static_cast<double>(raw) * Scale + Offset;
  // Written as !(Scale > 0) so that a NaN scale is rejected too; Scale <= 0 would be false for
  // NaN.
  if (!std::isfinite(value) || !(Scale > 0)) return {};
  // Both ends of the range are valid values. Without a range, any finite result is returned.
  if (ValidRange && (value < ValidRange->Min || value > ValidRange->Max)) return {};
  return value;
}

// The confidence text and the Experimental flag must agree: a verified profile still flagged
// experimental is refused, and so is an experimental one without the flag. The switch has no
// effect on verified profiles, and any other confidence text disables the profile.
bool BMWTelemetryProfile::Enabled(bool allowExperimental) const {
  if (Confidence == ConfidenceVerified) {
    return !Experimental && !VerifiedVehicles.empty() && !Evidence.empty();
  }
  if (Confidence == ConfidenceExperimental) return Experimental && allowExperimental;
  return false;
}

bool BMWTelemetryProfile::Automatic(bool allowExperimental) const {
  if (!Enabled(allowExperimental)) return false;
  if (Platform != PlatformF && Platform != PlatformG) return false;
  if (Match.Protocol != enet::ProtocolHSFZ && Match.Protocol != enet::ProtocolDoIP) return false;
  // One non-empty list of the two is enough.
  if (Match.EngineFamily.empty() && Match.ECUVariant.empty()) return false;
  if (!validIdentity(*this)) return false;
  if (Battery && !validSignal(*this, *Battery, Signal::Battery)) return false;
  if (EngineRPM && !validSignal(*this, *EngineRPM, Signal::Engine)) return false;
  if (Ignition && !validSignal(*this, *Ignition, Signal::Ignition)) return false;
  // Ignition alone does not qualify a profile; it needs a battery or engine speed signal.
  return Battery.has_value() || EngineRPM.has_value();
}

// Checks syntax and types only. Members the file leaves out keep their defaults, and it is
// Automatic that later refuses a profile for them, for example a signal whose Size stayed 0.
core::Result<BMWTelemetryProfile> DecodeProfile(std::string_view json) {
  bj::stream_parser parser;
  bj::error_code ec;
  std::size_t used = parser.write(json.data(), json.size(), ec);
  // finish reports input that ends too early, such as an unclosed object. It runs only after a
  // successful write so that the first error is the one reported.
  if (!ec) parser.finish(ec);
  if (ec) {
    return core::Error("invalid JSON at byte " + std::to_string(used) + ": " + ec.message());
  }
  bj::value doc = parser.release();
  if (!doc.is_object()) return core::Error("a profile must be a JSON object");
  BMWTelemetryProfile profile;
  if (core::Status st = decodeValue(doc, profile, ""); !st) return st.error();
  return profile;
}

}  // namespace telemetry::profiles
