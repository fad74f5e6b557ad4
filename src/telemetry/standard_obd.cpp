// The standard OBD-II provider (see standard_obd.h): candidates, capability
// discovery, reads in batches over one short-lived connection, and the sample.
#include "telemetry/standard_obd.h"

#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <utility>

#include "core/clock.h"
#include "core/log.h"
#include "telemetry/transport.h"
#include "telemetry/types.h"

// GCC 12 at -O2 mistakes Result<Bytes> values held in coroutine frames for
// pointers into the frame (-Wfree-nonheap-object); see transport.cpp.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif

namespace telemetry {

namespace asio = boost::asio;

namespace {

constexpr std::uint16_t PrimaryPowertrainAddress = 0x12;
constexpr std::uint16_t SecondaryPowertrainAddress = 0x13;
constexpr std::string_view PrimaryPowertrainName = "DME/DDE candidate";
constexpr std::string_view SecondaryPowertrainName = "DME/DDE secondary candidate";
constexpr std::uint16_t HsfzObdTester = 0xF4;
constexpr std::uint16_t DoipObdTester = 0x0EF3;

// Each base answers for the 32 PIDs after it: 0x00 for 0x01 to 0x20, 0x20 for 0x21 to 0x40, 0x40
// for 0x41 to 0x60. The order matters, because a mask's last bit says whether the next base may be
// asked.
constexpr std::uint8_t SupportBases[] = {0x00, 0x20, 0x40};
constexpr std::uint8_t SignalPids[] = {PidEngineRpm, PidControlModuleVoltage};

// Log keys: each kind of line has its own 30 s limit.
constexpr const char* LogDiscovery = "discovery";
constexpr const char* LogDiscoveryError = "discovery-error";
constexpr const char* LogReadFailure = "read-failure";
constexpr const char* LogActive = "active";
constexpr const char* LogUnavailable = "unavailable";

// The first pass only measures the text. It works on a copy because a va_list that has been read
// through can't be used again, and the second pass still needs `args`. An empty result and a
// formatting error both give an empty string.
std::string vformat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Compares the first three characters without regard to case. The cast to unsigned char is needed
// because toupper is undefined for negative char values.
bool startsWithPowertrain(std::string_view name) {
  if (name.size() < 3) return false;
  std::string head;
  for (char c : name.substr(0, 3)) head.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return head == "DME" || head == "DDE";
}

// Reads a big-endian 16-bit number and scales it: 1A F8 with divisor 4 is 6904 / 4 = 1726. A wrong
// length, a value above `max` or a forbidden zero gives nothing, so callers never see a clamped
// value.
std::optional<double> twoByteValue(std::span<const std::uint8_t> data, double divisor, bool zeroAllowed,
                                   double max) {
  if (data.size() != 2) return std::nullopt;
  const double v = (256.0 * data[0] + data[1]) / divisor;
  if (!std::isfinite(v) || v < 0 || (!zeroAllowed && v == 0) || v > max) return std::nullopt;
  return v;
}

}  // namespace

// The order is the probing order, and for a PID that both ECUs support the first one keeps it. An
// unknown protocol gives no candidates; discovery then finishes at once with both signals
// unsupported.
std::vector<DiagnosticTarget> defaultObdCandidates(const enet::Identity& vehicle) {
  std::uint16_t tester = 0;
  if (vehicle.Protocol == enet::ProtocolHSFZ) {
    tester = HsfzObdTester;
  } else if (vehicle.Protocol == enet::ProtocolDoIP) {
    tester = DoipObdTester;
  } else {
    return {};
  }
  return {
      DiagnosticTarget{PrimaryPowertrainAddress, std::string(PrimaryPowertrainName), vehicle.Protocol, tester},
      DiagnosticTarget{SecondaryPowertrainAddress, std::string(SecondaryPowertrainName), vehicle.Protocol, tester},
  };
}

// Also filters what a custom Topology offers, so discovery only contacts targets named as
// powertrain ECUs on the vehicle's own protocol. HSFZ addresses must fit in one byte.
bool validObdTarget(const DiagnosticTarget& target, std::string_view protocol) {
  const bool hsfz = protocol == enet::ProtocolHSFZ;
  if (!hsfz && protocol != enet::ProtocolDoIP) return false;
  if (!startsWithPowertrain(target.ECUName) || target.Protocol != protocol) return false;
  if (target.DiagnosticAddress == 0 || target.TesterAddress == 0 || target.DiagnosticAddress == target.TesterAddress) {
    return false;
  }
  return !hsfz || (target.DiagnosticAddress < 256 && target.TesterAddress < 256);
}

// The most significant bit stands for base + 1 and the least significant for base + 0x20. With
// base 0x00, the bytes 00 10 00 00 set bit 20, so i is 11 and the set holds PID 0x0C.
core::Result<std::set<std::uint8_t>> DecodeSupportedPIDs(std::uint8_t base, std::span<const std::uint8_t> data) {
  if (data.size() != 4 || (base != 0x00 && base != 0x20 && base != 0x40)) return ErrInvalidResponse();
  const std::uint32_t bits = static_cast<std::uint32_t>(data[0]) << 24 | static_cast<std::uint32_t>(data[1]) << 16 |
                             static_cast<std::uint32_t>(data[2]) << 8 | data[3];
  std::set<std::uint8_t> pids;
  for (int i = 0; i < 32; ++i) {
    if (bits & (std::uint32_t{1} << (31 - i))) pids.insert(static_cast<std::uint8_t>(base + 1 + i));
  }
  return pids;
}

// Zero is a valid answer here: it is how ReadEngineState recognises an engine that is not turning.
std::optional<double> decodeEngineRPM(std::span<const std::uint8_t> data) {
  return twoByteValue(data, 4, true, MaxObdEngineRpm);
}

// The raw value is in millivolts: 36 B0 is 14000, which gives 14.0. Zero is rejected as no
// measurement.
std::optional<double> decodeControlModuleVoltage(std::span<const std::uint8_t> data) {
  return twoByteValue(data, 1000, false, MaxObdVoltage);
}

asio::awaitable<core::Result<std::unique_ptr<ObdConnection>>> openObdConnection(std::shared_ptr<core::Scope> ctx,
                                                                                const enet::Identity& vehicle,
                                                                                const DiagnosticTarget& target) {
  if (target.Protocol != vehicle.Protocol) co_return ErrConnectionRefused();
  // A built-in record for the one target: the channel checks its addresses
  // when it opens and every mode 0x01 request against them.
  EcuProfile profile;
  profile.ID = std::string(StandardObdProfileID);
  profile.Protocol = vehicle.Protocol;
  profile.Tester = target.TesterAddress;
  profile.ECU = target.DiagnosticAddress;
  auto wrapper = wrapTransport(std::make_unique<DiagnosticTransport>(vehicle, profile));
  if (auto connected = co_await wrapper->Connect(ctx); !connected) co_return connected.error();
  co_return std::unique_ptr<ObdConnection>(std::move(wrapper));
}

// ---------------------------------------------------------------------------
// The provider

StandardObdProvider::StandardObdProvider() : now([] { return core::MonotonicMs(); }) {}

// A destructor can't await Close(), so the connection is just destroyed and its scope cancelled.
StandardObdProvider::~StandardObdProvider() { dropConnection(); }

// Battery and engine come from OBD-II here, so the profile provider is restricted to the ignition
// signal. A null provider is allowed; Read() then leaves the ignition as it is in an unknown
// sample.
void StandardObdProvider::SetIgnitionProvider(std::unique_ptr<ProfileProvider> provider) {
  if (provider) provider->ignitionOnly = true;
  ignition = std::move(provider);
}

bool StandardObdProvider::SupportsPid(std::uint8_t pid) const {
  auto it = supported_.find(pid);
  return it != supported_.end() && it->second;
}

// Empty for a PID without an entry, as before the first Initialise(); Read() turns that into an
// unsupported status.
std::string StandardObdProvider::reason(std::uint8_t pid) const {
  auto it = reasons_.find(pid);
  return it == reasons_.end() ? std::string() : it->second;
}

void StandardObdProvider::log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog(format, args);
  va_end(args);
}

