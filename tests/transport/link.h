// Test wiring for stream managers: a link that carries each side's control
// messages and binary frames to the other side's Handle and Binary in order,
// a loopback listener that plays the vehicle, and connected loopback pairs
// that play the tester and its local connection.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/channel.h"
#include "core/error.h"
#include "transport/manager.h"
#include "transport/wire.h"

namespace transporttest {

namespace asio = boost::asio;
using asio::ip::tcp;

enum class Side { Host = 0, Client = 1 };

inline Side other(Side s) { return s == Side::Host ? Side::Client : Side::Host; }
inline const char* name(Side s) { return s == Side::Host ? "HOST" : "CLIENT"; }

inline constexpr std::string_view Data = "DATA";
inline constexpr std::string_view Drain = "DRAIN";

// One message as a side handed it to the link.
struct Sent {
  Side from = Side::Host;
  std::string type;  // a control type, or DATA / DRAIN
  std::uint32_t id = 0;
  std::size_t size = 0;  // payload bytes of a data frame
  std::string key;
  std::string reason;
};

// Both directions of a relay link. Each direction delivers on its own strand,
// in the order the messages were sent. Every frame is checked: a side may send
// data or drains for a stream only between the stream's opening (STREAM_OPENED
// sent by the CLIENT, received by the HOST) and its own CLOSE_STREAM or
// STREAM_FAILED; anything else is a violation.
class Link : public std::enable_shared_from_this<Link> {
 public:
  explicit Link(const asio::any_io_executor& ex)
      : strands_{asio::make_strand(ex), asio::make_strand(ex)} {}

  // The manager that receives what the other side sends.
  void attach(Side side, std::weak_ptr<transport::Manager> m) {
    std::lock_guard lock(mu_);
    managers_[index(side)] = std::move(m);
  }

  transport::SendControlFn control(Side from) {
    return [self = shared_from_this(), from](const transport::Control& c) { return self->sendControl(from, c); };
  }
  transport::SendBinaryFn binary(Side from) {
    return [self = shared_from_this(), from](std::vector<std::uint8_t> f) {
      return self->sendBinary(from, std::move(f));
    };
  }

  // The test, playing the CLIENT, opened stream `id` for the HOST.
  void openedFor(Side side, std::uint32_t id) {
    std::lock_guard lock(mu_);
    open_[index(side)].insert(id);
  }

  // Matching messages are recorded but not delivered.
  void dropIf(std::function<bool(const Sent&)> pred) {
    std::lock_guard lock(mu_);
    drop_ = std::move(pred);
  }
  // Matching control messages: the send waits until release().
  void holdIf(std::function<bool(const Sent&)> pred) {
    std::lock_guard lock(mu_);
    hold_ = std::move(pred);
  }
  void release() { released_.close(); }
  // Matching control messages are recorded, then their send fails.
  void failIf(std::function<bool(const Sent&)> pred) {
    std::lock_guard lock(mu_);
    fail_ = std::move(pred);
  }
  // Binary sends of that side fail from now on.
  void failBinaryFrom(Side from) {
    std::lock_guard lock(mu_);
    failBinary_[index(from)] = true;
  }

