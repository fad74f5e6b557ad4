// The diagnostic channel: a short-lived TCP connection from the discovered
// interface to the vehicle gateway (HSFZ on 6801, DoIP on 13400 with routing
// activation) that sends single ReadDataByIdentifier (0x22) and OBD-II mode
// 0x01 requests from a tester address to one ECU and waits for the matching
// answer. Alive checks are answered, acknowledgements and response-pending
// answers skipped, everything else turns into one of the telemetry errors.
//
// A channel lives for one polling pass under one deadline (1 s from opening,
// or the caller's when earlier) that covers every read and write; a request
// reads at most 16 frames of at most 256 payload bytes each. Ending the
// caller's scope closes the connection at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "core/scope.h"
#include "enet/identity.h"
#include "telemetry/profiles.h"

namespace telemetry {

inline constexpr std::chrono::milliseconds DiagnosticLifetime{1000};  // one deadline per channel
inline constexpr std::size_t MaxDiagnosticPayload = 256;            // bytes per received frame
inline constexpr int MaxExchangeFrames = 16;                        // frames read per request
inline constexpr int MaxDIDSize = 128;                              // data bytes of one DID

// An ECU the OBD provider reads service 0x01 from.
struct DiagnosticTarget {
  std::uint16_t DiagnosticAddress = 0;
  std::string ECUName;
  std::string Protocol;  // "HSFZ" or "DOIP"
  std::uint16_t TesterAddress = 0;
};

// Reads DIDs of the profile's ECU.
class DiagnosticReader {
 public:
  virtual ~DiagnosticReader() = default;
  // Closes the connection (once); later calls return success.
  virtual boost::asio::awaitable<core::Status> Close() = 0;
  // `size` data bytes of `did` from the profile's ECU.
  virtual boost::asio::awaitable<core::Result<Bytes>> ReadDID(std::uint16_t did, int size) = 0;
};

// Reads DIDs of any ECU the profile declares.
class BMWDiagnosticTransport {
 public:
  virtual ~BMWDiagnosticTransport() = default;
  virtual boost::asio::awaitable<core::Status> Connect(std::shared_ptr<core::Scope> ctx) = 0;
  virtual boost::asio::awaitable<core::Status> Disconnect() = 0;
  virtual boost::asio::awaitable<core::Result<Bytes>> ReadDataByIdentifier(std::uint16_t ecu,
                                                                           std::uint16_t did) = 0;
};

// Reads OBD-II service 0x01 PIDs.
class ObdConnection {
 public:
  virtual ~ObdConnection() = default;
  virtual boost::asio::awaitable<core::Status> Close() = 0;
  // The data bytes after the echoed PID (4 for 0x00/0x20/0x40, 2 for 0x0C/0x42).
  virtual boost::asio::awaitable<core::Result<Bytes>> ReadMode01Pid(const DiagnosticTarget& target,
                                                                    std::uint8_t pid) = 0;
};

// Opens a reader for (vehicle, profile): the connection-refused error when the
// profile is not valid or not of the vehicle's protocol; otherwise a connected
// transport (DoIP or HSFZ by the vehicle's protocol), or the error of connecting.
boost::asio::awaitable<core::Result<std::unique_ptr<DiagnosticReader>>> openDiagnostic(
    std::shared_ptr<core::Scope> ctx, const enet::Identity& vehicle, const EcuProfile& profile);

// The opener the profile provider uses (openDiagnostic in the agent; fakes in tests).
using DiagnosticOpener = std::function<boost::asio::awaitable<core::Result<std::unique_ptr<DiagnosticReader>>>(
    std::shared_ptr<core::Scope> ctx, const enet::Identity& vehicle, const EcuProfile& profile)>;

// `size` (1 to 128) bytes of `did` from `ecu` through the transport; another length is
// the invalid-response error.
boost::asio::awaitable<core::Result<Bytes>> readAt(BMWDiagnosticTransport& reader, std::uint16_t ecu,
                                                   std::uint16_t did, int size);
// A profile's read: addressed (readAt) when `ecu` is set and not the profile's ECU
// (the reader must then be a BMWDiagnosticTransport, else the connection-refused error),
// otherwise the reader's ReadDID.
boost::asio::awaitable<core::Result<Bytes>> readProfileDID(DiagnosticReader& reader, std::uint16_t ecu,
                                                           std::uint16_t did, int size,
                                                           const EcuProfile& profile);

}  // namespace telemetry
