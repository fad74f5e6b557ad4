// The relay link's websocket: one connection to "/ws" on the relay origin,
// over TLS for https origins and plain TCP for the loopback http origin.
//
// Every operation runs on the connection's own strand, so the Beast stream is
// never touched by two threads. Reads come from one reader task at a time;
// writes from any task or thread are serialised by the connection's write
// lock (a queue of waiting writers: the link's `writeMu`, which has to be an
// asynchronous lock because a write waits for the network). Pings from the
// relay are answered by the websocket layer itself with a pong of the same
// payload, outside the write lock, between the frames of a message being
// written.
//
// Deadlines are watched by the connection: when the read deadline or a
// write's deadline passes, the socket is closed, which fails the operations
// in progress. The same happens on closeNow(), from any thread.
//
// A close frame from the relay ends the connection at once: the socket is
// closed as soon as the frame has been read, without waiting for the closing
// handshake or the transport's teardown, and the read in progress fails with
// WebSocketClosedByPeer and the frame, whatever else went wrong after it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/scope.h"
#include "session/relay_origin.h"

namespace session {

// Websocket settings of the relay link; production always uses the defaults.
struct WebSocketSettings {
  std::chrono::milliseconds handshake{5000};  // TCP, TLS and the opening handshake together
  std::chrono::milliseconds write{2000};      // each message or pong
  std::size_t bufferBytes = 8192;             // read and write buffers
  std::size_t maxMessageBytes = 16394;        // binary or text
};

inline constexpr std::string_view WebSocketPath = "/ws";

// The error kinds a read or write can fail with, besides plain network errors.
extern const core::ErrorKind WebSocketClosedByPeer;  // a close frame arrived: see closeCode()
extern const core::ErrorKind WebSocketTimedOut;      // a deadline passed

inline constexpr std::string_view ErrWebSocketTimedOut = "relay connection timed out";
inline constexpr std::string_view ErrWebSocketMessageTooLarge = "relay message too large";

// One received websocket message.
struct WebSocketMessage {
  bool binary = false;
  std::string data;
};

// The close frame the relay sent, once a read has failed with WebSocketClosedByPeer.
struct CloseFrame {
  std::uint16_t code = 0;
  std::string reason;
};

// A TLS client context for the relay: TLS 1.2 or later, the system's trust
// store (SSL_CERT_FILE / SSL_CERT_DIR honoured), peer verification on.
core::Result<std::shared_ptr<boost::asio::ssl::context>> newRelayTLSContext();

class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // Opens "ws(s)://origin/ws" within `scope`: resolve, connect, TLS (with the
  // host name checked against the certificate) and the opening handshake, all
  // within settings.handshake. No extra request headers, no subprotocol, no
  // compression, no proxy. An HTTP answer other than the upgrade is an error
  // and is read no further. The connection runs on `strand`: callers on it
  // use the connection directly, others are moved there and back. `tls` is
  // used only for https origins.
  static boost::asio::awaitable<core::Result<std::shared_ptr<WebSocket>>> open(
      std::shared_ptr<core::Scope> scope, boost::asio::strand<boost::asio::any_io_executor> strand,
      const RelayURL& relay,
      std::shared_ptr<boost::asio::ssl::context> tls, WebSocketSettings settings = {});

  // Reads one whole message. Only one read at a time. A message larger than
  // maxMessageBytes fails the read (kind none, ErrWebSocketMessageTooLarge).
  virtual boost::asio::awaitable<core::Result<WebSocketMessage>> read() = 0;

  // The read deadline: when it passes before the next message (or ping)
  // arrives, the connection is closed and the read fails with WebSocketTimedOut.
  // A ping from the relay moves it by `afterPing` (set with the deadline).
  // Callable from any thread.
  virtual void setReadDeadline(std::chrono::milliseconds fromNow, std::chrono::milliseconds afterPing) = 0;

  // Writes one whole message, after the writes that asked before it. A write
  // that does not finish within settings.write closes the connection and
  // fails with WebSocketTimedOut. Callable from any task on any executor.
  virtual boost::asio::awaitable<core::Status> write(std::string payload, bool binary) = 0;

  // The same for a thread that is not running the connection's executor:
  // blocks until the write has finished or failed.
  virtual core::Status writeBlocking(std::string payload, bool binary) = 0;

  // The close frame received, valid after a read failed with WebSocketClosedByPeer.
  virtual CloseFrame closeFrame() const = 0;

  // Closes the socket at once, without a close frame; idempotent, any thread.
  virtual void closeNow() = 0;
};

}  // namespace session
