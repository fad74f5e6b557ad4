// The standard OBD-II provider: the telemetry provider the session installs.
//
// It needs no vehicle-specific profile. It probes a short list of candidate
// powertrain ECU addresses (DME/DDE) for the OBD-II service 0x01 PIDs they
// support, then reads engine speed (PID 0x0C, used only for the engine state)
// and control-module voltage (PID 0x42, published as battery voltage). The
// ignition comes from an ignition-only profile provider. Capability discovery
// probes one candidate per step under 250 ms each and resumes across reads
// when a read's deadline interrupts it; the first read for a vehicle only
// discovers. The provider writes its own diagnostic log lines, rate-limited
// per kind of line.
//
// Called by one read task at a time; no locks.
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "core/scope.h"
#include "enet/identity.h"
#include "telemetry/diagnostic.h"
#include "telemetry/engine.h"
#include "telemetry/provider.h"
#include "telemetry/registry.h"

namespace telemetry {

inline constexpr std::string_view StandardObdProfileID = "BMW_STANDARD_OBD";
inline constexpr std::size_t MaxObdCandidates = 8;
inline constexpr std::chrono::milliseconds ObdConnectionTimeout{250};  // one candidate probe, or one batch
inline constexpr std::int64_t ObdLogIntervalMs = 30000;                // between two lines of one key

inline constexpr std::uint8_t PidEngineRpm = 0x0C;
inline constexpr std::uint8_t PidControlModuleVoltage = 0x42;

inline constexpr double MaxObdEngineRpm = 16383.75;  // (256*255 + 255) / 4
inline constexpr double MaxObdVoltage = 30.0;

// Engine state before the debounce: "RUNNING", "OFF" or "UNKNOWN".
inline constexpr std::string_view ObdEngineOff = "OFF";

// The candidates tried when no topology is given: the primary and the
// secondary powertrain address with the protocol's tester address. Empty for
// a protocol other than HSFZ and DoIP.
std::vector<DiagnosticTarget> defaultObdCandidates(const enet::Identity& vehicle);

// A powertrain (DME/DDE) target of `protocol` with addresses the protocol can carry.
bool validObdTarget(const DiagnosticTarget& target, std::string_view protocol);

// The PIDs one support bitmap (PID 0x00, 0x20 or 0x40) reports: the top bit
// of the first byte stands for base + 1, the lowest bit of the last for
// base + 0x20. The invalid-response error for another base or length.
core::Result<std::set<std::uint8_t>> DecodeSupportedPIDs(std::uint8_t base, std::span<const std::uint8_t> data);

// The engine speed (rpm) or control-module voltage (V) of a 2-byte answer;
// nothing for another length or a value outside the accepted range
// (0 to 16383.75 rpm; above 0 up to 30 V).
std::optional<double> decodeEngineRPM(std::span<const std::uint8_t> data);
std::optional<double> decodeControlModuleVoltage(std::span<const std::uint8_t> data);

using ObdOpener = std::function<boost::asio::awaitable<core::Result<std::unique_ptr<ObdConnection>>>(
    std::shared_ptr<core::Scope> ctx, const enet::Identity& vehicle, const DiagnosticTarget& target)>;

// Opens a diagnostic channel over the vehicle's protocol from the target's
// tester address to its ECU. The connection-refused error when the target is
// of another protocol or its addresses are not usable.
boost::asio::awaitable<core::Result<std::unique_ptr<ObdConnection>>> openObdConnection(
    std::shared_ptr<core::Scope> ctx, const enet::Identity& vehicle, const DiagnosticTarget& target);

class StandardObdProvider final : public BMWTelemetryProvider {
 public:
  // Replaces the default candidates when set.
  std::function<std::vector<DiagnosticTarget>(const enet::Identity&)> Topology;
  ObdOpener open;
  std::unique_ptr<ProfileProvider> ignition;  // ignition-only; may be empty
  // Takes one formatted log line; may be empty (no logging).
  std::function<void(std::string_view)> Logf;
  std::function<std::int64_t()> now;  // monotonic milliseconds (debounce, log rate limit)

  StandardObdProvider();
  ~StandardObdProvider() override;

  // A sample of battery voltage, engine state and ignition; the error only
  // when discovery was cancelled (a deadline is not an error of the read).
  boost::asio::awaitable<Reading> Read(std::shared_ptr<core::Scope> ctx, const enet::Identity& vehicle) override;
  // Forgets everything learned about the vehicle, the debounce, the log
  // limits, and resets the ignition provider.
  void Reset() override;

  // Capability discovery; the context's error when it is interrupted (the
  // candidate being probed is probed again by the next call).
  boost::asio::awaitable<core::Status> Initialise(std::shared_ptr<core::Scope> ctx, const enet::Identity& vehicle);

  // Switches `provider` to ignition-only and makes it the ignition source.
  void SetIgnitionProvider(std::unique_ptr<ProfileProvider> provider);

  bool SupportsPid(std::uint8_t pid) const;

  boost::asio::awaitable<std::optional<double>> ReadEngineRpm(std::shared_ptr<core::Scope> ctx);
  boost::asio::awaitable<std::optional<double>> ReadBatteryVoltage(std::shared_ptr<core::Scope> ctx);
  // "RUNNING", "OFF" or "UNKNOWN" after the debounce.
  boost::asio::awaitable<std::string> ReadEngineState(std::shared_ptr<core::Scope> ctx);

  // Logs through Logf unless a line with the same key was logged less than 30 s ago.
  void logLimited(const std::string& key, const char* format, ...) __attribute__((format(printf, 3, 4)));

  bool initialised() const { return initialised_; }
  const std::vector<DiagnosticTarget>& candidates() const { return candidates_; }
  std::size_t nextCandidate() const { return nextCandidate_; }
  // The current status of PID 0x0C or 0x42 ("" before discovery started).
  std::string reason(std::uint8_t pid) const;
  const engineDebounce& engine() const { return engine_; }

 private:
  // The data bytes of one PID; nothing when it is unsupported or the read failed.
  boost::asio::awaitable<std::optional<Bytes>> read(std::shared_ptr<core::Scope> ctx, std::uint8_t pid);
  boost::asio::awaitable<std::optional<double>> readValue(std::shared_ptr<core::Scope> ctx, std::uint8_t pid,
                                                          std::optional<double> (*decode)(std::span<const std::uint8_t>));
  boost::asio::awaitable<void> closeConnection();
  // Drops the connection without waiting (its channel closes its socket).
  void dropConnection();
  void log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void vlog(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

  enet::Identity vehicle_;
  bool started_ = false;
  bool initialised_ = false;
  std::vector<DiagnosticTarget> candidates_;
  std::size_t nextCandidate_ = 0;
  std::map<std::uint8_t, DiagnosticTarget> targets_;
  std::map<std::uint8_t, bool> supported_;
  std::map<std::uint8_t, std::string> reasons_;
  engineDebounce engine_;
  std::unique_ptr<ObdConnection> connection_;
  DiagnosticTarget connectedTarget_;
  std::shared_ptr<core::Scope> connectionScope_;  // the connection's 250 ms; ended to release it
  bool batch_ = false;
  std::map<std::string, std::int64_t> lastLog_;
};

// The provider the agent installs: the diagnostic channel as opener, an
// ignition-only profile provider over the default profiles, and the agent's log.
std::unique_ptr<StandardObdProvider> NewStandardObdProvider();

}  // namespace telemetry
