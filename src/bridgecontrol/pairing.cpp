/*
 * Creates a short-lived pairing offer on the host and dials it from the helper, yielding one
 * authenticated TLS link. The host binds listeners on private addresses, then packs their
 * endpoints, a fresh certificate, an expiry and a random token into a pairing code. The helper
 * parses that code, trusts just the certificate inside it, tries the endpoints in turn and sends
 * the token in an AUTH frame. The first connection with the right token claims the offer, which
 * then shuts down. One scope drives that shutdown, a second marks its completion, and a mutex
 * guards what the connection tasks share.
 */
#include "bridgecontrol/pairing.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <ctime>
#include <future>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/base64.h"
#include "core/clock.h"
#include "core/hex.h"
#include "core/random.h"
#include "core/strand.h"

namespace bridgecontrol {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Errors come back as a value beside the result, so a failed network step is handled in place
// instead of being thrown out of the coroutine.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

core::Error opensslError(std::string_view what) { return core::Error("pairing certificate: " + std::string(what)); }

// Adds one X.509 v3 extension written in OpenSSL's configuration form.
bool addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject here, because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  // X509_add_ext stores its own copy, so the extension is freed whether or not adding worked; -1
  // appends it at the end.
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return added;
}

// TLS 1.3 at least, on either side.
bool requireTLS13(asio::ssl::context& ctx) {
  return SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_3_VERSION) == 1;
}

// Closes a stream's socket on its own strand.
void closeStream(const std::shared_ptr<Link::Stream>& stream) {
  // Posting keeps the close from running alongside a read, write or handshake on the same stream,
  // and lets callers hold a lock. The captured pointer keeps the stream alive until the handler
  // has run.
  asio::post(stream->get_executor(), [stream] {
    boost::system::error_code ignored;
    stream->lowest_layer().close(ignored);
  });
}

// True once the io_context behind `executor` has stopped: what is left of
// its coroutines is being destroyed, and waking a wait would touch channels
// that are already shut down.
bool stopped(const asio::any_io_executor& executor) {
  // The target is null when the executor is of another type, such as a strand; the answer is then
  // false, so pass the plain io_context executor.
  const auto* io = executor.target<asio::io_context::executor_type>();
  return io != nullptr && io->context().stopped();
}

// Reads the time as UTC. A time that cannot be converted gives 0, which parseInvitation then
// rejects as long past.
std::int64_t unixSeconds(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return static_cast<std::int64_t>(timegm(&tm));
}

// "a.b.c.d:port" split into a dotted IPv4 address that `permit` accepts and a
// port 1 to 65535.
std::optional<tcp::endpoint> endpointOf(std::string_view text, const Permit& permit) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (port.empty() || port == "0") return std::nullopt;
  // The end check refuses trailing text such as "80x", and a number too large for `unsigned` sets
  // `ec`. Zeros such as "00" get past the "0" test above but fail on the value.
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return std::nullopt;
  boost::system::error_code bad;
  const asio::ip::address ip = asio::ip::make_address_v4(std::string(host), bad);  // IPv4 only
  if (bad || !permit(ip)) return std::nullopt;
  return tcp::endpoint(ip, static_cast<std::uint16_t>(value));
}

}  // namespace

void X509Free::operator()(X509* x) const { X509_free(x); }
void PKeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

