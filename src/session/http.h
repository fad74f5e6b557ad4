// The agent's HTTPS client for relay requests.
//
// One HttpClient per agent: a single libcurl multi handle, driven by one thread
// of its own, carries every relay request, so connections (and TLS sessions)
// are pooled across requests. A request is bound to a cancellation scope: when
// the scope ends the transfer is dropped at once and the call fails with the
// scope's error (kind core::Cancelled or core::DeadlineExceeded).
//
// A final status line is the answer: once it has arrived, a failure of the
// rest (headers or body stalling past the request's limit, the connection
// breaking) is reported as that answer with `bodyFailure` set, never as a
// failed request. Statuses whose body the caller has no use for are handed
// back at their status line (HttpRequest::bodyStatuses).
//
// Time limits, all enforced per request:
//   requestTimeout         the whole exchange, answer body and any wait for a free
//                          connection included (curl's own limit once it holds it)
//   connectTimeout         from the moment the request may open a connection (name
//                          lookup included) until the TCP connection (or the proxy
//                          tunnel) stands and TLS can begin
//   tlsHandshakeTimeout    from the start of the TLS handshake until the connection
//                          is ready to carry the request
//   responseHeaderTimeout  from the moment the request goes out on a ready (new or
//                          reused) connection until the first line of the answer
// curl bounds connect and TLS together with its own connect limit (the sum of the
// two); the client thread watches each phase on its own, so every phase keeps
// its full limit and a slow phase fails with a message naming it. Time-outs
// carry the kind HttpTimedOut.
//
// Connections: at most maxConnectionsPerHost requests per host (scheme, host,
// port) are on the wire at a time; later ones wait in order, and the wait
// counts against their whole-request limit only. Idle connections are reused
// (HTTP/1.1 keep-alive or HTTP/2), at most maxIdleConnections of them are
// kept, and one idle for longer than idleConnectionTimeout is not reused.
//
// Transport: TLS 1.2 or later with peer and host verification against the
// system's trust store; SSL_CERT_FILE and SSL_CERT_DIR, when set, replace the
// CA file and CA directory exactly as they do for OpenSSL itself (libcurl's
// built-in CA bundle would otherwise win over SSL_CERT_FILE). HTTP/2 is offered
// through ALPN. Proxies come from the usual environment variables (http_proxy,
// https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY, no_proxy, NO_PROXY). Redirects
// are never followed: a 3xx answer is handed back as it is. Only http and https
// URLs are accepted. Headers sent: curl's defaults (Host, Accept), the user
// agent, "Content-Type: application/json" only with a body, and the
// authorization when a bearer token is given; a POST without a body carries
// "Content-Length: 0".
//
// The client never logs: URLs, tokens and bodies stay out of every message.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "core/scope.h"

namespace session {

// Kind of every time-out error of the client (any phase, or the whole request).
extern const core::ErrorKind HttpTimedOut;

// Relay answers are at most 8,192 bytes; one byte more is read to see a longer one.
inline constexpr std::size_t RelayAnswerReadLimit = 8193;

// Limits of the client; production always uses the defaults.
struct HttpSettings {
  std::chrono::milliseconds requestTimeout{8000};
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds tlsHandshakeTimeout{5000};
  std::chrono::milliseconds responseHeaderTimeout{5000};
  std::chrono::seconds idleConnectionTimeout{30};  // an idle connection is not reused after this
  long maxIdleConnections = 16;                    // idle connections kept in all
  long maxConnectionsPerHost = 2;                  // requests (so connections) on the wire per host
  std::string userAgent = "network-agent";
};

enum class HttpMethod { Get, Post };

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  // JSON text sent as the body with "Content-Type: application/json"; none: no
  // body (a POST then carries "Content-Length: 0").
  std::optional<std::string> body;
  // When not empty: "Authorization: Bearer " + bearerToken.
  std::string bearerToken;
  // At most this many bytes of the answer's body are kept; the transfer stops
  // as soon as the body is seen to be longer.
  std::size_t bodyLimit = RelayAnswerReadLimit;
  // When not empty, only answers with one of these statuses have their body
  // read: any other final status is handed back as soon as its status line
  // has arrived, with an empty body, and the transfer is dropped there, so a
  // body that stalls or breaks cannot hold it up or turn it into a failure.
  std::vector<int> bodyStatuses;
};

struct HttpResponse {
  int status = 0;
  std::string body;           // the first bodyLimit bytes at most
  bool limitReached = false;  // the body was longer than bodyLimit; the rest was not read
  // Set when the status line arrived but the rest of the answer did not come
  // whole within the request's time limit (it stalled, or the connection
  // broke): why. `body` then holds what arrived of it.
  std::optional<std::string> bodyFailure;
};

class HttpClient {
 public:
  // Reads SSL_CERT_FILE and SSL_CERT_DIR now and starts the client thread.
  explicit HttpClient(HttpSettings settings = {});
  // Aborts every request in flight (each fails with "HTTP client closed") and
  // joins the client thread.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `request` and waits for the answer. Blocks the calling thread, which
  // must not be a thread of the scope's io_context (the scope's deadline runs
  // there). Fails at once on an ended scope.
  core::Result<HttpResponse> perform(const std::shared_ptr<core::Scope>& scope, HttpRequest request);

  // The same for coroutines: completes on the awaiting coroutine's executor,
  // whose io_context must outlive the client (the client thread posts the
  // completion and may still be inside that post when the coroutine resumes).
  // Besides the scope, the operation also honours Asio cancellation (for
  // example as the losing branch of `||`), which fails it with core::Cancelled.
  boost::asio::awaitable<core::Result<HttpResponse>> async(std::shared_ptr<core::Scope> scope,
                                                           HttpRequest request);

  const HttpSettings& settings() const;

  class Engine;

 private:
  std::shared_ptr<Engine> engine_;
};

}  // namespace session
