// The stream manager: carries local diagnostic TCP connections across the
// relay link as numbered streams.
//
// One Manager exists per relay connection. On the HOST every local connection
// of the diagnostic software becomes a stream (Accept): the manager allocates
// the next stream number, sends OPEN_STREAM with the vehicle key and waits for
// the CLIENT's answer. On the CLIENT an acceptable OPEN_STREAM makes the
// manager dial the vehicle and answer STREAM_OPENED. An open stream moves its
// bytes in binary data frames with a credit of one frame per direction; the
// side whose TCP connection ends first sends CLOSE_STREAM with the reason.
//
// Who calls what, and where it runs:
//
//   * The relay link's event loop calls Handle (every stream control message),
//     Binary (every binary message), SetVehicle, Reset, Close, Snapshot, High,
//     SetHigh and Busy. All of them are plain functions that only take the
//     lock and do bounded work: whatever sends a message, dials or waits runs
//     in the manager's own tasks.
//   * The HOST's local bridge calls Accept once per local connection, from its
//     own task; Accept lasts the stream's life.
//   * Each stream runs one task for its life and, while open, two pump tasks
//     (TCP to relay, relay to TCP), all on one strand of the manager's
//     executor, so the stream's socket is only ever touched from that strand.
//     The executor may be an io_context run by several threads.
//   * sendControl and sendBinary are called from those tasks, concurrently for
//     different streams; the owner serialises its writes to the link.
//     OPEN_STREAM messages, and the refusals of OPEN_STREAM, are sent one at a
//     time by one sender task: opens in the order of their numbers, refusals
//     at most MaxQueuedRefusals deep.
//   * SetVehicle, Reset and Close are awaited: they return once every stream
//     they stopped has left the table, so the statistics are final then and
//     the four slots are free again.
//
// Locks: openMu (Accept only, while it allocates a number and queues its
// OPEN_STREAM) is taken before mu (the table, the mark, the vehicle, the
// statistics and every stream's flags). Neither is held across co_await, and
// no send is made with either held.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.h"
#include "core/scope.h"
#include "enet/identity.h"
#include "transport/stats.h"
#include "transport/wire.h"

namespace transport {

enum class Role { Host, Client };

// At most this many streams exist at once, counting those still opening and
// those being torn down.
inline constexpr std::size_t MaxStreams = 4;

// Refusals of OPEN_STREAM waiting to be sent. An honest HOST has at most
// MaxStreams opens outstanding; past this bound the peer is flooding a slow
// link, and further refusals are dropped (the HOST's open wait ends those
// streams).
inline constexpr std::size_t MaxQueuedRefusals = 16;

// The manager's time limits. Production uses the defaults; tests pass short ones.
struct ManagerTimings {
  std::chrono::milliseconds OpenWait{7000};        // HOST: OPEN_STREAM until STREAM_OPENED
  std::chrono::milliseconds Dial{5000};            // CLIENT: the whole vehicle dial
  std::chrono::milliseconds Drain{15000};          // a data frame until its drain
  std::chrono::milliseconds Write{15000};          // writing one payload to local TCP
  std::chrono::milliseconds Lifetime{3600 * 1000}; // a stream, from its creation
};

// Errors of Handle: each means the peer broke the protocol.
inline constexpr std::string_view ErrInvalidCloseReason = "invalid close reason";
inline constexpr std::string_view ErrInvalidStreamID = "invalid stream ID";
inline constexpr std::string_view ErrInvalidStreamOpen = "invalid stream open";
inline constexpr std::string_view ErrUnexpectedStreamFailure = "unexpected stream failure";
inline constexpr std::string_view ErrUnexpectedStreamOpened = "unexpected stream opened";
inline constexpr std::string_view ErrUnsupportedStreamControl = "unsupported stream control";
inline constexpr std::string_view ErrUnknownStream = "unknown stream";

// Errors of Binary, besides those of Decode.
inline constexpr std::string_view ErrUnknownBinaryStream = "unknown binary stream";
inline constexpr std::string_view ErrDataBeforeOpen = "data before stream opened";
inline constexpr std::string_view ErrReceiveCreditExceeded = "receive credit exceeded";
inline constexpr std::string_view ErrUnsolicitedDrain = "unsolicited drain";

// Writes one control message to the relay link.
using SendControlFn = std::function<boost::asio::awaitable<core::Status>(const Control&)>;
// Writes one binary frame to the relay link as one binary message.
using SendBinaryFn = std::function<boost::asio::awaitable<core::Status>(std::vector<std::uint8_t>)>;
// Connects to the vehicle's diagnostic port, within the given scope.
using DialFn = std::function<boost::asio::awaitable<core::Result<boost::asio::ip::tcp::socket>>(
    std::shared_ptr<core::Scope>, const enet::Identity&)>;

class Manager : public std::enable_shared_from_this<Manager> {
  struct Key {};

 public:
  // `ctx` is the relay connection's scope: every stream's scope derives from
  // it, and the manager's tasks run on its executor. Without a `dial`
  // function the CLIENT dials with DialVehicle. The owner passes the mark
  // kept from an earlier connection of the same session with SetHigh.
  static std::shared_ptr<Manager> Create(std::shared_ptr<core::Scope> ctx, Role role,
                                         SendControlFn sendControl, SendBinaryFn sendBinary,
                                         DialFn dial, ManagerTimings timings = {});