bool privateIP(const asio::ip::address& ip) {
  asio::ip::address_v4 v4;
  if (ip.is_v4()) {
    v4 = ip.to_v4();
  } else if (ip.to_v6().is_v4_mapped()) {
    v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  } else {
    return false;
  }
  const auto b = v4.to_bytes();
  // The mask keeps the high four bits of the second byte: 172.31 gives 31 & 0xF0 = 16 and passes,
  // 172.32 gives 32 and fails.
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

// Keeps the private addresses of interfaces that are up and not loopback. Having too many is an
// error just like having none; the list is not cut short.
core::Result<std::vector<asio::ip::address>> localAddressesOf(std::span<const enet::SystemInterface> interfaces) {
  std::vector<asio::ip::address> out;
  for (const auto& iface : interfaces) {
    if (!iface.Up || iface.Loopback) continue;
    for (const auto& prefix : iface.Addresses) {
      boost::system::error_code ec;
      const auto ip = asio::ip::make_address(prefix.substr(0, prefix.find('/')), ec);
      if (!ec && privateIP(ip)) out.push_back(ip);
    }
  }
  if (out.empty() || out.size() > MaxOfferAddresses) return core::Error(std::string(ErrNoPrivateNetwork));
  return out;
}

core::Result<std::vector<asio::ip::address>> localAddresses() {
  auto interfaces = enet::SystemInterfaces();
  if (!interfaces) return interfaces.error();
  return localAddressesOf(*interfaces);
}

// Builds a self-signed P-256 certificate and returns it with its key and its DER bytes. The DER
// goes into the invitation, while the certificate and key serve the listener's TLS context.
core::Result<Credential> newCredential(const CertificateSpec& spec) {
  Credential out;
  out.key.reset(EVP_EC_gen("P-256"));
  if (!out.key) return opensslError("key generation failed");
  X509Ptr cert(X509_new());
  if (!cert) return opensslError("out of memory");

  std::uint8_t serialBytes[16];
  if (auto st = core::RandomBytes(serialBytes); !st) return st.error();
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr), BN_free);
  // Starting the validity before now lets a peer whose clock runs behind by up to `backdate` still
  // accept the certificate.
  const auto notBefore = static_cast<std::time_t>(spec.nowSeconds - spec.backdate.count());
  const auto notAfter = static_cast<std::time_t>(spec.nowSeconds + spec.lifetime.count());

  std::string names;
  for (const auto& ip : spec.ips) names += (names.empty() ? "IP:" : ",IP:") + ip.to_string();
  X509_NAME* subject = X509_get_subject_name(cert.get());
  const auto* cn = reinterpret_cast<const unsigned char*>(CertificateCommonName.data());
  // The chain stops at the first step that fails, and the owning pointers release what was built.
  // Signing must stay last, since the signature covers the fields and extensions set before it;
  // X509_sign returns the signature's length, hence the test for more than 0.
  const bool built =
      serial && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
      ASN1_TIME_set(X509_getm_notBefore(cert.get()), notBefore) != nullptr &&
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), notAfter) != nullptr &&
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, cn, static_cast<int>(CertificateCommonName.size()),
                                 -1, 0) == 1 &&
      X509_set_issuer_name(cert.get(), subject) == 1 && X509_set_pubkey(cert.get(), out.key.get()) == 1 &&
      addExtension(cert.get(), NID_basic_constraints, spec.ca ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
      addExtension(cert.get(), NID_key_usage,
                   spec.ca ? "critical,digitalSignature,keyCertSign" : "critical,digitalSignature") &&
      addExtension(cert.get(), NID_ext_key_usage, "serverAuth") &&
      (names.empty() || addExtension(cert.get(), NID_subject_alt_name, names)) &&
      X509_sign(cert.get(), out.key.get(), EVP_sha256()) > 0;
  if (!built) return opensslError("certificate creation failed");

  // The first call only measures. The second writes the bytes and advances the pointer it is
  // given, which is why it gets the copy `p`.
  const int size = i2d_X509(cert.get(), nullptr);
  if (size <= 0) return opensslError("certificate encoding failed");
  out.der.resize(static_cast<std::size_t>(size));
  unsigned char* p = out.der.data();
  i2d_X509(cert.get(), &p);
  out.certificate = std::move(cert);
  return out;
}

core::Result<ParsedInvitation> parseInvitation(std::string_view code, const Permit& permit) {
  return parseInvitation(code, permit, core::NowMs());
}

