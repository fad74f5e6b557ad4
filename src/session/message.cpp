/*
 * Translates between relay text and message records, and turns a policy close reason into an error
 * for the user. Incoming text passes a size check and one parse; a first decode finds the type, a
 * table gives the members that type must have, and a second decode builds the record returned.
 * Most outgoing messages go through writeMessage, which adds the braces and the line end. Nothing
 * is kept between calls.
 */
#include "session/message.h"

#include <array>
#include <boost/json/monotonic_resource.hpp>
#include <span>

namespace session {

namespace {

namespace bj = boost::json;

// The members a message from the relay carries, exactly.
struct Incoming {
  std::string_view type;
  std::array<std::string_view, 4> members;
  // Slots of members in use; list() cuts off the empty rest, and decodeMessage requires exactly
  // this many members.
  std::size_t count;

  std::span<const std::string_view> list() const { return {members.data(), count}; }
};

// Each count must equal the names listed in its row, or valid messages of that type are refused.
// The array size must equal the number of rows: a spare row would have an empty type and so match
// a message without one.
constexpr std::array<Incoming, 16> IncomingMessages = {{
    {msg::Authenticated, {member::Type, member::ExpiresAt}, 2},
    {msg::PeerStatus, {member::Type, member::Connected}, 2},
    {msg::Error, {member::Type, member::Message}, 2},
    {msg::SessionEnd, {member::Type, member::Reason}, 2},
    {msg::Ping, {member::Type, member::ID}, 2},
    {msg::Pong, {member::Type, member::ID}, 2},
    {msg::Latency, {member::Type, member::RTT, member::Quality, member::MeasuredAt}, 4},
    {msg::LatencyUnavailable, {member::Type}, 1},
    {msg::NetworkQuality, {member::Type, member::Network}, 2},
    {msg::VehicleFound, {member::Type, member::Vehicle}, 2},
    {msg::VehicleLost, {member::Type, member::Reason}, 2},
    {msg::Telemetry, {member::Type, member::VehicleKey, member::Telemetry}, 3},
    {msg::OpenStream, {member::Type, member::StreamID, member::VehicleKey}, 3},
    {msg::StreamOpened, {member::Type, member::StreamID}, 2},
    {msg::StreamFailed, {member::Type, member::StreamID, member::Reason}, 3},
    {msg::CloseStream, {member::Type, member::StreamID, member::Reason}, 3},
}};

// The pointer leads into the constant table, so it stays valid; null means the relay may not send
// this type.
const Incoming* findIncoming(std::string_view type) {
  for (const Incoming& m : IncomingMessages) {
    if (m.type == type) return &m;
  }
  return nullptr;
}

// Enough for the tree of a full-size message with its samples, so that
// decoding a typical message does not touch the heap for the tree.
constexpr std::size_t TreeBufferBytes = 16 * 1024;

core::Error err(std::string_view text) { return core::Error(std::string(text)); }

// Writes an object whose members the caller adds in ascending order of name,
// and finishes the text message with its line end.
template <class Members>
core::Result<std::string> writeMessage(Members&& members) {
  core::json::Writer w;
  w.beginObject();
  members(w);
  w.endObject();
  // Fails when a number was not finite; the error is then returned without a line end.
  core::Result<std::string> text = w.take();
  if (text) text->push_back('\n');
  return text;
}

// For messages that hold no floating-point number and so cannot fail.
template <class Members>
std::string writeInfallible(Members&& members) {
  // Takes the value unchecked, so an encoder that gains a floating-point member must move to
  // writeMessage and return a Result.
  return std::move(writeMessage(std::forward<Members>(members)).value());
}

}  // namespace

core::Result<message> decodeMessage(std::string_view text) {
  // Checked before parsing, which bounds the work: 8192 bytes pass, 8193 do not.
  if (text.size() > MaxControlBytes) return err(ErrOversizedMessage);

  // One pass checks the shape and builds the raw member table.
  alignas(std::max_align_t) unsigned char buffer[TreeBufferBytes];
  // Declared before doc because the tree lives in it and must be destroyed first. A tree that
  // outgrows the buffer continues on the heap.
  bj::monotonic_resource mr(buffer, sizeof(buffer));
  core::Result<bj::value> doc = core::json::parseStrict(text, &mr);
  if (!doc) return doc.error();
  if (doc->is_null()) return err(ErrUnknownMessageType);  // no members, so no type
  if (!doc->is_object()) return err(ErrNotAnObject);
  const bj::object& raw = doc->get_object();

  // The record with unknown members ignored gives the type.
  message loose;
  if (core::Status st = core::json::decodeObject(raw, loose, false); !st) return st.error();
  const Incoming* expected = findIncoming(loose.Type);
  if (!expected) return err(ErrUnknownMessageType);

  // Exactly the listed members, under their exact names, none null.
  if (raw.size() != expected->count) return err(ErrMessageMembers);
  // With the sizes equal and every listed name present, no other member can be there. A PONG with
  // "type" and "ID" has the right size, 2, but fails here because "id" is missing.
  for (std::string_view name : expected->list()) {
    const bj::value* v = raw.if_contains(bj::string_view(name.data(), name.size()));
    if (!v || v->is_null()) return err(ErrMessageMembers);
  }

  // Again, with unknown members refused inside the nested records too.
  message strict;
  if (core::Status st = core::json::decodeObject(raw, strict, true); !st) return st.error();
  return strict;
}

// Keys are written in the order given here, so a new member must be put at its sorted place by
// hand.
std::string encodeAuth(std::string_view code, std::string_view role, std::string_view token) {
  return writeInfallible([&](core::json::Writer& w) {
    w.key(member::Code);
    w.string(code);
    w.key(member::Role);
    w.string(role);
    w.key(member::Token);
    w.string(token);
    w.key(member::Type);
    w.string(msg::Auth);
    w.key(member::Version);
    w.integer(RelayProtocolVersion);
  });
}

namespace {

// {"id":...,"type":...}
std::string encodeIDMessage(std::string_view type, std::string_view id) {
  return writeInfallible([&](core::json::Writer& w) {
    w.key(member::ID);
    w.string(id);
    w.key(member::Type);
    w.string(type);
  });
}

}  // namespace

std::string encodePing(std::string_view id) { return encodeIDMessage(msg::Ping, id); }

std::string encodePong(std::string_view id) { return encodeIDMessage(msg::Pong, id); }

core::Result<std::string> encodeLatencyReport(std::string_view id, double rttMs) {
  return writeMessage([&](core::json::Writer& w) {
    w.key(member::ID);
    w.string(id);
    w.key(member::RTT);
    w.number(rttMs);
    w.key(member::Type);
    w.string(msg::LatencyReport);
  });
}

std::string encodeLatencyLost(std::string_view id) { return encodeIDMessage(msg::LatencyLost, id); }

// The vehicle is not checked here; onDiscoveryResult does that before calling.
std::string encodeVehicleFound(const enet::Identity& vehicle) {
  return writeInfallible([&](core::json::Writer& w) {
    w.key(member::Type);
    w.string(msg::VehicleFound);
    w.key(member::Vehicle);
    core::json::encodeRecord(w, vehicle);
  });
}

// Writes any reason as it is; onDiscoveryResult replaces one that is not a valid loss with
// loss::Error.
std::string encodeVehicleLost(std::string_view reason) {
  return writeInfallible([&](core::json::Writer& w) {
    w.key(member::Reason);
    w.string(reason);
    w.key(member::Type);
    w.string(msg::VehicleLost);
  });
}

std::string encodeControl(const transport::Control& control) {
  // encodeRecord writes the whole object, braces included, so writeMessage would wrap it in a
  // second one; the line end is added here instead.
  core::json::Writer w;
  core::json::encodeRecord(w, control);
  std::string text = std::move(w.take().value());  // no floating-point member: cannot fail
  text.push_back('\n');
  return text;
}

// On failure sendTelemetry sends nothing and does not remember the snapshot as sent. The HOST
// ignores a snapshot whose key differs from that of its current vehicle.
core::Result<std::string> encodeTelemetry(const telemetry::Snapshot& snapshot,
                                          std::string_view vehicleKey) {
  return writeMessage([&](core::json::Writer& w) {
    w.key(member::Telemetry);
    core::json::encodeRecord(w, snapshot);
    w.key(member::Type);
    w.string(msg::Telemetry);
    w.key(member::VehicleKey);
    w.string(vehicleKey);
  });
}

// Carries no reason, unlike the SESSION_END that decodeMessage accepts, which needs two members.
std::string encodeSessionEnd() {
  return writeInfallible([&](core::json::Writer& w) {
    w.key(member::Type);
    w.string(msg::SessionEnd);
  });
}

core::Error relayPolicyFailure(std::string_view reason) {
  struct Row {
    std::string_view reason;
    std::string_view message;
  };
  // Reasons match only as whole strings in exact case. The size must equal the number of rows,
  // since a spare row would match an empty reason and return an empty message instead of the
  // general one.
  static constexpr std::array<Row, 13> Rows = {{
      {closereason::UnexpectedPong, ErrRelayHeartbeatRejected},
      {closereason::UnexpectedLatencyReport, ErrRelayHeartbeatRejected},
      {closereason::ControlFrameLimit, ErrRelayTrafficLimit},
      {closereason::BinaryTrafficLimit, ErrRelayTrafficLimit},
      {closereason::TelemetryRateLimit, ErrRelayTrafficLimit},
      {closereason::InvalidControlTraffic, ErrRelayTrafficLimit},
      {closereason::AuthenticationFailed, ErrRelayAuthenticationRejected},
      {closereason::AuthenticationTimeout, ErrRelayAuthenticationRejected},
      {closereason::AuthenticationRequired, ErrRelayAuthenticationRejected},
      {closereason::AuthenticatedSessionRequired, ErrRelayAuthenticationRejected},
      {closereason::InvalidStreamControl, ErrRelayDiagnosticRejected},
      {closereason::InvalidStreamTraffic, ErrRelayDiagnosticRejected},
      {closereason::IncompatibleProtocolVersion, ErrRelayIncompatible},
  }};
  for (const Row& r : Rows) {
    if (r.reason == reason) return err(r.message);
  }
  return err(ErrRelaySessionTrafficRejected);
}

}  // namespace session