// The time is stored only when a line is written, so suppressed lines don't extend the wait. The
// limit is per key, not per text: when two candidates fail in quick succession, only the first
// failure is logged.
void StandardObdProvider::logLimited(const std::string& key, const char* format, ...) {
  if (!Logf) return;
  const std::int64_t t = now();
  auto last = lastLog_.find(key);
  if (last != lastLog_.end() && t - last->second < ObdLogIntervalMs) return;
  lastLog_[key] = t;
  va_list args;
  va_start(args, format);
  vlog(format, args);
  va_end(args);
}

void StandardObdProvider::vlog(const char* format, va_list args) {
  if (Logf) Logf(vformat(format, args));
}

// The way to let go of a connection where nothing can be awaited. It may be called repeatedly or
// with nothing open, and it also releases a scope whose opening failed.
void StandardObdProvider::dropConnection() {
  connection_.reset();
  if (connectionScope_) {
    connectionScope_->cancel();
    connectionScope_.reset();
  }
}

asio::awaitable<void> StandardObdProvider::closeConnection() {
  // Moving the connection out first leaves connection_ empty while Close() is awaited. The scope
  // it was opened with is cancelled only afterwards, so that the close can still finish.
  auto connection = std::move(connection_);
  if (connection) (void)co_await connection->Close();
  dropConnection();
}

