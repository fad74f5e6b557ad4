/*
 * Decides what a simulated ECU answers to a UDS request. replyOf is the outer step: it applies the
 * ECU's faults and calls answerUds when no fault replaces the answer, and answerUds passes OBD-II
 * requests on to answerObd. These functions only read the Ecu and keep no state between requests,
 * so the same request gives the same reply until the configuration changes. The rest builds the
 * default car and its encoded values and maps connection fault names.
 */
#include "gateway.h"

#include <algorithm>
#include <cmath>

namespace enetsim {

namespace {

using wire::Bytes;

constexpr std::uint8_t OBDBitmapBases[] = {0x00, 0x20, 0x40};
constexpr std::uint8_t OBDBitmapSpan = 0x20;

Bytes negative(std::uint8_t sid, std::uint8_t code) { return {wire::UDSNegative, sid, code}; }

Bytes text(std::string_view s) { return {s.begin(), s.end()}; }

bool isBitmap(std::uint8_t pid) {
  return std::find(std::begin(OBDBitmapBases), std::end(OBDBitmapBases), pid) != std::end(OBDBitmapBases);
}

// The support bitmap of `base`: bit 31 stands for base + 1, bit 0 for
// base + 0x20. The chain bit (base + 0x20) is set when a PID above it exists.
std::uint32_t computedBitmap(const std::map<std::uint8_t, Bytes>& pids, std::uint8_t base) {
  // With PIDs 0x0C and 0x42, base 0x00 gives bit 32 - 12 = 20 plus the chain bit, 0x00100001. Base
  // 0x20 gives only the chain bit, and base 0x40 gives bit 32 - 2 = 30, 0x40000000. The 0x40 test
  // stops the chain at the last supported base.
  std::uint32_t bits = 0;
  for (const auto& [pid, data] : pids) {
    if (pid > base && pid <= base + OBDBitmapSpan) bits |= 1u << (OBDBitmapSpan - (pid - base));
    if (pid > base + OBDBitmapSpan && base + OBDBitmapSpan <= 0x40) bits |= 1u;
  }
  return bits;
}

std::optional<Bytes> bitmapOf(const std::map<std::uint8_t, Bytes>& pids, std::uint8_t base) {
  // A bitmap stored in the map wins over the computed one, and is returned even if the previous
  // bitmap does not announce it.
  if (auto it = pids.find(base); it != pids.end()) return it->second;
  if (base != 0) {
    // Reachable only when the previous bitmap announces it.
    auto previous = bitmapOf(pids, static_cast<std::uint8_t>(base - OBDBitmapSpan));
    // The lowest bit of the last byte is the chain bit. A configured bitmap may have another
    // length, and then it announces nothing. The recursion ends at base 0.
    if (!previous || previous->size() != 4 || (previous->back() & 0x01) == 0) return std::nullopt;
  }
  const std::uint32_t bits = computedBitmap(pids, base);
  Bytes out;
  wire::put32(out, bits);
  return out;
}

Bytes answerObd(const std::map<std::uint8_t, Bytes>& pids, std::span<const std::uint8_t> request) {
  // Exactly one PID per request is accepted; a longer list gets the length error.
  if (request.size() != 2) return negative(wire::OBDCurrentData, wire::NRCIncorrectLength);
  const std::uint8_t pid = request[1];
  std::optional<Bytes> data;
  if (isBitmap(pid)) {
    data = bitmapOf(pids, pid);
  } else if (auto it = pids.find(pid); it != pids.end()) {
    data = it->second;
  }
  if (!data) return negative(wire::OBDCurrentData, wire::NRCRequestOutOfRange);
  // The answer echoes the PID after the positive service byte, followed by the stored data.
  Bytes out{static_cast<std::uint8_t>(wire::OBDCurrentData + wire::UDSPositiveOffset), pid};
  out.insert(out.end(), data->begin(), data->end());
  return out;
}

}  // namespace

// Compares against connectionFaultName, so each spelling is written once. A new kind must be added
// to this list as well as to that switch. Matching is case-sensitive.
std::optional<ConnectionFaultKind> parseConnectionFault(std::string_view text) {
  for (auto k : {ConnectionFaultKind::None, ConnectionFaultKind::Hangup, ConnectionFaultKind::Close,
                 ConnectionFaultKind::Garbage, ConnectionFaultKind::Stall, ConnectionFaultKind::Silent}) {
    if (connectionFaultName(k) == text) return k;
  }
  return std::nullopt;
}

std::string_view connectionFaultName(ConnectionFaultKind kind) {
  switch (kind) {
    case ConnectionFaultKind::None: return "none";
    case ConnectionFaultKind::Hangup: return "hangup";
    case ConnectionFaultKind::Close: return "close";
    case ConnectionFaultKind::Garbage: return "garbage";
    case ConnectionFaultKind::Stall: return "stall";
    case ConnectionFaultKind::Silent: return "silent";
  }
  return "none";
}

Bytes garbageBytes() {
  // Eight bytes fill a whole DoIP header, in which the second byte must be the inverse of the
  // first; 0xFF twice breaks that rule.
  Bytes out = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const Bytes t = text("GARBAGE FROM THE GATEWAY");
  out.insert(out.end(), t.begin(), t.end());
  return out;
}

// The pointer refers into `ecus` and becomes invalid when that vector is changed. Returns null for
// an unknown address.
const Ecu* Gateway::find(std::uint16_t address) const {
  for (const Ecu& e : ecus) {
    if (e.address == address) return &e;
  }
  return nullptr;
}

Bytes obdEngineSpeed(double rpm) {
  // Counts quarter revolutions, high byte first: 800 rpm is 3200, or 0x0C80. Clamping keeps the
  // result within two bytes.
  const auto quarters = static_cast<std::uint32_t>(std::lround(std::clamp(rpm, 0.0, 16383.75) * 4));
  return {static_cast<std::uint8_t>(quarters >> 8), static_cast<std::uint8_t>(quarters)};
}

Bytes obdVoltage(double volts) {
  // Counts millivolts, high byte first: 12.5 V is 12500, or 0x30D4.
  const auto millivolts = static_cast<std::uint32_t>(std::lround(std::clamp(volts, 0.0, 65.535) * 1000));
  return {static_cast<std::uint8_t>(millivolts >> 8), static_cast<std::uint8_t>(millivolts)};
}

Gateway defaultGateway(const Vehicle& vehicle) {
  Gateway g;
  Ecu zgw;
  zgw.address = 0x10;
  zgw.dids[0xF190] = text(vehicle.vin);
  zgw.dids[0xF197] = text("ZGW");
  Ecu dme;
  dme.address = 0x12;
  dme.dids[0xF190] = text(vehicle.vin);
  dme.dids[0xF197] = text("DME");
  // The map has to exist before the two assignments below dereference it.
  dme.obd.emplace();
  (*dme.obd)[0x0C] = obdEngineSpeed(800);
  (*dme.obd)[0x42] = obdVoltage(12.5);
  g.ecus = {zgw, dme};
  return g;
}

Bytes answerUds(const Ecu& ecu, std::span<const std::uint8_t> request) {
  // An empty request is treated as service 0 and ends in the "service not supported" answer.
  const std::uint8_t sid = request.empty() ? 0 : request[0];
  const auto positive = static_cast<std::uint8_t>(sid + wire::UDSPositiveOffset);
  switch (sid) {
    case wire::UDSReadDataByIdentifier: {
      if (request.size() != 3) return negative(sid, wire::NRCIncorrectLength);
      const std::uint16_t did = wire::get16(request, 1);
      auto it = ecu.dids.find(did);
      if (it == ecu.dids.end()) return negative(sid, wire::NRCRequestOutOfRange);
      Bytes out{positive, request[1], request[2]};
      out.insert(out.end(), it->second.begin(), it->second.end());
      return out;
    }
    case wire::UDSTesterPresent: {
      if (request.size() != 2) return negative(sid, wire::NRCIncorrectLength);
      // Only the positive answer is suppressed; a wrong length has already been refused above.
      if (request[1] & 0x80) return {};  // suppressPosRspMsgIndicationBit
      return {positive, request[1]};
    }
    case wire::OBDCurrentData:
      if (ecu.obd) return answerObd(*ecu.obd, request);
      break;
    default:
      break;
  }
  return negative(sid, wire::NRCServiceNotSupported);
}

EcuReply replyOf(const Ecu& ecu, std::span<const std::uint8_t> request) {
  EcuReply r;
  r.source = ecu.address;
  r.intervalMs = ecu.faults.intervalMs;
  const std::uint8_t sid = request.empty() ? 0 : request[0];
  // Silence returns before other faults are looked at, so the log names only "silent".
  if (ecu.faults.silent) {
    r.faults.emplace_back("silent");
    return r;
  }
  if (ecu.faults.wrongSource) {
    r.source = *ecu.faults.wrongSource;
    r.faults.emplace_back("wrong-source");
  }
  if (ecu.faults.pending > 0) r.faults.emplace_back("pending");
  // With pending = 2, a request for service 0x22 gets 7F 22 78 twice and then the final answer.
  for (int i = 0; i < ecu.faults.pending; ++i) r.answers.push_back(negative(sid, wire::NRCResponsePending));
  if (ecu.faults.negative) {
    r.faults.emplace_back("negative");
    // Replaces answerUds completely, so even a TesterPresent that asks for no answer receives this
    // code.
    r.answers.push_back(negative(sid, *ecu.faults.negative));
  } else if (Bytes a = answerUds(ecu, request); !a.empty()) {
    r.answers.push_back(std::move(a));
  }
  return r;
}

}  // namespace enetsim
