// The diagnostic transport: one vehicle, one profile and at most one open
// channel, offered to the providers through two wrappers (one per protocol)
// that are at once a DiagnosticReader, a BMWDiagnosticTransport and an
// ObdConnection. A transport only reads what its profile declares.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "core/scope.h"
#include "enet/identity.h"
#include "telemetry/diagnostic.h"
#include "telemetry/profiles.h"

namespace telemetry {

// How a transport opens its channel: openAddressedDiagnostic in the agent.
using ChannelOpener = std::function<boost::asio::awaitable<core::Result<std::unique_ptr<Diagnostic>>>(
    std::shared_ptr<core::Scope> ctx, const enet::Identity& vehicle, const EcuProfile& profile)>;

class DiagnosticTransport final : public BMWDiagnosticTransport {
 public:
  DiagnosticTransport(const enet::Identity& vehicle, const EcuProfile& profile,
                      ChannelOpener open = openAddressedDiagnostic);

  // Opens the channel; the connection-refused error when one is open already.
  boost::asio::awaitable<core::Status> Connect(std::shared_ptr<core::Scope> ctx) override;
  // The same as Close.
  boost::asio::awaitable<core::Status> Disconnect() override;
  // Closes and forgets the open channel and returns its close error; nothing without one.
  boost::asio::awaitable<core::Status> Close();
  // `size` bytes of `did` from the profile's ECU (readAt).
  boost::asio::awaitable<core::Result<Bytes>> ReadDID(std::uint16_t did, int size);
  // Only a pair (ECU, DID) the profile declares, on an open channel.
  boost::asio::awaitable<core::Result<Bytes>> ReadDataByIdentifier(std::uint16_t ecu, std::uint16_t did) override;
  boost::asio::awaitable<core::Result<Bytes>> ReadMode01Pid(const DiagnosticTarget& target, std::uint8_t pid);

  bool connected() const { return reader_ != nullptr; }
  const enet::Identity& vehicle() const { return vehicle_; }

 private:
  bool declares(std::uint16_t ecu, std::uint16_t did) const;

  enet::Identity vehicle_;
  EcuProfile profile_;
  ChannelOpener open_;
  std::unique_ptr<Diagnostic> reader_;
};

// A transport as the providers see it. The two protocols' wrappers are the
// same operations under two names.
class TransportWrapper : public DiagnosticReader, public BMWDiagnosticTransport, public ObdConnection {
 public:
  explicit TransportWrapper(std::unique_ptr<DiagnosticTransport> transport) : t_(std::move(transport)) {}

  boost::asio::awaitable<core::Status> Close() override { return t_->Close(); }
  boost::asio::awaitable<core::Result<Bytes>> ReadDID(std::uint16_t did, int size) override {
    return t_->ReadDID(did, size);
  }
  boost::asio::awaitable<core::Status> Connect(std::shared_ptr<core::Scope> ctx) override {
    return t_->Connect(std::move(ctx));
  }
  boost::asio::awaitable<core::Status> Disconnect() override { return t_->Disconnect(); }
  boost::asio::awaitable<core::Result<Bytes>> ReadDataByIdentifier(std::uint16_t ecu, std::uint16_t did) override {
    return t_->ReadDataByIdentifier(ecu, did);
  }
  boost::asio::awaitable<core::Result<Bytes>> ReadMode01Pid(const DiagnosticTarget& target,
                                                            std::uint8_t pid) override {
    return t_->ReadMode01Pid(target, pid);
  }

  DiagnosticTransport& transport() { return *t_; }

 private:
  std::unique_ptr<DiagnosticTransport> t_;
};

class DoipDiagnosticTransport final : public TransportWrapper {
 public:
  using TransportWrapper::TransportWrapper;
};

class HsfzDiagnosticTransport final : public TransportWrapper {
 public:
  using TransportWrapper::TransportWrapper;
};

// The wrapper for the transport's vehicle: DoIP for "DOIP", HSFZ for anything else.
std::unique_ptr<TransportWrapper> wrapTransport(std::unique_ptr<DiagnosticTransport> transport);

}  // namespace telemetry