// Forgets everything learned about the vehicle, including the log limits, so the next read
// discovers again. vehicle_ may keep its old value because Initialise() overwrites it when
// started_ is false.
void StandardObdProvider::Reset() {
  dropConnection();
  started_ = false;
  initialised_ = false;
  candidates_.clear();
  nextCandidate_ = 0;
  targets_.clear();
  supported_.clear();
  reasons_.clear();
  lastLog_.clear();
  engine_ = {};
  if (ignition) ignition->Reset();
}

// started_ means the candidate list is built, initialised_ that the pass is complete. A call whose
// context ends between the two returns the error, and the next call goes on at nextCandidate_. A
// candidate that can't be reached is not an error of this method; it shows only in reasons_.
asio::awaitable<core::Status> StandardObdProvider::Initialise(std::shared_ptr<core::Scope> ctx,
                                                              const enet::Identity& vehicle) {
  if (started_ && !(vehicle_ == vehicle)) Reset();
  if (initialised_) co_return core::Status();
  if (!started_) {
    started_ = true;
    vehicle_ = vehicle;
    targets_.clear();
    supported_.clear();
    // Unsupported is the starting verdict and stands if the ECUs answer but don't list the PID. A
    // failed probe replaces it below, so "not offered" and "could not ask" stay distinct.
    reasons_ = {{PidEngineRpm, std::string(reason::Unsupported)},
                {PidControlModuleVoltage, std::string(reason::Unsupported)}};
    const std::vector<DiagnosticTarget> offered = Topology ? Topology(vehicle) : defaultObdCandidates(vehicle);
    candidates_.clear();
    std::set<std::uint16_t> kept;
    for (const DiagnosticTarget& c : offered) {
      if (candidates_.size() == MaxObdCandidates) break;
      // Validity is tested first, so a rejected entry doesn't reserve its address and a later
      // valid entry with the same address is still accepted.
      if (!validObdTarget(c, vehicle.Protocol) || !kept.insert(c.DiagnosticAddress).second) continue;
      candidates_.push_back(c);
    }
    nextCandidate_ = 0;
    logLimited(LogDiscovery, "OBD-II capability discovery (%s)", vehicle.Protocol.c_str());
  }

  while (nextCandidate_ < candidates_.size()) {
    if (ctx->ended()) co_return ctx->err();
    const DiagnosticTarget target = candidates_[nextCandidate_];
    std::optional<core::Error> failure;
    // Each candidate gets a new time limit, so one that doesn't answer can't use up the next
    // one's.
    auto probe = ctx->childWithDeadline(ObdConnectionTimeout);
    auto opened = co_await open(probe, vehicle_, target);
    if (!opened) {
      failure = opened.error();
    } else {
      std::unique_ptr<ObdConnection> connection = std::move(opened.value());
      for (std::uint8_t base : SupportBases) {
        auto data = co_await connection->ReadMode01Pid(target, base);
        if (!data) {
          failure = data.error();
          break;
        }
        auto pids = DecodeSupportedPIDs(base, *data);
        if (!pids) {
          failure = pids.error();
          break;
        }
        for (std::uint8_t pid : *pids) {
          supported_[pid] = true;
          // try_emplace keeps the first ECU that reported the PID, so a later candidate only fills
          // gaps. What was decoded before a later mask fails is kept as well.
          targets_.try_emplace(pid, target);
        }
        // The mask for base 0x00 must list PID 0x20 before base 0x20 is asked, and that one PID
        // 0x40. An ECU that stops the chain early is done without a failure.
        if (!pids->contains(static_cast<std::uint8_t>(base + 0x20))) break;
      }
      (void)co_await connection->Close();
    }
    probe->cancel();
    // Returning before the index advances makes the next call probe this candidate again, and
    // keeps a failure caused by the cancellation out of reasons_.
    if (ctx->ended()) co_return ctx->err();
    ++nextCandidate_;
    if (failure) {
      const std::string_view why = errorReason(*failure);
      for (std::uint8_t pid : SignalPids) {
        // Only signals still missing take the failure, so a PID already found on an earlier ECU is
        // unaffected. If several candidates fail, the last reason remains.
        if (!SupportsPid(pid)) reasons_[pid] = std::string(why);
      }
      logLimited(LogDiscoveryError, "OBD-II candidate 0x%04X unavailable: %.*s", target.DiagnosticAddress,
                 static_cast<int>(why.size()), why.data());
    }
    if (SupportsPid(PidEngineRpm) && SupportsPid(PidControlModuleVoltage)) break;
  }

  // Set even when no candidate answered: discovery is not repeated until Reset() or a different
  // vehicle.
  initialised_ = true;
  for (std::uint8_t pid : SignalPids) {
    std::string text;
    if (SupportsPid(pid)) {
      // Supported but not read yet. The first read() replaces this with the available status or
      // the reason it failed.
      reasons_[pid] = std::string(reason::Unavailable);
      text = "SUPPORTED";
    } else if (reasons_[pid] == reason::Unsupported) {
      text = "NOT SUPPORTED";
    } else {
      text = "UNAVAILABLE (" + reasons_[pid] + ")";
    }
    auto target = targets_.find(pid);
    const DiagnosticTarget none;
    const DiagnosticTarget& t = target == targets_.end() ? none : target->second;
    log("Mode 01 PID 0x%02X: %s; powertrain ECU: %s 0x%04X", pid, text.c_str(), t.ECUName.c_str(),
        t.DiagnosticAddress);
  }
  co_return core::Status();
}

