/*
 * Reads one sample from a vehicle by finding the profile whose identification values match it and
 * then reading that profile's signals. Read first takes the ignition over HSFZ, then either runs
 * discover, at most once per DiscoveryInterval, or reuses the selected profile; measure opens its
 * own reader, checks the identity again and passes each signal to measureSignal. The selected
 * profile, the time of the next discovery and the engine debounce persist between calls until
 * Reset clears them. Failures of single reads end up as reasons in the sample's Support, while
 * Reading.Err is set only when discovery fails as a whole.
 */
#include "telemetry/registry.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <variant>

#include "core/clock.h"
#include "core/scope.h"
#include "telemetry/hsfz.h"

namespace telemetry {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------
// Measurements

core::Result<std::uint64_t> Measurement::decode(std::span<const std::uint8_t> data) const {
  // Eight bytes is the most the 64-bit raw value can hold. The length is checked before the
  // unavailable encodings, so a response of the wrong length is always reported as invalid.
  if (Size < 1 || Size > 8 || data.size() != static_cast<std::size_t>(Size)) return ErrInvalidResponse();
  for (const Bytes& none : Unavailable) {
    if (std::ranges::equal(none, data)) return ErrMeasurementUnavailable();
  }
  std::uint64_t raw = 0;
  for (std::uint8_t b : data) raw = (raw << 8) | b;
  return raw;
}

// With RunningMin set, exactly 0 means stopped and RunningMin up to MaxRPM means running; anything
// between or beyond is unknown. With Scale 0.25, Offset 0 and RunningMin 400, raw 3200 is 800 and
// running, while raw 100 is 25 and unknown. Otherwise the state comes from States, and the
// returned view points into that map, so it lasts only as long as this Measurement.
std::string_view Measurement::engineState(std::uint64_t raw) const {
  if (RunningMin > 0) {
    const double value = static_cast<double>(raw) * Scale + Offset;
    if (value == 0) return EngineStopped;
    if (value >= RunningMin && value <= MaxRPM) return EngineRunning;
    return EngineUnknown;
  }
  auto it = States.find(raw);
  if (it != States.end() && (it->second == EngineRunning || it->second == EngineStopped)) return it->second;
  return EngineUnknown;
}

// ---------------------------------------------------------------------------
// Identification

namespace {

// The reads a profile's identity takes; profiles with the same key share them.
std::string identificationKey(const EcuProfile& p) {
  // Holds everything that shapes the connection and the requests, including the expected length,
  // but not the expected value. Profiles that differ only in the value therefore share one read
  // and are compared separately. Tester 1, ECU 2, activation 0 and one two-byte entry at ECU 2,
  // DID 10 give "HSFZ/1/2/0/2/10:2".
  std::string key = p.Protocol + "/" + std::to_string(p.Tester) + "/" + std::to_string(p.ECU) + "/" +
                    std::to_string(p.Activation);
  for (const Identification& id : p.Identity) {
    key += "/" + std::to_string(id.ECU) + "/" + std::to_string(id.DID) + ":" + std::to_string(id.Value.size());
  }
  return key;
}

// Reads every identity entry in order, stopping at the first error.
asio::awaitable<core::Result<std::vector<Bytes>>> readIdentity(DiagnosticReader& reader, const EcuProfile& p) {
  std::vector<Bytes> responses;
  for (const Identification& id : p.Identity) {
    auto data = co_await readProfileDID(reader, id.ECU, id.DID, static_cast<int>(id.Value.size()), p);
    if (!data) co_return data.error();
    responses.push_back(std::move(*data));
  }
  co_return responses;
}

bool identityMatches(const EcuProfile& p, const std::vector<Bytes>& responses) {
  // Keeps the index below within both lists. The values must then be equal byte for byte and in
  // the profile's own order.
  if (responses.size() != p.Identity.size()) return false;
  for (std::size_t i = 0; i < responses.size(); ++i) {
    if (responses[i] != p.Identity[i].Value) return false;
  }
  return true;
}

// Closes a reader however the block is left. A reader's close is an
// awaitable, so the guard only remembers to do it; closeNow() awaits it.
struct OpenReader {
  std::unique_ptr<DiagnosticReader> reader;
  // Must be awaited before the block is left, since a destructor cannot await. A second call does
  // nothing because the reader is already gone, and a failed close is ignored because it does not
  // change data already read.
  asio::awaitable<void> close() {
    if (reader) (void)co_await reader->Close();
    reader.reset();
  }
};

}  // namespace

// The outcome of one identification key during a single discovery: the responses, or the error
// that prevented them. Errors are kept as well, so a later profile with the same key does not
// repeat a failed attempt.
struct ProfileProvider::Identified {
  std::vector<Bytes> responses;
  std::optional<core::Error> error;
};

// The clock is a replaceable function; discovery timing and the engine debounce both use it, so
// its times must not run backwards.
ProfileProvider::ProfileProvider() : now([] { return core::MonotonicMs(); }) {}

// Setting nextDiscovery_ to 0 lets the next Read search at once instead of waiting out the
// interval started for the previous vehicle.
void ProfileProvider::Reset() {
  selected_.reset();
  nextDiscovery_ = 0;
  engine_ = {};
}

asio::awaitable<Reading> ProfileProvider::Read(std::shared_ptr<core::Scope> ctx, const enet::Identity& vehicle) {
  Reading out{Unknown(), {}};
  Sample& sample = out.Sample;
  sample.Support = availability(sample);
  bool engineDecoded = false;
  // A read that did not decode the engine breaks the debounce's run.
  core::ScopeExit breakRun([&] {
    // Runs on every way out of Read, including the early returns. A decoded engine value does not
    // count if the caller's scope has ended by then.
    if (!(engineDecoded && !ctx->ended())) engine_.Observe(EngineUnknown, now());
  });

  if (vehicle.Protocol == enet::ProtocolHSFZ && ignition) {
    // The ignition read gets a shorter deadline of its own, so a slow answer cannot use up the
    // time left for the profile reads.
    auto limit = ctx->childWithDeadline(IgnitionReadTimeout);
    Reading kl15 = co_await ignition->Read(limit, vehicle);
    limit->cancel();
    if (!kl15.Err) {
      // A failed ignition read is only noted here; the profile is still tried.
      sample.Support->Ignition = errorReason(kl15.Err.error());
    } else {
      // Provisional: measure replaces the source once a profile is confirmed, and a profile with
      // its own ignition signal overwrites this state, even with unknown when that read fails.
      sample.Ignition = kl15.Sample.Ignition;
      sample.Source = source::HsfzKL15;
      sample.Support->Ignition = sample.Ignition == IgnitionUnknown ? reason::Unavailable : reason::Available;
    }
  }

  // Between discoveries a vehicle without a selected profile gets just the ignition part, with no
  // error.
  if (!selected_ && now() < nextDiscovery_) co_return out;

  std::optional<EcuProfile> matched;
  if (!selected_) {
    if (auto failed = co_await discover(ctx, vehicle, sample, matched)) {
      out.Err = std::move(*failed);
      co_return out;
    }
    if (!matched) co_return out;
  }
  // A copy, because measure resets or reassigns selected_ while it is still using the profile; a
  // reference into selected_ would dangle.
  const EcuProfile profile = selected_ ? *selected_ : *matched;
  co_await measure(ctx, vehicle, profile, sample, engineDecoded);
  co_return out;
}

asio::awaitable<std::optional<core::Error>> ProfileProvider::discover(const std::shared_ptr<core::Scope>& ctx,
                                                                     const enet::Identity& vehicle,
                                                                     Sample& sample,
                                                                     std::optional<EcuProfile>& matched) {
  // Set before the first attempt, so a search that fails or finds nothing also waits. If the
  // interval were 5000 ms, a search begun at 10000 would allow the next at 15000.
  nextDiscovery_ = now() + DiscoveryInterval.count();
  std::map<std::string, Identified> cache;
  for (const EcuProfile& p : profiles) {
    if (ignitionOnly && !p.Ignition) continue;
    if (!p.valid() || p.Protocol != vehicle.Protocol) continue;
    // The platform narrows the search only when both sides have one. Built-in profiles have no
    // Definition and are tried on any platform, as is every profile when the vehicle's platform is
    // empty.
    if (p.Definition && !vehicle.Platform.empty() && p.Definition->Platform != vehicle.Platform) continue;

    const std::string key = identificationKey(p);
    auto it = cache.find(key);
    if (it == cache.end()) {
      // Limits the distinct identifications of one discovery, not the profiles: a profile whose
      // key is already cached costs nothing. Reaching the limit fails the whole reading, even if a
      // match was found before.
      if (cache.size() >= MaxIdentificationKeys) co_return ErrConnectionRefused();
      Identified result;
      auto opened = co_await open(ctx, vehicle, p);
      if (!opened) {
        result.error = opened.error();
      } else {
        OpenReader reader{std::move(*opened)};
        auto read = co_await readIdentity(*reader.reader, p);
        // Closed before the result is looked at, so the reader is released on success and failure
        // alike and the next profile opens only after this one is done.
        co_await reader.close();
        if (read) {
          result.responses = std::move(*read);
        } else {
          result.error = read.error();
        }
      }
      it = cache.emplace(key, std::move(result)).first;
    }

    if (it->second.error) {
      const std::string_view status = errorReason(*it->second.error);
      // Each failing profile overwrites the reason, so without a match the last failure is the one
      // reported.
      sample.Support->Battery = status;
      sample.Support->Engine = status;
      // Every later open would fail at once: the caller's time is up.
      if (ctx->ended()) co_return std::nullopt;
      continue;
    }
    if (identityMatches(p, it->second.responses)) {
      // The search does not stop at the first match, because a second one makes the choice
      // ambiguous. Neither profile is used then, and the reading fails instead of depending on
      // list order.
      if (matched) {
        matched.reset();
        co_return ErrInvalidResponse();
      }
      matched = p;
    }
  }
  co_return std::nullopt;
}

asio::awaitable<void> ProfileProvider::measure(const std::shared_ptr<core::Scope>& ctx,
                                               const enet::Identity& vehicle, const EcuProfile& profile,
                                               Sample& sample, bool& engineDecoded) {
  Support& support = *sample.Support;
  auto opened = co_await open(ctx, vehicle, profile);
  // A failed open leaves selected_ as it was, so a profile confirmed earlier is tried again on the
  // next Read without a new discovery.
  if (!opened) {
    support.Battery = errorReason(opened.error());
    support.Engine = support.Battery;
    co_return;
  }
  OpenReader reader{std::move(*opened)};

  auto identity = co_await readIdentity(*reader.reader, profile);
  // The identity is read again on every call, even right after discovery, so no signal is taken on
  // the strength of an old match. A mismatch or a read error drops the selection and the engine
  // history; a new search still waits for nextDiscovery_.
  if (!identity || !identityMatches(profile, *identity)) {
    selected_.reset();
    engine_ = {};
    support.Battery = identity ? reason::Unsupported : errorReason(identity.error());
    support.Engine = support.Battery;
    co_await reader.close();
    co_return;
  }

  // Stored only now, after this connection has confirmed the identity, so a match from discovery
  // alone is never kept.
  selected_ = profile;
  sample.Source = profile.Definition ? source::BmwDiagnostics : source::EcuProfile;
  support.ProfileID = profile.ID;
  support.Concurrent = profile.Concurrent;

  // The order matters: a false result from measureSignal ends the loop, and the engine comes last.
  // A battery or ignition failure therefore means the engine is not read at all.
  const std::array<std::pair<Signal, const std::optional<Measurement>*>, 3> signals{{
      {Signal::Battery, &profile.Battery},
      {Signal::Ignition, &profile.Ignition},
      {Signal::Engine, &profile.Engine},
  }};
  for (const auto& [signal, m] : signals) {
    if (!m->has_value() || (ignitionOnly && signal != Signal::Ignition)) continue;
    if (!co_await measureSignal(*reader.reader, profile, signal, **m, sample, engineDecoded)) break;
  }
  co_await reader.close();
}

// Returns true when the next signal may be read and false when the loop in measure must stop.
// Success through a Definition returns early; its failures, and all results of built-in
// measurements, go through the switch below.
asio::awaitable<bool> ProfileProvider::measureSignal(DiagnosticReader& reader, const EcuProfile& profile,
                                                     Signal signal, const Measurement& m, Sample& sample,
                                                     bool& engineDecoded) {
  Support& support = *sample.Support;
  std::optional<core::Error> err;
  std::uint64_t raw = 0;
  auto data = co_await readProfileDID(reader, m.ECU, m.DID, m.Size, profile);
  if (!data) {
    err = data.error();
  } else if (auto decoded = m.decode(*data); !decoded) {
    err = decoded.error();
  } else {
    raw = *decoded;
  }

  if (m.Definition && !err) {
    const auto value = m.Definition->Decode(*data);
    const double* number = std::get_if<double>(&value);
    const bool* state = std::get_if<bool>(&value);
    // Definition->Decode gives nothing for an out-of-range value or an unlisted state as well as
    // for an unavailable encoding, so all of these count as unavailable and do not stop the
    // remaining reads.
    if (std::holds_alternative<std::monostate>(value)) {
      err = ErrMeasurementUnavailable();
    } else if (signal == Signal::Battery) {
      if (number && *number >= 0 && *number <= MaxBatteryVoltage) {
        sample.BatteryVoltage = *number;
        support.Battery = reason::Available;
        co_return true;
      }
      err = ErrInvalidResponse();
    } else if (signal == Signal::Ignition) {
      if (state) {
        sample.Ignition = *state ? IgnitionOn : IgnitionOff;
        support.Ignition = reason::Available;
        co_return true;
      }
      err = ErrInvalidResponse();
    } else {
      if (number) {
        // The debounce may still answer unknown for a valid speed. That is reported as
        // unavailable, but engineDecoded is set regardless so that Read does not break the run.
        sample.EngineState = engine_.Observe(EngineStateFromRPM(*number), now());
        support.Engine = sample.EngineState != EngineUnknown ? reason::Available : reason::Unavailable;
        engineDecoded = true;
        co_return true;
      }
      err = ErrInvalidResponse();
    }
  }

  std::string_view status = err ? errorReason(*err) : reason::Available;
  if (err && signal == Signal::Engine) engine_.Observe(EngineUnknown, now());
  switch (signal) {
    case Signal::Ignition: {
      sample.Ignition = IgnitionUnknown;
      if (!err) {
        auto it = m.States.find(raw);
        // Only the on and off texts are accepted from the table; a missing raw value or any other
        // text leaves the ignition unknown.
        if (it != m.States.end() && (it->second == IgnitionOn || it->second == IgnitionOff)) {
          sample.Ignition = it->second;
        } else {
          status = reason::Unavailable;
        }
      }
      support.Ignition = status;
      break;
    }
    case Signal::Battery: {
      if (!err) {
        const double value = static_cast<double>(raw) * m.Scale + m.Offset;
        // An implausible voltage only changes the status. err stays empty, so the remaining
        // signals are still read, unlike after a failed request.
        if (!std::isfinite(value) || value < 0 || value > MaxBatteryVoltage) {
          status = reason::InvalidResponse;
        } else {
          sample.BatteryVoltage = value;
        }
      }
      support.Battery = status;
      break;
    }
    case Signal::Engine: {
      if (!err) {
        const std::string_view state = m.engineState(raw);
        if (state == EngineUnknown) {
          status = reason::Unavailable;
        } else {
          sample.EngineState = state;
        }
      }
      support.Engine = status;
      break;
    }
  }

  // An unavailable value is a normal answer and reading goes on. Any other error withdraws the
  // concurrent claim for this sample and stops the loop; the engine then takes over the failing
  // signal's status, since its own turn will not come.
  if (err && !err->is(MeasurementUnavailable)) {
    support.Concurrent = false;
    if (signal != Signal::Engine && profile.Engine) support.Engine = status;
    co_return false;
  }
  co_return true;
}

// ---------------------------------------------------------------------------
// Construction

std::unique_ptr<ProfileProvider> NewProfileProvider() {
  auto provider = std::make_unique<ProfileProvider>();
  provider->profiles = DefaultProfiles();
  provider->open = [](std::shared_ptr<core::Scope> ctx, const enet::Identity& vehicle,
                      const EcuProfile& profile) { return openDiagnostic(std::move(ctx), vehicle, profile); };
  provider->ignition = std::make_unique<HSFZProvider>();
  return provider;
}

core::Result<std::unique_ptr<ProfileProvider>> NewProfileProviderWithOptions(bool allowExperimental) {
  // Experimental profiles cannot be enabled this way: true yields an error and no provider, and
  // false gives the same provider as NewProfileProvider.
  if (allowExperimental) return core::Error(std::string(ErrExperimentalTelemetry));
  return NewProfileProvider();
}

}  // namespace telemetry