// Takes the time as an argument, so one reading serves both the invitation's expiry and the
// certificate's end. Every rejection gives the same error, so a caller cannot tell which check
// failed.
core::Result<ParsedInvitation> parseInvitation(std::string_view code, const Permit& permit, std::int64_t nowMs) {
  // The size bounds come first, so an overlong code is refused before anything is decoded.
  if (code.size() < MinPairingCodeChars || code.size() > MaxPairingCodeChars ||
      !code.starts_with(PairingCodePrefix)) {
    return helperUnavailable();
  }
  const auto json = core::Base64URLDecode(code.substr(PairingCodePrefix.size()));
  if (!json) return helperUnavailable();
  ParsedInvitation out;
  Invitation& inv = out.invitation;
  const std::string_view text(reinterpret_cast<const char*>(json->data()), json->size());
  if (!core::json::strictJSON(text, inv)) return helperUnavailable();
  const auto token = core::HexDecode(inv.Token);
  // The length is checked on the decoded bytes; the token itself stays in its hex form, which is
  // what travels in the AUTH frame.
  if (!token || token->size() != TokenBytes) return helperUnavailable();
  if (inv.Version != InvitationVersion) return helperUnavailable();
  if (inv.Endpoints.empty() || inv.Endpoints.size() > MaxOfferAddresses) return helperUnavailable();
  const std::int64_t toleranceMs = std::chrono::milliseconds(ExpiryTolerance).count();
  // The expiry must lie ahead, but by no more than the tolerance. An invitation is dead at the
  // very millisecond of ExpiresAt, and one that claims a far-off expiry is refused too.
  if (nowMs >= inv.ExpiresAt || inv.ExpiresAt > nowMs + toleranceMs) return helperUnavailable();
  // One malformed or unpermitted endpoint rejects the whole invitation rather than just being
  // skipped.
  for (const auto& endpoint : inv.Endpoints) {
    if (!endpointOf(endpoint, permit)) return helperUnavailable();
  }

  const auto der = core::Base64URLDecode(inv.Certificate);
  if (!der) return helperUnavailable();
  const unsigned char* p = der->data();
  out.certificate.reset(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  // d2i_X509 moves `p` past what it consumed, so this comparison refuses extra bytes after the
  // certificate.
  if (!out.certificate || p != der->data() + der->size()) return helperUnavailable();
  // The certificate becomes the helper's trust anchor, so it has to be marked as a CA.
  if ((X509_get_extension_flags(out.certificate.get()) & EXFLAG_CA) == 0) return helperUnavailable();
  const std::int64_t notAfter = unixSeconds(X509_get0_notAfter(out.certificate.get()));
  // Division drops the milliseconds: at 1,999 ms the second is 1, so a certificate ending at
  // second 1 still passes. The upper bound also refuses one that ends too far ahead.
  const std::int64_t nowSeconds = nowMs / 1000;
  if (nowSeconds > notAfter || notAfter > nowSeconds + CertificateEndTolerance.count()) return helperUnavailable();
  return out;
}

// ---------------------------------------------------------------------------
// The offer

Offer::Offer(Key, std::shared_ptr<core::Scope> context, Permit permit, PairingTimings timings)
    : context_(std::move(context)),
      done_(core::Scope::root(context_->executor())),
      permit_(std::move(permit)),
      timings_(timings),
      tls_(asio::ssl::context::tls_server) {}

Offer::~Offer() {
  // Wipe the token: it is the offer's secret.
  OPENSSL_cleanse(invitation_.Token.data(), invitation_.Token.size());
}

// Prepares the whole offer before any task runs: credential, token, TLS context, listeners, then
// the code. The offer ends with `parent` or after the lifetime, whichever comes first.
core::Result<std::shared_ptr<Offer>> newOffer(std::shared_ptr<core::Scope> parent,
                                              std::span<const asio::ip::address> addresses, const Permit& permit,
                                              PairingTimings timings) {
  // One clock reading feeds both the certificate's validity and ExpiresAt, so the two cannot drift
  // apart.
  const std::int64_t createdMs = core::NowMs();
  auto credential = newCredential({.ips = {addresses.begin(), addresses.end()}, .nowSeconds = createdMs / 1000});
  if (!credential) return credential.error();
  auto token = core::RandomHex(TokenBytes);
  if (!token) return token.error();

  auto offer = std::make_shared<Offer>(Offer::Key{}, parent->childWithDeadline(timings.lifetime), permit, timings);
  Invitation& inv = offer->invitation_;
  inv.Version = InvitationVersion;
  inv.ExpiresAt = createdMs + timings.lifetime.count();
  inv.Certificate = core::Base64URLEncode(credential->der);
  inv.Token = std::move(*token);
  OPENSSL_cleanse(token->data(), token->size());

  // Used before start(), when no task exists yet; close() ends the scope and shuts the listeners
  // opened so far.
  auto fail = [&] {
    offer->close();
    return helperUnavailable();
  };
  SSL_CTX* ctx = offer->tls_.native_handle();
  if (!requireTLS13(offer->tls_) || SSL_CTX_use_certificate(ctx, credential->certificate.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, credential->key.get()) != 1) {
    return fail();
  }

  const auto executor = offer->context_->executor();
  for (const auto& ip : addresses) {
    // An address that `permit` refuses fails the whole offer, unlike one that merely cannot be
    // bound.
    if (!permit(ip)) return fail();
    auto listener = std::make_shared<tcp::acceptor>(asio::make_strand(executor));
    boost::system::error_code ec;
    // Port 0 lets the system choose a free port, which local_endpoint() reports once the listener
    // is bound.
    const tcp::endpoint at(ip, 0);
    listener->open(tcp::v4(), ec);
    if (!ec) listener->bind(at, ec);
    if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) continue;  // an address that cannot be bound is left out
    const auto local = listener->local_endpoint(ec);
    if (ec) continue;
    inv.Endpoints.push_back(ip.to_string() + ":" + std::to_string(local.port()));
    offer->listeners_.push_back(std::move(listener));
  }
  if (offer->listeners_.empty()) return fail();

  // The invitation can be encoded only now, because the endpoints carry the ports chosen above.
  auto json = core::json::encode(inv);
  if (!json) return fail();
  offer->code_ = std::string(PairingCodePrefix) + core::Base64URLEncode(*json);
  OPENSSL_cleanse(json->data(), json->size());
  // Must come last: start() and close() walk `listeners_` without a lock, so the list may not
  // change once tasks run.
  offer->start();
  return offer;
}

