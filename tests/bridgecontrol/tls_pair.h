// Two ends of a TLS 1.3 connection on loopback, made with a pairing
// certificate: the raw material of helper links in tests.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

#include <openssl/ssl.h>

#include "bridgecontrol/pairing.h"
#include "support/io.h"

namespace testsupport {

// Builds two connected TLS streams inside one process. PairingServer holds the server context with
// its own certificate, trustingOnly makes a client context from an anchor such as that
// certificate, and makeTlsPair runs accept, connect and both handshakes over them on the caller's
// io_context.
struct TlsPair {
  std::shared_ptr<bridgecontrol::Link::Stream> server;
  std::shared_ptr<bridgecontrol::Link::Stream> client;
};

// A server context with a fresh pairing certificate for 127.0.0.1, and its certificate.
struct PairingServer {
  // A nowSeconds of 0 stands for the current clock.
  explicit PairingServer(std::int64_t nowSeconds = 0) {
    auto made = bridgecontrol::newCredential(
        {.ips = {boost::asio::ip::make_address("127.0.0.1")}, .nowSeconds = nowSeconds ? nowSeconds : ::time(nullptr)});
    if (!made) throw std::runtime_error(made.error().message());
    credential = std::move(*made);
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_3_VERSION);
    SSL_CTX_use_certificate(tls.native_handle(), credential.certificate.get());
    // Comes after the certificate because OpenSSL checks the key against the one already loaded.
    SSL_CTX_use_PrivateKey(tls.native_handle(), credential.key.get());
  }
  bridgecontrol::Credential credential;
  boost::asio::ssl::context tls{boost::asio::ssl::context::tls_server};
};

// A client context that trusts only `anchor`.
inline std::unique_ptr<boost::asio::ssl::context> trustingOnly(X509* anchor) {
  auto tls = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference to anchor, so the caller still owns it; the context takes
  // over the store on the next line.
  X509_STORE_add_cert(store, anchor);
  SSL_CTX_set_cert_store(tls->native_handle(), store);
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_3_VERSION);
  // Without this an OpenSSL client finishes the handshake even when the certificate fails
  // verification.
  tls->set_verify_mode(boost::asio::ssl::verify_peer);
  return tls;
}

// Connects a client to a server on 127.0.0.1 and completes both handshakes.
inline TlsPair makeTlsPair(boost::asio::io_context& io, PairingServer& server, boost::asio::ssl::context& client) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  // Port 0 lets the system pick a free port, read back below through local_endpoint(). The
  // acceptor already listens here, so the dial cannot come too early.
  auto acceptor = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  TlsPair pair;
  pair.server = std::make_shared<bridgecontrol::Link::Stream>(asio::make_strand(io), server.tls);
  pair.client = std::make_shared<bridgecontrol::Link::Stream>(asio::make_strand(io), client);
  auto serve = [](std::shared_ptr<tcp::acceptor> a,
                  std::shared_ptr<bridgecontrol::Link::Stream> s) -> asio::awaitable<bool> {
    auto [ec] = co_await a->async_accept(s->lowest_layer(), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    auto [hs] = co_await s->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    co_return !hs;
  };
  auto dial = [](tcp::endpoint at, std::shared_ptr<bridgecontrol::Link::Stream> c) -> asio::awaitable<bool> {
    auto [ec] = co_await c->lowest_layer().async_connect(at, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    auto [hs] = co_await c->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    co_return !hs;
  };
  auto served = std::make_shared<std::optional<bool>>();
  // Spawned before the dial, since the client's handshake needs the server's replies. If serve
  // throws, ok arrives as false.
  asio::co_spawn(io, serve(acceptor, pair.server), [served](std::exception_ptr, bool ok) { *served = ok; });
  const bool dialed = runAwaitable(io, dial(acceptor->local_endpoint(), pair.client));
  // A TLS 1.3 client is done once it has sent its last handshake message, which the server may not
  // have read yet.
  runUntil(io, [&] { return served->has_value(); });
  // served is still empty if the wait ran out, and value_or counts that as a failure.
  if (!dialed || !served->value_or(false)) throw std::runtime_error("no TLS connection on loopback");
  return pair;
}

}  // namespace testsupport