  std::vector<Sent> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::size_t count(Side from, std::string_view type) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const Sent& s : sent_) n += s.from == from && s.type == type;
    return n;
  }
  std::vector<Sent> sentBy(Side from, std::string_view type) const {
    std::lock_guard lock(mu_);
    std::vector<Sent> out;
    for (const Sent& s : sent_) {
      if (s.from == from && s.type == type) out.push_back(s);
    }
    return out;
  }
  // Refusals of Handle and Binary on delivery, as "SIDE: message".
  std::vector<std::string> errors() const {
    std::lock_guard lock(mu_);
    return errors_;
  }
  std::vector<std::string> violations() const {
    std::lock_guard lock(mu_);
    return violations_;
  }
  std::size_t delivered() const {
    std::lock_guard lock(mu_);
    return delivered_;
  }

 private:
  static std::size_t index(Side s) { return static_cast<std::size_t>(s); }

  // Records the message; true when it is to be delivered.
  bool record(const Sent& s, bool& hold) {
    std::lock_guard lock(mu_);
    sent_.push_back(s);
    auto& open = open_[index(s.from)];
    if (s.type == Data || s.type == Drain) {
      if (!open.count(s.id)) {
        violations_.push_back(std::string(name(s.from)) + " sent " + s.type + " for stream " +
                              std::to_string(s.id) + " while it was not open");
      }
    } else if (s.type == transport::control::StreamOpened) {
      open.insert(s.id);
    } else if (s.type == transport::control::CloseStream || s.type == transport::control::StreamFailed) {
      open.erase(s.id);
    }
    hold = hold_ && hold_(s);
    return !(drop_ && drop_(s));
  }

  asio::awaitable<core::Status> sendControl(Side from, transport::Control c) {
    bool hold = false;
    const Sent sent{from, c.Type, c.StreamID, 0, c.VehicleKey, c.Reason};
    const bool deliver = record(sent, hold);
    if (hold) (void)co_await released_.wait();
    {
      std::lock_guard lock(mu_);
      if (fail_ && fail_(sent)) co_return core::Error("link write failed");
    }
    if (deliver) {
      asio::post(strands_[index(other(from))], [self = shared_from_this(), from, c = std::move(c)] {
        self->deliverControl(other(from), c);
      });
    }
    co_return core::Status();
  }

  asio::awaitable<core::Status> sendBinary(Side from, std::vector<std::uint8_t> frame) {
    auto f = transport::Decode(frame);
    if (!f) {
      std::lock_guard lock(mu_);
      violations_.push_back(std::string(name(from)) + " sent an invalid frame: " + f.error().message());
      co_return core::Status();
    }
    bool hold = false;
    const bool deliver = record({from, std::string(f->Kind == transport::FrameKind::Data ? Data : Drain),
                                 f->StreamID, f->Payload.size(), "", ""},
                                hold);
    {
      std::lock_guard lock(mu_);
      if (failBinary_[index(from)]) co_return core::Error("link write failed");
    }
    if (deliver) {
      asio::post(strands_[index(other(from))],
                 [self = shared_from_this(), to = other(from), frame = std::move(frame)] {
                   self->deliverBinary(to, frame);
                 });
    }
    co_return core::Status();
  }

  void deliverControl(Side to, const transport::Control& c) {
    std::shared_ptr<transport::Manager> m;
    {
      std::lock_guard lock(mu_);
      m = managers_[index(to)].lock();
      // The HOST may send frames once it has taken STREAM_OPENED.
      if (to == Side::Host && c.Type == transport::control::StreamOpened) open_[index(to)].insert(c.StreamID);
    }
    if (!m) return;
    core::Status st = m->Handle(c);
    std::lock_guard lock(mu_);
    ++delivered_;
    if (!st) errors_.push_back(std::string(name(to)) + ": " + st.error().message());
  }

  void deliverBinary(Side to, const std::vector<std::uint8_t>& frame) {
    std::shared_ptr<transport::Manager> m;
    {
      std::lock_guard lock(mu_);
      m = managers_[index(to)].lock();
    }
    if (!m) return;
    core::Status st = m->Binary(frame);
    std::lock_guard lock(mu_);
    ++delivered_;
    if (!st) errors_.push_back(std::string(name(to)) + ": " + st.error().message());
  }

  const asio::strand<asio::any_io_executor> strands_[2];
  core::Signal released_;

  mutable std::mutex mu_;
  std::weak_ptr<transport::Manager> managers_[2];
  std::function<bool(const Sent&)> drop_;
  std::function<bool(const Sent&)> fail_;
  std::function<bool(const Sent&)> hold_;
  bool failBinary_[2] = {false, false};
  std::vector<Sent> sent_;
  std::vector<std::string> errors_;
  std::vector<std::string> violations_;
  std::set<std::uint32_t> open_[2];
  std::size_t delivered_ = 0;
};

// The vehicle: a loopback listener whose accepted connections the test takes.
class Vehicle : public std::enable_shared_from_this<Vehicle> {
 public:
  explicit Vehicle(const asio::any_io_executor& ex)
      : acceptor_(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}

  void start() {
    asio::co_spawn(acceptor_.get_executor(), acceptLoop(shared_from_this()), [](std::exception_ptr) {});
  }
  void stop() {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
    });
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  std::size_t accepted() const {
    std::lock_guard lock(mu_);
    return total_;
  }
  // The connections in the order they were accepted.
  std::shared_ptr<tcp::socket> take() {
    std::lock_guard lock(mu_);
    if (conns_.empty()) return nullptr;
    auto c = conns_.front();
    conns_.pop_front();
    return c;
  }

  // The CLIENT's dial function: a plain loopback connect to this listener.
  transport::DialFn dialer() {
    const std::uint16_t p = port();
    return [p](std::shared_ptr<core::Scope>, const enet::Identity&) { return connect(p); };
  }

  static asio::awaitable<core::Result<tcp::socket>> connect(std::uint16_t port) {
    tcp::socket sock(co_await asio::this_coro::executor);
    auto [ec] = co_await sock.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                            asio::as_tuple(asio::use_awaitable));
    if (ec) co_return core::Error(ec.message());
    co_return std::move(sock);
  }

 private:
  static asio::awaitable<void> acceptLoop(std::shared_ptr<Vehicle> self) {
    for (;;) {
      auto [ec, sock] = co_await self->acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::lock_guard lock(self->mu_);
      self->conns_.push_back(std::make_shared<tcp::socket>(std::move(sock)));
      ++self->total_;
    }
  }

  tcp::acceptor acceptor_;
  mutable std::mutex mu_;
  std::deque<std::shared_ptr<tcp::socket>> conns_;
  std::size_t total_ = 0;
};

// A connected loopback pair on `ex`: {tester, the local connection the HOST accepts}.
// Made with blocking calls, before the io_context runs anything for them.
inline std::pair<tcp::socket, tcp::socket> loopbackPair(const asio::any_io_executor& ex) {
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket tester(ex);
  tester.connect(acceptor.local_endpoint());
  tcp::socket local(ex);
  acceptor.accept(local);
  return {std::move(tester), std::move(local)};
}

}  // namespace transporttest
