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

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/channel.h"
#include "core/error.h"
#include "core/scope.h"
#include "enet/doip.h"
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
  bool operator==(const DiagnosticTarget&) const = default;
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

// The frames are the HSFZ frame and the DoIP generic header of enet
// (vehicle_transport.h, doip.h), on the gateway's diagnostic ports there.

// HSFZ control words.
namespace hsfz {
inline constexpr std::uint16_t Diagnostic = 0x0001;
inline constexpr std::uint16_t Acknowledge = 0x0002;
inline constexpr std::uint16_t AliveCheck = 0x0012;
inline constexpr std::uint16_t AliveCheckResponse = 0x0013;
inline constexpr std::uint16_t FirstGatewayError = 0x0040;  // this and above: refused
}  // namespace hsfz

// DoIP payload types.
namespace doip {
inline constexpr std::uint16_t RoutingActivationRequest = 0x0005;
inline constexpr std::uint16_t RoutingActivationResponse = 0x0006;
inline constexpr std::uint16_t AliveCheckRequest = 0x0007;
inline constexpr std::uint16_t AliveCheckResponse = 0x0008;
inline constexpr std::uint16_t Diagnostic = 0x8001;
inline constexpr std::uint16_t PositiveAck = 0x8002;
inline constexpr std::uint16_t NegativeAck = 0x8003;
inline constexpr std::uint8_t RoutingActivated = 0x10;  // response code
}  // namespace doip

// UDS service ids and negative response codes the channel knows.
namespace uds {
inline constexpr std::uint8_t ReadDataByIdentifier = 0x22;
inline constexpr std::uint8_t ShowCurrentData = 0x01;  // OBD-II mode 0x01
inline constexpr std::uint8_t PositiveOffset = 0x40;
inline constexpr std::uint8_t Negative = 0x7F;
inline constexpr std::uint8_t ResponsePending = 0x78;
inline constexpr std::uint8_t RequestOutOfRange = 0x31;
inline constexpr std::uint8_t ServiceNotSupported = 0x11;
inline constexpr std::uint8_t SubFunctionNotSupported = 0x12;
}  // namespace uds

// One open channel to the gateway. Made by newDiagnostic (or
// openAddressedDiagnostic); used by one task at a time; closed by Close(),
// which may run while the caller's scope ends on another thread. The
// io_context that runs the connection must run on one thread (or a strand).
class Diagnostic final : public DiagnosticReader {
 public:
  struct Frame {
    std::uint16_t type = 0;  // DoIP payload type or HSFZ control word
    Bytes payload;
  };

  // Use newDiagnostic.
  Diagnostic(std::shared_ptr<core::Scope> ctx, boost::asio::ip::tcp::socket conn, std::uint8_t version,
             const EcuProfile& profile);
  ~Diagnostic() override;
  Diagnostic(const Diagnostic&) = delete;
  Diagnostic& operator=(const Diagnostic&) = delete;

  // The first call closes the connection (or, when the caller's scope has
  // already ended, waits until its hook has closed it) and returns the close
  // error; later calls return success.
  boost::asio::awaitable<core::Status> Close() override;
  // `size` (1 to 128) data bytes of `did` from the profile's ECU.
  boost::asio::awaitable<core::Result<Bytes>> ReadDID(std::uint16_t did, int size) override;
  // The data of `did` from `ecu`, of any length from 1 to 128 bytes.
  boost::asio::awaitable<core::Result<Bytes>> ReadDataByIdentifier(std::uint16_t ecu, std::uint16_t did);
  // OBD-II mode 0x01 PID of the target (which must be the channel's ECU and tester).
  boost::asio::awaitable<core::Result<Bytes>> ReadMode01Pid(const DiagnosticTarget& target, std::uint8_t pid);

  // Called with every UDS response taken from a diagnostic message; for tests and probes.
  std::function<void(std::span<const std::uint8_t>)> responseCapture;

  bool doip() const { return doip_; }

  // One frame out and one frame in, bounded by the channel's deadline. Used by
  // the exchange and by the routing activation.
  boost::asio::awaitable<core::Status> write(std::uint16_t type, std::span<const std::uint8_t> payload);
  boost::asio::awaitable<core::Result<Frame>> read();
  // Sends `request` (never empty) to `ecu` and returns its one final UDS response.
  boost::asio::awaitable<core::Result<Bytes>> exchange(std::uint16_t ecu, std::span<const std::uint8_t> request);

 private:
  friend boost::asio::awaitable<core::Result<std::unique_ptr<Diagnostic>>> newDiagnostic(
      std::shared_ptr<core::Scope> ctx, boost::asio::ip::tcp::socket&& conn, std::uint8_t version,
      const EcuProfile& profile);

  // What the cancellation hook shares with the channel: it may outlive it.
  struct Connection {
    explicit Connection(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
    boost::asio::ip::tcp::socket socket;
    core::Signal stopped;  // raised once the hook has closed the socket
  };

  boost::asio::awaitable<core::Status> activateRouting();
  boost::asio::awaitable<core::Result<Bytes>> readData(std::uint16_t ecu, std::uint16_t did, int size);
  // The error to report for a failed socket operation: the channel's own end
  // (deadline or the caller's scope) when that is why it failed.
  core::Error ioError(std::string_view what, const boost::system::error_code& ec) const;
  // Reads until `n` bytes are buffered.
  boost::asio::awaitable<core::Status> fill(std::size_t n);
  // The channel may still read and write (its life has not ended).
  bool live() const { return !life_->ended(); }

  std::shared_ptr<Connection> conn_;
  EcuProfile p_;
  std::uint8_t version_;
  bool doip_;
  std::shared_ptr<core::Scope> life_;  // the one deadline: the caller's scope, at most 1 s
  core::HookGuard stop_;               // the hook on the caller's scope: closes
  core::HookGuard expire_;             // the hook on life_: cancels pending operations
  bool once_ = false;
  // Received bytes not yet taken by read(): never more than one frame of the
  // largest size, so a frame is never read past its 256 payload bytes' worth.
  std::array<std::uint8_t, enet::DoIPHeaderSize + MaxDiagnosticPayload> in_{};
  std::size_t have_ = 0;
};

// Prepares a channel on an open connection: the hook on `ctx`, the one
// deadline, and for DoIP (`version` 2 or 3; 0 means HSFZ) the routing
// activation. `conn` is moved from; co_await the call at once. A refused
// activation closes the channel and gives the connection-refused error.
boost::asio::awaitable<core::Result<std::unique_ptr<Diagnostic>>> newDiagnostic(
    std::shared_ptr<core::Scope> ctx, boost::asio::ip::tcp::socket&& conn, std::uint8_t version,
    const EcuProfile& profile);

// Checks the vehicle and the profile's addresses, dials the gateway's
// diagnostic port through the discovered interface (1 s) and prepares the channel.
boost::asio::awaitable<core::Result<std::unique_ptr<Diagnostic>>> openAddressedDiagnostic(
    std::shared_ptr<core::Scope> ctx, const enet::Identity& vehicle, const EcuProfile& profile);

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
