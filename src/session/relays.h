// The trusted relay catalog and the records of relay selection.
//
// With a catalog the session does not simply start on the home relay: the
// HOST opens a match there, the CLIENT joins it, both measure every catalog
// relay and post their scores, the home relay names one catalog relay, and
// the session is created and joined on that one. The agent trusts only the
// relays of its own catalog; the fleet hash lets the home relay see that both
// sides hold the same catalog. The match task itself is part of the Agent
// (relays.cpp), because it publishes through the agent's state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "session/message.h"
#include "session/relay_origin.h"

namespace session {

// Catalog errors (the entry prints them after "Invalid relay catalog:").
inline constexpr std::string_view ErrCatalogSize = "relay catalog requires 2\u20138 entries";
inline constexpr std::string_view ErrInvalidCatalogEntry = "invalid relay catalog entry";
inline constexpr std::string_view ErrDuplicateRelay = "duplicate relay ID or origin";

// Relay selection failures, each published as status "ERROR".
inline constexpr std::string_view ErrRelayConfigsDiffer =
    "Session already paired or relay configurations differ. Use matching app builds and a new code.";
inline constexpr std::string_view ErrRelayPairingUnavailable =
    "Relay pairing unavailable or expired. Create a new session.";
inline constexpr std::string_view ErrInvalidRelayCredentials = "Invalid relay credentials";
inline constexpr std::string_view ErrSelectionExpired = "Relay selection expired. Create a new session.";
inline constexpr std::string_view ErrInvalidSelectionResponse = "Invalid relay selection response";
inline constexpr std::string_view ErrNoRelayReachable =
    "No relay was reachable from both computers. Try a new session.";
inline constexpr std::string_view ErrMeasurementsRefused = "Relay measurements were not accepted";
inline constexpr std::string_view ErrUntrustedAssignment = "Untrusted relay assignment";
inline constexpr std::string_view ErrUnexpectedAssignment = "Unexpected relay assignment";
inline constexpr std::string_view ErrAssignmentRefused = "Relay assignment was not accepted";
inline constexpr std::string_view ErrInvalidAssignedSession = "Invalid assigned session";

// Size of a catalog and of its entries' URLs as given.
inline constexpr std::size_t MinCatalogEntries = 2;
inline constexpr std::size_t MaxCatalogEntries = 8;
inline constexpr std::size_t MaxCatalogURLBytes = 300;

// What a relay's health answer must announce to count as reachable: this
// status and the protocol version the agent speaks (RelayProtocolVersion).
inline constexpr std::string_view HealthOK = "ok";
// Health requests per relay in one measurement; the first only warms the
// connection up (name look-up, TCP, TLS) and its time is not counted.
inline constexpr int ProbesPerRelay = 4;

// Timing of relay selection; production always uses the defaults.
struct SelectionTimings {
  std::chrono::milliseconds pollInterval{1000};   // between two status requests
  std::chrono::milliseconds measureBudget{5000};  // all relays together
  std::chrono::milliseconds probeLimit{1000};     // one health request
  std::chrono::milliseconds endLimit{1000};       // each end request of the clean-up
};

// Phases of a match as the home relay reports them.
namespace phase {
inline constexpr std::string_view Waiting = "WAITING";
inline constexpr std::string_view Measuring = "MEASURING";
inline constexpr std::string_view Selected = "SELECTED";
inline constexpr std::string_view Ready = "READY";
inline constexpr std::string_view Failed = "FAILED";
}  // namespace phase

// Paths of the relay requests. Codes are appended only after they have
// passed the session-code check.
namespace relaypath {
inline constexpr std::string_view Matches = "/api/matches";
inline constexpr std::string_view MatchPrefix = "/api/matches/";
inline constexpr std::string_view Sessions = "/api/sessions";
inline constexpr std::string_view SessionPrefix = "/api/sessions/";
inline constexpr std::string_view Health = "/api/health";
inline constexpr std::string_view Join = "/join";
inline constexpr std::string_view Status = "/status";
inline constexpr std::string_view Scores = "/scores";
inline constexpr std::string_view Target = "/target";
inline constexpr std::string_view End = "/end";
}  // namespace relaypath

// One catalog entry. `URL` holds the normalized origin once the catalog is
// decoded; `origin` is its parsed form, which requests go to.
struct RelayCandidate {
  std::string ID;
  std::string Name;
  std::string URL;
  RelayURL origin;