// Starts a task that the watch task waits for. Counting before the launch means the count cannot
// read zero while a task is still waiting to start.
void Offer::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  tasks_.fetch_add(1);
  auto counted = [](std::shared_ptr<Offer> self, asio::awaitable<void> inner) -> asio::awaitable<void> {
    // Runs when the task returns, throws or is destroyed, so the count falls exactly once.
    // fetch_sub gives the old value, so 1 means this was the last task.
    core::ScopeExit leave([&] {
      // A task destroyed with a stopped io_context wakes nobody: the watch
      // task goes with it.
      if (self->tasks_.fetch_sub(1) == 1 && !stopped(self->context_->executor())) self->idle_.tryRaise();
    });
    co_await std::move(inner);
  };
  core::spawn(executor, counted(shared_from_this(), std::move(task)), asio::detached);
}

void Offer::start() {
  for (const auto& listener : listeners_) spawn(listener->get_executor(), acceptTask(listener));
  // The watch task is not counted, or it would wait for itself. It starts after the accept tasks
  // have been counted.
  core::spawn(context_->executor(), watchTask(), asio::detached);
}

asio::awaitable<void> Offer::acceptTask(std::shared_ptr<Acceptor> listener) {
  auto self = shared_from_this();
  for (;;) {
    // Each connection gets its own strand, so a slow handshake does not hold up the listener or
    // other peers.
    auto [ec, socket] = co_await listener->async_accept(asio::make_strand(context_->executor()), useTuple);
    if (ec) {
      if (ec == asio::error::connection_aborted) continue;  // the peer gave up before we took it
      co_return;                                            // the listener was closed
    }
    boost::system::error_code bad;
    const auto remote = socket.remote_endpoint(bad);
    auto conn = std::make_shared<Stream>(std::move(socket), tls_);
    bool admit;
    {
      std::lock_guard lock(mu_);
      // Refused connections count as well, so a flood of them uses up the offer's connection
      // allowance.
      ++attempts_;
      admit = !bad && permit_(remote.address()) && conns_.size() < MaxAuthenticating &&
              attempts_ <= MaxOfferConnections && !claimed_ && !context_->ended();
      // Checking and adding under one lock keeps two listeners from both taking the last place. It
      // also pairs with close(), which ends the scope before walking `conns_`: a connection is
      // either listed in time to be closed, or sees the ended scope and is refused.
      if (admit) conns_.push_back(conn);
    }
    if (!admit) {
      boost::system::error_code ignored;
      conn->lowest_layer().close(ignored);  // nothing is sent to it
      continue;
    }
    // Copied first because the order of evaluating arguments is unspecified: `conn` might be moved
    // from before its executor is read.
    const auto strand = conn->get_executor();
    spawn(strand, handshakeTask(std::move(conn)));
  }
}