// Gives the raw answer or nothing, with the cause in reasons_. An unsupported PID returns early
// and keeps the reason discovery gave it.
asio::awaitable<std::optional<Bytes>> StandardObdProvider::read(std::shared_ptr<core::Scope> ctx, std::uint8_t pid) {
  if (!SupportsPid(pid)) co_return std::nullopt;
  // at() can't throw here, because discovery fills supported_ and targets_ together. The local
  // copy also gives `open` a reference that stays valid while it is awaited.
  const DiagnosticTarget target = targets_.at(pid);
  // The two signals may live on different ECUs, and a connection serves just one target.
  if (connection_ && !(connectedTarget_ == target)) co_await closeConnection();

  std::optional<core::Error> failure;
  std::optional<Bytes> data;
  if (!connection_) {
    dropConnection();
    // Within a batch this scope outlasts the call, so its single time limit starts at opening and
    // also spans the second PID's read on the same connection.
    connectionScope_ = ctx->childWithDeadline(ObdConnectionTimeout);
    auto opened = co_await open(connectionScope_, vehicle_, target);
    if (opened) {
      connection_ = std::move(opened.value());
      connectedTarget_ = target;
    } else {
      failure = opened.error();
    }
  }
  if (connection_) {
    auto answer = co_await connection_->ReadMode01Pid(target, pid);
    if (answer) {
      reasons_[pid] = std::string(reason::Available);
      data = std::move(answer.value());
    } else {
      failure = answer.error();
    }
  }
  // Outside a batch each read closes its own connection. After a failure it is closed in a batch
  // too, so the next PID starts on a new one instead of inheriting a broken exchange.
  if (!batch_ || failure) co_await closeConnection();
  if (failure) {
    const std::string_view why = errorReason(*failure);
    reasons_[pid] = std::string(why);
    logLimited(LogReadFailure, "Standard OBD telemetry read unavailable (PID 0x%02X): %.*s", pid,
               static_cast<int>(why.size()), why.data());
  }
  co_return data;
}

