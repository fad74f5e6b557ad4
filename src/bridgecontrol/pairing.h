// Pairing a HOST with its Windows VM Bridge Helper over a private VM network.
//
// The HOST makes an offer: a fresh P-256 key and self-signed certificate, a
// 32-byte random token, and one TLS 1.3 listener on each of its private IPv4
// addresses. The pairing code "VTH1." + base64url(invitation JSON) carries the
// endpoints, the certificate, the token and the offer's end. The helper parses
// the code, dials the endpoints trusting only that certificate, and sends the
// token; the first helper whose token matches claims the offer and both sides
// hold an authenticated helper link.
//
// Nothing of an offer (key, token, certificate) is stored, logged or written
// anywhere but into the code the user carries.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <openssl/types.h>

#include "bridgecontrol/link.h"
#include "core/channel.h"
#include "core/error.h"
#include "core/json.h"
#include "core/scope.h"
#include "enet/interfaces.h"

namespace bridgecontrol {

inline constexpr std::string_view ErrNoPrivateNetwork =
    "enable a private VM network with at most eight local IPv4 addresses";
inline constexpr std::string_view PairingCodePrefix = "VTH1.";
inline constexpr std::string_view CertificateCommonName = "Vantorix private VM controller";

inline constexpr std::size_t MaxOfferAddresses = 8;
inline constexpr std::size_t MinPairingCodeChars = 5;
inline constexpr std::size_t MaxPairingCodeChars = 6000;
inline constexpr std::size_t TokenBytes = 32;
inline constexpr std::int64_t InvitationVersion = 1;
inline constexpr unsigned MaxOfferConnections = 12;   // accepted TCP connections that can be admitted
inline constexpr std::size_t MaxAuthenticating = 2;   // admitted connections at once
inline constexpr std::chrono::seconds CertificateBackdate{60};
inline constexpr std::chrono::seconds CertificateLifetime{3720};
inline constexpr std::chrono::seconds ExpiryTolerance{125};           // helper: expiresAt at most this ahead
inline constexpr std::chrono::seconds CertificateEndTolerance{3780};  // helper: certificate end at most this ahead

// Deadlines of pairing; production always uses the defaults.
struct PairingTimings {
  std::chrono::milliseconds lifetime{120'000};    // an offer, and the code's expiresAt
  std::chrono::milliseconds handshake{5000};      // HOST: TLS handshake from acceptance
  std::chrono::milliseconds dialBudget{8000};     // helper: all endpoints together
  std::chrono::milliseconds perEndpoint{1000};    // helper: TCP and TLS to one endpoint
  LinkTimings link;
};

// Which addresses may be offered, dialed and admitted.
using Permit = std::function<bool(const boost::asio::ip::address&)>;

// True only for IPv4 (also in its IPv4-mapped IPv6 form) in 10.0.0.0/8,
// 172.16.0.0/12 or 192.168.0.0/16.
bool privateIP(const boost::asio::ip::address& ip);

// The private IPv4 addresses of the up, non-loopback interfaces, in the
// system's order: 1 to 8 of them, or ErrNoPrivateNetwork.
core::Result<std::vector<boost::asio::ip::address>> localAddresses();
// The same over a given interface list.
core::Result<std::vector<boost::asio::ip::address>> localAddressesOf(std::span<const enet::SystemInterface> interfaces);

// The content of a pairing code.
struct Invitation {
  std::int64_t Version = 0;
  std::vector<std::string> Endpoints;
  std::string Certificate;  // DER, base64url without padding
  std::string Token;        // 64 lower-case hex digits
  std::int64_t ExpiresAt = 0;

  bool operator==(const Invitation&) const = default;