bool Offer::tokenMatches(const std::string& token) const {
  const std::string& want = invitation_.Token;
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not
  // reveal how much of a token matched. It needs equal lengths, hence the size test before it.
  return token.size() == want.size() && CRYPTO_memcmp(token.data(), want.data(), want.size()) == 0;
}

// Takes one admitted connection through TLS, the AUTH frame, the claim and the ACCEPTED answer.
// Until the claim the connection stays in `conns_`, so closing the offer also interrupts a wait
// for AUTH.
asio::awaitable<void> Offer::handshakeTask(std::shared_ptr<Stream> conn) {
  auto self = shared_from_this();
  // Gives the connection's place back on every way out; after a successful claim it is already
  // gone and this does nothing.
  core::ScopeExit leave([&] {
    std::lock_guard lock(mu_);
    std::erase(conns_, conn);
  });
  {
    auto handshake = context_->childWithDeadline(timings_.handshake);
    core::HookGuard closeOnEnd(handshake, [conn] { closeStream(conn); });
    auto [ec] = co_await conn->async_handshake(asio::ssl::stream_base::server, useTuple);
    const bool intact = closeOnEnd.reset();  // false: the deadline or the offer's end closed it
    // Must follow the reset: with the hook still in place, ending this scope would close the
    // connection that just succeeded.
    handshake->cancel();
    if (ec || !intact) {
      closeStream(conn);
      co_return;
    }
  }
  auto link = std::make_shared<Link>(conn, timings_.link);
  auto first = co_await link->read();
  // Nothing but a plain AUTH frame with the right token is accepted. Anything else closes this
  // connection without an answer, and the offer stays open for others.
  if (!first || first->Type != frame::Auth || !first->ID.empty() || !first->Command.empty() ||
      !first->State.text.empty() || first->Failed || !tokenMatches(first->Token)) {
    link->close();
    co_return;
  }
  {
    std::lock_guard lock(mu_);
    // Two peers may both present the right token; the lock lets the first one claim the offer and
    // turns the second away.
    if (claimed_ || context_->ended()) {
      link->close();
      co_return;
    }
    claimed_ = true;
    std::erase(conns_, conn);  // closing the offer no longer closes it
  }
  const Frame accepted{.Type = std::string(frame::Accepted)};
  // The claim is not handed back when the answer cannot be sent: the offer ends with no accepted
  // link, and a new code is needed.
  if (!co_await link->send(accepted)) {
    context_->cancel();
    co_return;
  }
  {
    std::lock_guard lock(mu_);
    // Stored before the scope is cancelled, so whoever waits for the offer to finish finds the
    // link in takeAccepted().
    accepted_ = std::move(link);
  }
  context_->cancel();
}

// Runs the offer's shutdown, whether it was claimed, expired, closed or ended by its parent. It
// closes what is open, waits until the counted tasks have left, and only then ends `done_`.
asio::awaitable<void> Offer::watchTask() {
  auto self = shared_from_this();
  co_await context_->done();
  close();
  // The count is read again after each wake-up, so a raise left from an earlier moment does not
  // end the wait too soon.
  while (tasks_.load() > 0) {
    if (!co_await idle_.wait()) break;
  }
  done_->cancel();
}

void Offer::close() {
  // Ending the scope before taking the lock is what makes acceptTask refuse connections that
  // arrive from here on.
  context_->cancel();
  for (const auto& listener : listeners_) {
    asio::post(listener->get_executor(), [listener] {
      boost::system::error_code ignored;
      listener->close(ignored);
    });
  }
  std::lock_guard lock(mu_);
  for (const auto& conn : conns_) closeStream(conn);
}

// Returns once the offer's tasks have finished, which is later than the end of its own scope.
asio::awaitable<void> Offer::waitDone() {
  if (!done_->ended()) co_await done_->done();
}

// Blocks the calling thread. The watch task needs the offer's executor to finish, so calling this
// from the only thread running that executor would never return.
void Offer::waitDoneBlocking() { core::waitEnded(done_); }

std::shared_ptr<Link> Offer::takeAccepted() {
  std::lock_guard lock(mu_);
  // Hands the link over once: a second call, or an offer that nobody claimed, gives null.
  return std::exchange(accepted_, nullptr);
}

unsigned Offer::attempts() const {
  std::lock_guard lock(mu_);
  return attempts_;
}

// ---------------------------------------------------------------------------
// The helper's side