asio::awaitable<std::optional<double>> StandardObdProvider::readValue(
    std::shared_ptr<core::Scope> ctx, std::uint8_t pid, std::optional<double> (*decode)(std::span<const std::uint8_t>)) {
  auto data = co_await read(ctx, pid);
  std::optional<double> value;
  if (data) value = decode(*data);
  // The ECU answered, so read() marked the PID available, but the bytes didn't decode. Other
  // reasons are left alone because they already tell why there is no value.
  if (!value && reasons_[pid] == reason::Available) reasons_[pid] = std::string(reason::InvalidResponse);
  co_return value;
}

asio::awaitable<std::optional<double>> StandardObdProvider::ReadEngineRpm(std::shared_ptr<core::Scope> ctx) {
  auto value = co_await readValue(ctx, PidEngineRpm, decodeEngineRPM);
  co_return value;
}

asio::awaitable<std::optional<double>> StandardObdProvider::ReadBatteryVoltage(std::shared_ptr<core::Scope> ctx) {
  auto value = co_await readValue(ctx, PidControlModuleVoltage, decodeControlModuleVoltage);
  co_return value;
}

// A failed RPM read is passed on as unknown, not as off: missing data must not look like a stopped
// engine. Each call feeds the debounce once, so calling it more often changes how quickly a state
// is accepted.
asio::awaitable<std::string> StandardObdProvider::ReadEngineState(std::shared_ptr<core::Scope> ctx) {
  const auto rpm = co_await ReadEngineRpm(ctx);
  std::string_view state = EngineUnknown;
  if (rpm) state = *rpm > 0 ? EngineRunning : ObdEngineOff;
  co_return std::string(engine_.Observe(state, now()));
}