  Manager(Key, std::shared_ptr<core::Scope> ctx, Role role, SendControlFn sendControl,
          SendBinaryFn sendBinary, DialFn dial, ManagerTimings timings);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // HOST: carries one local connection as a stream and returns when the
  // stream has ended, with the connection closed. A connection that cannot
  // become a stream (not a HOST, closed, no vehicle, MaxStreams streams, or
  // the stream numbers used up) is closed at once and nothing is sent. When
  // `ctx` ends the stream is stopped with LINK_LOST and nothing is sent for
  // it to the local side; the peer still gets CLOSE_STREAM LINK_LOST, so
  // that it frees the stream's slot. Cancelling the awaiting coroutine does
  // the same.
  boost::asio::awaitable<void> Accept(std::shared_ptr<core::Scope> ctx,
                                      boost::asio::ip::tcp::socket conn);

  // Applies one received stream control message. An error means a protocol
  // violation (the owner then drops the relay connection). A refused
  // OPEN_STREAM is answered with STREAM_FAILED OPEN_FAILED by the sender
  // task; a failure of that send is the owner's to see (its send closes the
  // link).
  core::Status Handle(const Control& control);

  // Applies one received binary frame. An error means an invalid frame.
  core::Status Binary(std::span<const std::uint8_t> frame);

  // Sets the vehicle. An equal identity changes nothing; a different one, or
  // none, ends every stream with VEHICLE_CHANGED first.
  boost::asio::awaitable<void> SetVehicle(std::optional<enet::Identity> identity);
  // Clears the vehicle and ends every stream with `reason`; each stream ended
  // here is reported to the peer with one CLOSE_STREAM once it is gone, while
  // the relay connection lives. Completes when every stream that was in the
  // table has left it.
  boost::asio::awaitable<void> Reset(std::string reason);
  // Refuses everything from now on and resets with LINK_LOST.
  boost::asio::awaitable<void> Close();

  // The accumulated statistics plus the open streams: Active counts them and
  // DurationMS includes their time open so far.
  Stats Snapshot() const;
  // The high-water mark of stream numbers: on the HOST the last number
  // allocated, on the CLIENT the highest number received in OPEN_STREAM.
  std::uint32_t High() const;
  void SetHigh(std::uint32_t high);
  // True while any stream is in the table, including one being torn down.
  bool Busy() const;

 private:
  struct Stream;

  // A message waiting for the sender task: an OPEN_STREAM with the stream to
  // tell the outcome, or a refusal (no stream).
  struct Outgoing {
    Control message;
    std::shared_ptr<Stream> stream;
  };

  std::shared_ptr<Stream> newLocked(std::uint32_t id);
  // Gives the stream its first close reason, ends its scope and closes its
  // connection. True when this call gave the reason.
  bool stopLocked(Stream& s, std::string_view why);
  // Why a stream's scope ended when nobody stopped it.
  std::string_view endedReason() const;
  void spawnRun(std::shared_ptr<Stream> s, std::optional<enet::Identity> vehicle);
  // Queues `message` for the sender task, starting it when it is idle.
  // Takes openMu; the caller holds no lock.
  void enqueue(Outgoing message);

  boost::asio::awaitable<void> run(std::shared_ptr<Stream> s, std::optional<enet::Identity> vehicle);
  boost::asio::awaitable<std::string> readTCP(std::shared_ptr<Stream> s,
                                              std::shared_ptr<boost::asio::ip::tcp::socket> conn);
  boost::asio::awaitable<std::string> writeTCP(std::shared_ptr<Stream> s,
                                               std::shared_ptr<boost::asio::ip::tcp::socket> conn);
  // Starts the sender task; the caller has set `sending_` under openMu.
  void startSender();
  boost::asio::awaitable<void> sendQueued();
  boost::asio::awaitable<core::Status> sendControl(Control c);
  boost::asio::awaitable<core::Status> sendBinary(std::vector<std::uint8_t> frame);
  // The last resort when a stream task fails by an exception: the stream
  // leaves the table so that it cannot block the manager.
  void abandon(const std::shared_ptr<Stream>& s);

  const std::shared_ptr<core::Scope> ctx_;
  const Role role_;
  const SendControlFn sendControl_;
  const SendBinaryFn sendBinary_;
  const DialFn dial_;
  const ManagerTimings timings_;

  std::mutex openMu_;                // before mu_; guards the three members below
  std::deque<Outgoing> outbox_;      // OPEN_STREAMs in number order, or refusals
  std::size_t queuedRefusals_ = 0;   // refusals in outbox_
  bool sending_ = false;             // the sender task of outbox_ runs

  mutable std::mutex mu_;            // guards everything below and every stream's flags
  std::optional<enet::Identity> vehicle_;
  std::string vehicleKey_;           // VehicleKey(*vehicle_), or empty
  std::map<std::uint32_t, std::shared_ptr<Stream>> streams_;
  std::uint32_t high_ = 0;
  bool closed_ = false;
  Stats stats_;                      // Active stays 0 here
};

}  // namespace transport