  static constexpr auto jsonFields() {
    using namespace core::json;
    return std::tuple{field("id", &RelayCandidate::ID), field("name", &RelayCandidate::Name),
                      field("url", &RelayCandidate::URL)};
  }
};

// Decodes and checks the catalog option's text: 2 to 8 entries of exactly
// `id`, `name` and `url`, each URL a relay origin (plain HTTP only on
// loopback with `allowLocalHTTP`) of at most 300 bytes, ids and names of
// their patterns, no two entries with the same id or normalized origin. The
// entries come back sorted by id. An empty text is no catalog (no entries).
core::Result<std::vector<RelayCandidate>> DecodeCatalog(std::string_view text, bool allowLocalHTTP);

// The origin in its one written form: lower-case host, no default port, no path.
RelayURL NormalizeOrigin(RelayURL origin);

// SHA-256 over "id=url\n" of every entry in the given order, as 64 lower-case
// hex digits. Equal for two agents with the same (decoded, so sorted) catalog.
std::string FleetHash(std::span<const RelayCandidate> relays);

// The answer to a match status request.
struct matchStatus {
  std::string Phase;
  std::string RelayID;
  std::string SessionCode;

  bool operator==(const matchStatus&) const = default;

  static constexpr auto jsonFields() {
    using namespace core::json;
    return std::tuple{field("phase", &matchStatus::Phase), field("relayId", &matchStatus::RelayID),
                      field("sessionCode", &matchStatus::SessionCode)};
  }
};

// One relay as this computer measured it. Without a full set of good probes
// the round trip and its spread are absent (written as null).
struct relayScore {
  std::string ID;
  std::optional<double> RTT;
  std::optional<double> Spread;
  int Failures = 0;

  bool operator==(const relayScore&) const = default;

  static constexpr auto jsonFields() {
    using namespace core::json;
    return std::tuple{field("id", &relayScore::ID), field("rttMs", &relayScore::RTT),
                      field("spreadMs", &relayScore::Spread), field("failures", &relayScore::Failures)};
  }
};

// The score of one relay from its probes in the order they ran: each the
// probe's time in milliseconds, or nothing when it failed. The first probe
// is the warm-up: its time is not counted, and when it failed the relay
// counts as unreachable (three failures). Each later failure counts once;
// with none, the round trip is the median of the three times and the spread
// the largest minus the smallest.
relayScore scoreProbes(std::string id, std::span<const std::optional<double>> probes);

// Bodies and answers of the match requests (members in ascending name order).
struct matchRequest {
  std::string FleetHash;

  static constexpr auto jsonFields() {
    using namespace core::json;
    return std::tuple{field("fleetHash", &matchRequest::FleetHash)};
  }
};

struct scoresBody {
  std::vector<relayScore> Scores;

  bool operator==(const scoresBody&) const = default;

  static constexpr auto jsonFields() {
    using namespace core::json;
    return std::tuple{field("scores", &scoresBody::Scores)};
  }
};

struct targetBody {
  std::string RelayID;
  std::string SessionCode;

  static constexpr auto jsonFields() {
    using namespace core::json;
    return std::tuple{field("relayId", &targetBody::RelayID), field("sessionCode", &targetBody::SessionCode)};
  }
};

struct acknowledgement {
  bool OK = false;

  bool operator==(const acknowledgement&) const = default;

  static constexpr auto jsonFields() {
    using namespace core::json;
    return std::tuple{field("ok", &acknowledgement::OK)};
  }
};

struct healthAnswer {
  std::int64_t ProtocolVersion = 0;
  std::string Status;

  bool operator==(const healthAnswer&) const = default;

  static constexpr auto jsonFields() {
    using namespace core::json;
    return std::tuple{field("protocolVersion", &healthAnswer::ProtocolVersion),
                      field("status", &healthAnswer::Status)};
  }
};

}  // namespace session