asio::awaitable<Reading> StandardObdProvider::Read(std::shared_ptr<core::Scope> ctx, const enet::Identity& vehicle) {
  // An ended context leaves no engine run behind, however the read ends.
  core::ScopeExit breakRun([&] {
    if (ctx->ended()) engine_.Observe(EngineUnknown, now());
  });
  Reading out{Unknown(), {}};
  Sample& sample = out.Sample;
  sample.Support = availability(sample);
  sample.Support->ProfileID = std::string(StandardObdProfileID);
  sample.Source = std::string(source::BmwDiagnostics);

  // Must be taken before Initialise(), which sets these same fields; afterwards a first read would
  // look like a later one.
  const bool ready = started_ && initialised_ && vehicle_ == vehicle;
  const core::Status discovered = co_await Initialise(ctx, vehicle);
  if (!ready || !discovered) {
    // The first read for a vehicle only discovers.
    engine_.Observe(EngineUnknown, now());
  } else {
    // Lets both signals share one connection. The guard covers exits by exception or destruction,
    // where Close() can't be awaited; on the normal path closeConnection() below has already left
    // it nothing to do.
    batch_ = true;
    core::ScopeExit endBatch([&] {
      batch_ = false;
      dropConnection();
    });
    std::string state = co_await ReadEngineState(ctx);
    // ObdEngineOff is internal to this provider and its debounce; the sample carries the general
    // stopped state.
    sample.EngineState = state == ObdEngineOff ? std::string(EngineStopped) : std::move(state);
    sample.BatteryVoltage = co_await ReadBatteryVoltage(ctx);
    co_await closeConnection();
  }

  Support& support = *sample.Support;
  support.Engine = reason(PidEngineRpm);
  support.Battery = reason(PidControlModuleVoltage);
  if (support.Engine.empty()) support.Engine = std::string(reason::Unsupported);
  if (support.Battery.empty()) support.Battery = std::string(reason::Unsupported);
  // The RPM may have been read while the debounced state is still unknown. A signal is reported as
  // available only together with a value, and the same rule follows for the battery.
  if (support.Engine == reason::Available && sample.EngineState == EngineUnknown) {
    support.Engine = std::string(reason::Unavailable);
  }
  if (support.Battery == reason::Available && !sample.BatteryVoltage) {
    support.Battery = std::string(reason::Unavailable);
  }

  // Runs after the OBD connection is closed and under its own short limit. A failure here marks
  // only the ignition's status; battery and engine values stay in the sample.
  if (ignition && !ctx->ended()) {
    auto limit = ctx->childWithDeadline(IgnitionReadTimeout);
    Reading kl15 = co_await ignition->Read(limit, vehicle);
    limit->cancel();
    if (!kl15.Err.ok()) {
      support.Ignition = std::string(errorReason(kl15.Err.error()));
    } else {
      sample.Ignition = kl15.Sample.Ignition;
      if (kl15.Sample.Support) support.Ignition = kl15.Sample.Support->Ignition;
      if (sample.Ignition != IgnitionUnknown) {
        // Keeps apart an ignition state from the gateway's terminal-15 status and one read through
        // a diagnostic profile.
        const std::string_view from = kl15.Sample.Source == source::HsfzKL15 ? origin::HsfzKL15 : origin::BmwProfile;
        sample.Sources.Ignition = SignalMetadata{std::string(from), core::NowMs()};
      }
    }
  }

  // These stamps use the wall clock, unlike now(), which serves the debounce and the log limits. A
  // signal without a value gets no source.
  if (sample.BatteryVoltage) sample.Sources.Battery = SignalMetadata{std::string(origin::ObdPid42), core::NowMs()};
  if (sample.EngineState != EngineUnknown) {
    sample.Sources.Engine = SignalMetadata{std::string(origin::ObdPid0C), core::NowMs()};
  }

  if (sample.BatteryVoltage || sample.EngineState != EngineUnknown) {
    logLimited(LogActive, "Standard telemetry: ACTIVE; Battery source=%s; Engine source=%s",
               sample.Sources.Battery.Source.c_str(), sample.Sources.Engine.Source.c_str());
  } else {
    logLimited(LogUnavailable, "Standard telemetry: UNAVAILABLE; Battery=%s; Engine=%s", support.Battery.c_str(),
               support.Engine.c_str());
  }

  // Only a cancelled discovery fails the read as a whole; other failures appear in Support alone.
  if (!discovered && discovered.error().is(core::Cancelled)) out.Err = discovered.error();
  co_return out;
}

std::unique_ptr<StandardObdProvider> NewStandardObdProvider() {
  auto provider = std::make_unique<StandardObdProvider>();
  // The vehicle and target pass by reference into a coroutine, so the caller must keep both alive
  // until the returned awaitable has finished. Initialise() and read() do so with vehicle_ and a
  // local copy of the target.
  provider->open = [](std::shared_ptr<core::Scope> ctx, const enet::Identity& vehicle,
                      const DiagnosticTarget& target) { return openObdConnection(std::move(ctx), vehicle, target); };
  provider->SetIgnitionProvider(NewProfileProvider());
  provider->Logf = [](std::string_view line) { core::Log(line); };
  return provider;
}

}  // namespace telemetry
