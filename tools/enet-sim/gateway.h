// What sits behind the simulated gateway's TCP ports: the ECUs with their
// data identifiers, OBD-II values and faults, and the gateway's own settings
// (terminal-15 status, DoIP routing activation, connection-level faults).
// Everything here is plain data plus the one function that decides what an
// ECU says to a UDS request; the TCP services (tcp.h) put it on the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vehicle.h"
#include "wire.h"

namespace enetsim {

// How one ECU misbehaves. The faults combine: silence wins over everything;
// otherwise `pending` response-pending answers come first, then the answer
// (or the negative response `negative`), all from `wrongSource` when set.
struct EcuFaults {
  bool silent = false;                           // never answers (the gateway still acknowledges)
  int pending = 0;                               // 0x7F <sid> 0x78 this many times before the answer
  int intervalMs = 0;                            // pause before each answer after the first
  std::optional<std::uint8_t> negative;          // every request answered 0x7F <sid> <code>
  std::optional<std::uint16_t> wrongSource;      // answers carry this source address
};

struct Ecu {
  std::uint16_t address = 0;
  std::map<std::uint16_t, wire::Bytes> dids;  // ReadDataByIdentifier: DID -> data
  // OBD-II mode 0x01: PID -> data bytes after the echoed PID. The support
  // bitmaps 0x00, 0x20 and 0x40 are computed from the PIDs present unless the
  // map holds them itself. Absent: the ECU has no service 0x01 (0x7F 01 11).
  std::optional<std::map<std::uint8_t, wire::Bytes>> obd;
  EcuFaults faults;
};

// Misbehaviour of a whole TCP connection. The fault applies to every frame
// received after the first `after` frames (which are served normally).
enum class ConnectionFaultKind {
  None,
  Hangup,   // reset the connection as soon as it is accepted (before `after` counts)
  Close,    // reset the connection (no FIN, no answer) when a frame arrives
  Garbage,  // answer a frame with bytes that are no frame at all
  Stall,    // send the first half of the first answer frame, then nothing more
  Silent,   // read everything, write nothing (not even acknowledgements)
};

std::optional<ConnectionFaultKind> parseConnectionFault(std::string_view text);
std::string_view connectionFaultName(ConnectionFaultKind kind);

struct ConnectionFault {
  ConnectionFaultKind kind = ConnectionFaultKind::None;
  int after = 0;
};

// The bytes of the garbage fault: a header that claims an absurd length,
// then text. No HSFZ or DoIP reader accepts it.
wire::Bytes garbageBytes();

struct Gateway {
  std::vector<Ecu> ecus;
  // Terminal-15 status byte on TCP 6811: 0x04 on, 0x00 off; any byte may be
  // given to test the other bit patterns.
  std::uint8_t terminal15 = 0x04;
  // DoIP: the routing activation response code (0x10 success; anything else
  // refuses the activation and closes the connection, as ISO 13400-2 does).
  std::uint8_t activationResponse = wire::DoIPActivationSuccess;
  // DoIP entity address in activation responses; absent: the vehicle's
  // logical address.
  std::optional<std::uint16_t> entityAddress;
  // UDS bytes of the request echoed in acknowledgements (HSFZ 0x0002 after
  // the two addresses, DoIP 0x8002 after the code); absent: all of them.
  std::optional<std::size_t> ackEchoBytes;
  // Send an alive check request (HSFZ 0x0012, DoIP 0x0007) after each
  // acknowledgement, before the ECU's answer.
  bool aliveCheck = false;
  ConnectionFault hsfzFault;
  ConnectionFault doipFault;
  ConnectionFault terminal15Fault;

  const Ecu* find(std::uint16_t address) const;
};

// The default car: the gateway ECU 0x10 (VIN and name DIDs) and a DME at
// 0x12 (the same DIDs and OBD-II mode 0x01 with 12.5 V and an idle engine at
// 800 rpm), terminal 15 on.
Gateway defaultGateway(const Vehicle& vehicle);

// OBD-II data of an idle engine and a battery voltage.
wire::Bytes obdEngineSpeed(double rpm);
wire::Bytes obdVoltage(double volts);

// The ECU's plain answer to one UDS request; empty when the request asks for
// no answer (TesterPresent with the suppress bit).
wire::Bytes answerUds(const Ecu& ecu, std::span<const std::uint8_t> request);

// Everything the ECU sends for one request, faults applied.
struct EcuReply {
  std::uint16_t source = 0;           // address the answers come from
  std::vector<wire::Bytes> answers;   // UDS answers in order (pending ones first)
  int intervalMs = 0;                 // pause before each answer after the first
  std::vector<std::string> faults;    // names of the faults applied, for the event log
};
EcuReply replyOf(const Ecu& ecu, std::span<const std::uint8_t> request);

}  // namespace enetsim