namespace {

// TCP and TLS to one endpoint within `scope`, trusting only `anchor` and
// checking the endpoint's address against the certificate's names.
asio::awaitable<std::shared_ptr<Link::Stream>> dialEndpoint(std::shared_ptr<core::Scope> scope, core::Strand strand,
                                                            asio::ssl::context& tls, tcp::endpoint at) {
  auto stream = std::make_shared<Link::Stream>(strand, tls);
  // Closing the stream is what interrupts a connect or handshake in progress when the scope ends.
  core::HookGuard closeOnEnd(scope, [stream] { closeStream(stream); });
  auto [connectError] = co_await stream->lowest_layer().async_connect(at, useTuple);
  // The scope is tested too, because the connect may complete just as the deadline passes.
  if (connectError || scope->ended()) co_return nullptr;
  const std::string ip = at.address().to_string();
  // Must be set before the handshake, which is when the certificate is verified against this
  // address.
  if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream->native_handle()), ip.c_str()) != 1) co_return nullptr;
  auto [handshakeError] = co_await stream->async_handshake(asio::ssl::stream_base::client, useTuple);
  if (handshakeError || scope->ended()) co_return nullptr;
  if (!closeOnEnd.reset()) co_return nullptr;  // the scope ended meanwhile and closed it
  co_return stream;
}

}  // namespace

// Tries the invitation's endpoints one after another and returns the first link answered with
// ACCEPTED. The parsed token and the code are wiped on failure as well as on success.
asio::awaitable<core::Result<std::shared_ptr<Link>>> dialHelper(std::shared_ptr<core::Scope> scope, std::string code,
                                                                Permit permit, PairingTimings timings) {
  auto parsed = parseInvitation(code, permit);
  OPENSSL_cleanse(code.data(), code.size());
  if (!parsed) co_return parsed.error();
  Invitation& inv = parsed->invitation;
  core::ScopeExit wipe([&] { OPENSSL_cleanse(inv.Token.data(), inv.Token.size()); });

  asio::ssl::context tls(asio::ssl::context::tls_client);
  X509_STORE* anchors = X509_STORE_new();
  // The store takes its own reference, so `parsed` still owns the certificate. X509_STORE_free
  // accepts null, so one branch covers both failures.
  if (anchors == nullptr || X509_STORE_add_cert(anchors, parsed->certificate.get()) != 1) {
    X509_STORE_free(anchors);
    co_return helperUnavailable();
  }
  // This replaces the context's store, so the system's root certificates play no part and only the
  // invitation's certificate can vouch for the host.
  SSL_CTX_set_cert_store(tls.native_handle(), anchors);  // the context owns it now
  if (!requireTLS13(tls)) co_return helperUnavailable();
  tls.set_verify_mode(asio::ssl::verify_peer);

  auto budget = scope->childWithDeadline(timings.dialBudget);
  core::ScopeExit endBudget([&] { budget->cancel(); });
  for (const auto& text : inv.Endpoints) {
    const auto at = endpointOf(text, permit);
    // Once the budget is spent, the remaining endpoints are passed over without dialling.
    if (!at || budget->ended()) continue;
    // Nested in the budget, so an attempt ends at its own limit or at the budget's, whichever
    // comes first.
    auto attempt = budget->childWithDeadline(timings.perEndpoint);
    const core::Strand strand = asio::make_strand(scope->executor());
    auto stream = co_await core::onStrand(strand, dialEndpoint(attempt, strand, tls, *at));
    // Harmless to the stream: dialEndpoint removed its closing hook before returning it. From here
    // the link's own read and write deadlines apply.
    attempt->cancel();
    if (!stream) continue;
    auto link = std::make_shared<Link>(stream, timings.link);
    const Frame auth{.Type = std::string(frame::Auth), .Token = inv.Token};
    if (!co_await link->send(auth)) {
      link->close();
      continue;
    }
    auto answer = co_await link->read();
    // The answer must be a bare ACCEPTED frame; a timeout, a closed connection or any extra member
    // moves on to the next endpoint.
    if (answer && answer->Type == frame::Accepted && answer->ID.empty() && answer->Token.empty() &&
        answer->Command.empty() && answer->State.text.empty() && !answer->Failed) {
      co_return link;
    }
    link->close();
  }
  co_return helperUnavailable();
}

}  // namespace bridgecontrol
