// The helper link: one TLS connection between a HOST and its Windows VM
// Bridge Helper, carrying length-prefixed JSON frames.
//
// Each frame is a 4-byte big-endian length N (1 to 8192) and N bytes of JSON.
// The HOST commands ("COMMAND"), the helper answers ("RESULT") and reports its
// public state ("STATE"); both send a "HEARTBEAT" every 2 s, and a read waits
// at most 6 s, so a silent peer is noticed within 6 s. Every failure reaches
// callers as the one message "private helper connection unavailable; pair
// again".
//
// Threads: every operation runs on the link's strand (the executor of its
// socket), so sends from several tasks and the one reader never touch the TLS
// stream at the same time; the write lock hands the stream to one sender per
// frame, first come, first served. close() is safe from any thread and ends a
// read or write in progress.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "core/error.h"
#include "core/json.h"
#include "core/scope.h"
#include "core/strand.h"
#include "core/write_lock.h"
#include "session/state.h"

namespace bridgecontrol {

inline constexpr std::string_view ErrHelperUnavailable = "private helper connection unavailable; pair again";
// The kind of every link and pairing failure: callers compare by it.
extern const core::ErrorKind HelperUnavailable;
core::Error helperUnavailable();

// Frame limits.
inline constexpr std::size_t MaxFrameBytes = 8192;     // largest JSON body
inline constexpr std::size_t FramePrefixBytes = 4;     // big-endian body length
inline constexpr std::uint32_t MaxFramesPerWindow = 100;  // the next one in the window ends the link
inline constexpr int MaxHelperStreams = 4;             // `activeStreams` of a helper's state

// Deadlines and intervals of a link; production always uses the defaults.
struct LinkTimings {
  std::chrono::milliseconds write{2000};       // one frame, from the start of send
  std::chrono::milliseconds read{6000};        // one frame, prefix and body
  std::chrono::milliseconds keepalive{2000};   // between heartbeats
  std::chrono::milliseconds rateWindow{1000};  // receive-rate window
};

namespace frame {
inline constexpr std::string_view Auth = "AUTH";
inline constexpr std::string_view Accepted = "ACCEPTED";
inline constexpr std::string_view Heartbeat = "HEARTBEAT";
inline constexpr std::string_view Command = "COMMAND";
inline constexpr std::string_view Result = "RESULT";
inline constexpr std::string_view State = "STATE";
}  // namespace frame

// One message on the link. Empty members (and `failed` false) are left out
// of its JSON; `State` is JSON text, inserted as it stands.
struct Frame {
  static constexpr std::string_view StateName = "state";

  std::string Type{};
  std::string ID{};
  std::string Token{};
  std::string Command{};
  core::json::RawJSON State{};
  bool Failed = false;

  bool operator==(const Frame&) const = default;

  static constexpr auto jsonFields() {
    using namespace core::json;
    return std::tuple{
        field("type", &Frame::Type),
        field("id", &Frame::ID, Omit::Empty),
        field("token", &Frame::Token, Omit::Empty),
        field("command", &Frame::Command, Omit::Empty),
        field(StateName, &Frame::State, Omit::Empty),
        field("failed", &Frame::Failed, Omit::Empty),
    };
  }
};

// The JSON body of `f`, or an error when it cannot be written or is longer
// than MaxFrameBytes.
core::Result<std::string> encodeFrame(const Frame& f);

// The link's strict decoder for one frame body: at most MaxFrameBytes, one
// value of the strict shape, an object of the frame's members only, each of
// its type (`state` any value, kept as the bytes that arrived).
core::Result<Frame> decodeFrame(std::string_view body);

// True for a pure heartbeat: type "HEARTBEAT" and nothing else set.
bool heartbeat(const Frame& f);

// The checks a HOST applies to a helper's public state on top of decoding it.
bool validState(const session::State& s);

// Which end of the link a reader serves.
enum class Side { Host, Helper };

// What the reader does with a frame that passed the rate limit.
enum class Verdict {
  Ignore,   // a pure heartbeat
  Command,  // helper side: a command to run
  State,    // HOST side: a helper state (decoded into `state`)
  Result,   // HOST side: an outcome; its id still has to match the waiting command
  End,      // breaks a rule: the link ends without an answer
};

// The acceptance rules for one received frame on `side`; on Verdict::State
// `state` holds the decoded helper state.
Verdict classify(Side side, const Frame& f, session::State& state);

// The receive-rate limit: at most MaxFramesPerWindow frames in a window that
// starts again once `window` has passed since it began.
class RateWindow {
 public:
  using Clock = std::chrono::steady_clock;
  RateWindow(Clock::time_point start, std::chrono::milliseconds window) : start_(start), window_(window) {}
  // Counts one frame read at `now`; false when it is one too many.
  bool count(Clock::time_point now);

 private:
  Clock::time_point start_;
  std::chrono::milliseconds window_;
  std::uint32_t count_ = 0;
};

class Link : public std::enable_shared_from_this<Link> {
 public:
  using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  // Takes over a TLS stream whose handshake is done; the stream's executor
  // must be a strand. Others may hold the stream too, to close it (on its
  // strand) while the link is in use.
  Link(std::shared_ptr<Stream> stream, LinkTimings timings = {});
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Writes one frame under the write lock within the write deadline. An
  // oversize frame fails and leaves the link open; a failed write closes it.
  // The frame is encoded before this returns.
  boost::asio::awaitable<core::Status> send(const Frame& f);
  // Reads one frame within the read deadline. A read that times out closes
  // the connection; other failures leave closing to the caller.
  boost::asio::awaitable<core::Result<Frame>> read();
  // Sends a heartbeat every keepalive interval until a send fails or `scope`
  // ends; the end of `scope` closes the link. The caller keeps the link alive
  // until it returns.
  boost::asio::awaitable<void> keepalive(std::shared_ptr<core::Scope> scope);

  // Closes the connection; idempotent, from any thread.
  void close();
  boost::asio::ip::tcp::endpoint remote() const { return remote_; }
  const LinkTimings& timings() const { return timings_; }

  // Test-only: runs the handlers of the last read's and the last write's
  // deadlines as their timers would if they fired now, after the operations
  // have completed (a timer that passes just as its operation completes still
  // delivers its handler). True when the link is still open afterwards.
  boost::asio::awaitable<bool> fireLastDeadlinesForTesting();

 private:
  using TimePoint = boost::asio::steady_timer::time_point;
  boost::asio::awaitable<core::Status> sendOnStrand(std::string wire);
  boost::asio::awaitable<core::Result<Frame>> readOnStrand();
  // Starts `timer` towards now + `after` (remembered in `armed`); when it
  // fires while that deadline still stands, the connection closes.
  void armDeadline(boost::asio::steady_timer& timer, std::chrono::milliseconds after, TimePoint& armed);
  void deadlinePassed(const boost::asio::steady_timer& timer, TimePoint deadline, const boost::system::error_code& ec);
  void closeSocket();

  core::Strand strand_;
  std::shared_ptr<Stream> stream_;
  const LinkTimings timings_;
  boost::asio::ip::tcp::endpoint remote_;
  boost::asio::steady_timer readTimer_;
  boost::asio::steady_timer writeTimer_;
  TimePoint readDeadline_{};  // the last ones armed
  TimePoint writeDeadline_{};
  bool closed_ = false;
  core::WriteLock writeLock_;  // one frame at a time, in the order the senders came
  std::string readBuffer_;
};

}  // namespace bridgecontrol
