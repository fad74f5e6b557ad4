// A small websocket client for tests: connects to the "/ws" path of a relay
// origin (wss checked against a CA file, or plain ws), sends text and binary
// messages, and hands out what arrives with time-outs. Independent of the
// agent's own link code.
//
//   testsupport::WsClient ws(relay.httpsOrigin(), relay.caFile().string());
//   ASSERT_TRUE(ws.connected()) << ws.error();
//   ws.sendText(R"({"code":"VANT-...","role":"HOST","token":"...","type":"AUTH","version":3})");
//   testsupport::WsMessage m = ws.next();          // AUTHENTICATED
//   std::optional<std::string> peer = ws.nextOfType("PEER_STATUS");
//
// The client runs its own io_context, only while one of its calls runs: a
// read is always outstanding, so the relay's pings are answered during every
// call. A test that idles for a minute without calling in may be dropped by
// the relay as a dead connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

struct WsMessage {
  enum class Kind {
    Text,     // data: the text message
    Binary,   // data: the binary message
    Closed,   // the connection ended; closeCode/closeReason from the close frame (0/"" without one)
    Timeout,  // nothing arrived in time
  };
  Kind kind = Kind::Timeout;
  std::string data;
  std::uint16_t closeCode = 0;
  std::string closeReason;
  std::string error;  // Closed: how the connection ended ("" after a close frame)

  bool isText() const { return kind == Kind::Text; }
  bool isBinary() const { return kind == Kind::Binary; }
  bool isClosed() const { return kind == Kind::Closed; }
  // One line for failure messages.
  std::string describe() const;
};

class WsClient {
 public:
  using Duration = std::chrono::milliseconds;
  static constexpr Duration DefaultTimeout{5000};

  // Opens `origin` + "/ws": "https://127.0.0.1:PORT" over TLS checked against
  // `caFile`, or "http://127.0.0.1:PORT". Whether it worked: connected().
  explicit WsClient(const std::string& origin, const std::string& caFile = {},
                    Duration timeout = DefaultTimeout);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // True while the websocket is open (up to the last call into the client).
  bool connected() const;
  // Why connecting failed.
  const std::string& error() const;

  // Sends one message; false when it could not be written in time.
  bool sendText(std::string_view text, Duration timeout = DefaultTimeout);
  bool sendBinary(std::string_view bytes, Duration timeout = DefaultTimeout);

  // The next message, or the end of the connection (repeated on every later
  // call), or Timeout.
  WsMessage next(Duration timeout = DefaultTimeout);
  // The next text message whose "type" member is `type`; earlier messages of
  // other types are skipped. Absent on time-out or when the connection ends.
  std::optional<std::string> nextOfType(std::string_view type, Duration timeout = DefaultTimeout);
  // Skips messages until the connection ends; gives that end, or Timeout.
  WsMessage waitClosed(Duration timeout = DefaultTimeout);
  // Collects whatever arrives for `d` (answering pings meanwhile); the
  // messages stay queued for next().
  void pump(Duration d);

  // Starts the close handshake with `code` and `reason` and waits for it.
  bool close(std::uint16_t code, std::string_view reason = {}, Duration timeout = DefaultTimeout);
  // Closes the TCP connection at once, without a close frame.
  void drop();

  // Websocket pings received from the relay so far.
  std::size_t pings() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The AUTH message an agent sends first: members in ascending order of name.
std::string authText(std::string_view code, std::string_view role, std::string_view token,
                     int version = 3);

// The "type" member of a JSON text message, or "" when it has none.
std::string messageType(std::string_view text);

}  // namespace testsupport
