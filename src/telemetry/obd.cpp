// OBD-II mode 0x01 over the diagnostic channel: the few PIDs the standard
// provider reads, each with the data length the answer must have.
#include <array>
#include <optional>

#include "telemetry/diagnostic.h"
#include "telemetry/types.h"

namespace telemetry {

namespace {

// Data bytes after the echoed PID, for the PIDs the agent asks for.
std::optional<std::size_t> mode01Length(std::uint8_t pid) {
  switch (pid) {
    case 0x00:  // supported PIDs 0x01-0x20
    case 0x20:  // supported PIDs 0x21-0x40
    case 0x40:  // supported PIDs 0x41-0x60
      return 4;
    case 0x0C:  // engine speed
    case 0x42:  // control module voltage
      return 2;
    default:
      return std::nullopt;
  }
}

}  // namespace

boost::asio::awaitable<core::Result<Bytes>> Diagnostic::ReadMode01Pid(const DiagnosticTarget& target,
                                                                      std::uint8_t pid) {
  const auto length = mode01Length(pid);
  if (!length || target.Protocol != p_.Protocol || target.DiagnosticAddress != p_.ECU ||
      target.TesterAddress != p_.Tester) {
    co_return ErrConnectionRefused();
  }
  const std::array<std::uint8_t, 2> request{uds::ShowCurrentData, pid};
  auto response = co_await exchange(target.DiagnosticAddress, request);
  if (!response) co_return response.error();
  const Bytes& r = *response;
  if (r.size() == 3 && r[0] == uds::Negative && r[1] == uds::ShowCurrentData) co_return ErrMeasurementUnavailable();
  if (r.size() != 2 + *length || r[0] != uds::ShowCurrentData + uds::PositiveOffset || r[1] != pid) {
    co_return ErrInvalidResponse();
  }
  co_return Bytes(r.begin() + 2, r.end());
}

}  // namespace telemetry