  static constexpr auto jsonFields() {
    using namespace core::json;
    return std::tuple{
        field("version", &Invitation::Version),
        field("endpoints", &Invitation::Endpoints),
        field("certificate", &Invitation::Certificate),
        field("token", &Invitation::Token),
        field("expiresAt", &Invitation::ExpiresAt),
    };
  }
};

// OpenSSL objects in owning pointers.
struct X509Free {
  void operator()(X509* x) const;
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const;
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// What a pairing certificate is made of; an offer's has the defaults with
// its addresses and the time of its creation.
struct CertificateSpec {
  std::vector<boost::asio::ip::address> ips;
  std::int64_t nowSeconds = 0;
  std::chrono::seconds backdate = CertificateBackdate;
  std::chrono::seconds lifetime = CertificateLifetime;
  bool ca = true;
};

// A fresh P-256 key and the self-signed certificate of `spec`.
struct Credential {
  PKeyPtr key;
  X509Ptr certificate;
  std::vector<std::uint8_t> der;
};
core::Result<Credential> newCredential(const CertificateSpec& spec);

// A parsed pairing code: the invitation and its certificate, the one trust anchor.
struct ParsedInvitation {
  Invitation invitation;
  X509Ptr certificate;
};

// Parses and checks a pairing code at `nowMs` (Unix milliseconds).
core::Result<ParsedInvitation> parseInvitation(std::string_view code, const Permit& permit, std::int64_t nowMs);
core::Result<ParsedInvitation> parseInvitation(std::string_view code, const Permit& permit);

// One open pairing offer on the HOST.
class Offer : public std::enable_shared_from_this<Offer> {
 public:
  struct Key {};
  Offer(Key, std::shared_ptr<core::Scope> context, Permit permit, PairingTimings timings);
  ~Offer();

  const std::string& code() const { return code_; }
  const std::vector<std::string>& endpoints() const { return invitation_.Endpoints; }

  // Ends the offer at once: its context, its listeners and the connections
  // still authenticating. Safe to call more than once, from any thread.
  void close();
  // Raised once the offer is closed and all its tasks have ended.
  bool done() const { return done_->ended(); }
  boost::asio::awaitable<void> waitDone();
  // Waits from a thread that does not run the offer's executor.
  void waitDoneBlocking();
  // The authenticated link, once; nullptr when no helper claimed the offer.
  std::shared_ptr<Link> takeAccepted();

  // Accepted TCP connections so far (admitted or refused).
  unsigned attempts() const;

 private:
  friend core::Result<std::shared_ptr<Offer>> newOffer(std::shared_ptr<core::Scope>,
                                                       std::span<const boost::asio::ip::address>,
                                                       const Permit&, PairingTimings);
  using Stream = Link::Stream;
  using Acceptor = boost::asio::ip::tcp::acceptor;

  void start();
  boost::asio::awaitable<void> acceptTask(std::shared_ptr<Acceptor> listener);
  boost::asio::awaitable<void> handshakeTask(std::shared_ptr<Stream> conn);
  boost::asio::awaitable<void> watchTask();
  // Starts a task counted until it ends.
  void spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);
  bool tokenMatches(const std::string& token) const;

  const std::shared_ptr<core::Scope> context_;  // ends the offer
  const std::shared_ptr<core::Scope> done_;     // ended = done raised
  const Permit permit_;
  const PairingTimings timings_;
  boost::asio::ssl::context tls_;
  Invitation invitation_;
  std::string code_;
  std::vector<std::shared_ptr<Acceptor>> listeners_;

  std::atomic<int> tasks_{0};
  core::Signal idle_;  // rung when the last task ends

  mutable std::mutex mu_;  // guards everything below
  std::vector<std::shared_ptr<Stream>> conns_;  // admitted, still authenticating
  bool claimed_ = false;
  unsigned attempts_ = 0;
  std::shared_ptr<Link> accepted_;
};

// Creates and starts an offer on `addresses`, under `parent`.
core::Result<std::shared_ptr<Offer>> newOffer(std::shared_ptr<core::Scope> parent,
                                              std::span<const boost::asio::ip::address> addresses,
                                              const Permit& permit, PairingTimings timings = {});

// Helper side: parses `code`, dials its endpoints in order and authenticates;
// the paired link, or ErrHelperUnavailable.
boost::asio::awaitable<core::Result<std::shared_ptr<Link>>> dialHelper(std::shared_ptr<core::Scope> scope,
                                                                       std::string code, Permit permit,
                                                                       PairingTimings timings = {});

}  // namespace bridgecontrol
