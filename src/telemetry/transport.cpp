// The diagnostic transport and its wrappers (see transport.h), and the
// opener the profile provider uses.
#include "telemetry/transport.h"

#include <utility>

#include "telemetry/types.h"

// GCC 12 at -O2 inlines the destruction of these coroutines' frames and then
// mistakes the Result<Bytes> held in the frame for a pointer into the frame
// (-Wfree-nonheap-object); the frames are ordinary heap allocations.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif

namespace telemetry {

namespace asio = boost::asio;

DiagnosticTransport::DiagnosticTransport(const enet::Identity& vehicle, const EcuProfile& profile, ChannelOpener open)
    : vehicle_(vehicle), profile_(profile), open_(std::move(open)) {}

asio::awaitable<core::Status> DiagnosticTransport::Connect(std::shared_ptr<core::Scope> ctx) {
  // An open channel is never replaced here, because overwriting reader_ would drop it without
  // awaiting its Close. A failed open leaves reader_ empty, so Connect can be tried again on the
  // same transport.
  if (reader_) co_return ErrConnectionRefused();
  auto opened = co_await open_(ctx, vehicle_, profile_);
  if (!opened) co_return opened.error();
  reader_ = std::move(opened.value());
  co_return core::Status();
}

asio::awaitable<core::Status> DiagnosticTransport::Disconnect() { co_return co_await Close(); }

asio::awaitable<core::Status> DiagnosticTransport::Close() {
  if (!reader_) co_return core::Status();
  // The channel leaves reader_ before the first suspension, so connected() turns false at once and
  // a second Close that arrives meanwhile finds nothing to do. The local keeps the channel alive
  // until its own Close has finished.
  auto reader = std::move(reader_);
  co_return co_await reader->Close();
}

asio::awaitable<core::Result<Bytes>> DiagnosticTransport::ReadDID(std::uint16_t did, int size) {
  // Passing *this sends the request back through ReadDataByIdentifier, so a DID read this way must
  // also be declared for the profile's ECU.
  auto result = co_await readAt(*this, profile_.ECU, did, size);
  co_return result;
}

// An entry whose ECU is 0 stands for the profile's own. With profile ECU 0x12, an entry (0,
// 0x1234) permits the pair (0x12, 0x1234). The `ecu` argument gets no such translation, so callers
// pass the resolved address.
bool DiagnosticTransport::declares(std::uint16_t ecu, std::uint16_t did) const {
  auto is = [&](std::uint16_t entryECU, std::uint16_t entryDID) {
    return (entryECU == 0 ? profile_.ECU : entryECU) == ecu && entryDID == did;
  };
  for (const Identification& entry : profile_.Identity) {
    if (is(entry.ECU, entry.DID)) return true;
  }
  for (const auto* m : {&profile_.Battery, &profile_.Ignition, &profile_.Engine}) {
    if (*m && is((*m)->ECU, (*m)->DID)) return true;
  }
  return false;
}

asio::awaitable<core::Result<Bytes>> DiagnosticTransport::ReadDataByIdentifier(std::uint16_t ecu, std::uint16_t did) {
  if (!reader_ || !declares(ecu, did)) co_return ErrConnectionRefused();
  auto result = co_await reader_->ReadDataByIdentifier(ecu, did);
  co_return result;
}

asio::awaitable<core::Result<Bytes>> DiagnosticTransport::ReadMode01Pid(const DiagnosticTarget& target,
                                                                        std::uint8_t pid) {
  if (!reader_) co_return ErrConnectionRefused();
  auto result = co_await reader_->ReadMode01Pid(target, pid);
  co_return result;
}

std::unique_ptr<TransportWrapper> wrapTransport(std::unique_ptr<DiagnosticTransport> transport) {
  // The protocol is read before the move, while `transport` still owns the object; it must not be
  // null.
  if (transport->vehicle().Protocol == enet::ProtocolDoIP) {
    return std::make_unique<DoipDiagnosticTransport>(std::move(transport));
  }
  return std::make_unique<HsfzDiagnosticTransport>(std::move(transport));
}

asio::awaitable<core::Result<std::unique_ptr<DiagnosticReader>>> openDiagnostic(std::shared_ptr<core::Scope> ctx,
                                                                                const enet::Identity& vehicle,
                                                                                const EcuProfile& profile) {
  if (!profile.valid() || profile.Protocol != vehicle.Protocol) co_return ErrConnectionRefused();
  auto wrapper = wrapTransport(std::make_unique<DiagnosticTransport>(vehicle, profile));
  // When Connect fails no channel is held, so the wrapper can simply be destroyed on return
  // without a Close.
  if (auto connected = co_await wrapper->Connect(ctx); !connected) co_return connected.error();
  co_return std::unique_ptr<DiagnosticReader>(std::move(wrapper));
}

asio::awaitable<core::Result<Bytes>> readAt(BMWDiagnosticTransport& reader, std::uint16_t ecu, std::uint16_t did,
                                            int size) {
  // Checked before anything is sent, which also rules out a negative size wrapping to a huge
  // number in the cast below.
  if (size < 1 || size > MaxDIDSize) co_return ErrInvalidResponse();
  auto data = co_await reader.ReadDataByIdentifier(ecu, did);
  if (!data) co_return data.error();
  // The length must match exactly: for size 2, answers of 1 and 3 bytes are both invalid. Callers
  // can then index `size` bytes without checking again.
  if (data->size() != static_cast<std::size_t>(size)) co_return ErrInvalidResponse();
  co_return std::move(data.value());
}

asio::awaitable<core::Result<Bytes>> readProfileDID(DiagnosticReader& reader, std::uint16_t ecu, std::uint16_t did,
                                                    int size, const EcuProfile& profile) {
  // With profile ECU 0x12, `ecu` 0 or 0x12 takes the plain ReadDID below, which every
  // DiagnosticReader has. Another address, say 0x40, needs a reader that is also a
  // BMWDiagnosticTransport, as the wrappers from openDiagnostic are; the cast finds that second
  // base at run time.
  if (ecu != 0 && ecu != profile.ECU) {
    auto* addressed = dynamic_cast<BMWDiagnosticTransport*>(&reader);
    if (addressed == nullptr) co_return ErrConnectionRefused();
    auto result = co_await readAt(*addressed, ecu, did, size);
    co_return result;
  }
  auto result = co_await reader.ReadDID(did, size);
  co_return result;
}

}  // namespace telemetry
