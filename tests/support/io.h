// Driving an io_context from a test thread until a condition holds.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace testsupport {

// Runs `io` on this thread until `cond` holds; false once `limit` has passed.
inline bool runUntil(boost::asio::io_context& io, const std::function<bool()>& cond,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Runs `op` on `io` until it ends and returns its value; T needs no default
// constructor (co_spawn's value handler would). Rethrows what `op` throws;
// throws when it has not ended within `limit`.
template <class T>
T runAwaitable(boost::asio::io_context& io, boost::asio::awaitable<T> op,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // Shared with the completion handler, which may run after a time-out.
  struct Outcome {
    std::optional<T> value;
    std::exception_ptr failure;
    bool done = false;
  };
  auto outcome = std::make_shared<Outcome>();
  auto keep = [](std::shared_ptr<Outcome> o, boost::asio::awaitable<T> inner) -> boost::asio::awaitable<void> {
    o->value.emplace(co_await std::move(inner));
  };
  boost::asio::co_spawn(io, keep(outcome, std::move(op)), [outcome](std::exception_ptr e) {
    outcome->failure = e;
    outcome->done = true;
  });
  if (!runUntil(io, [&] { return outcome->done; }, limit)) {
    throw std::runtime_error("the operation did not end in time");
  }
  if (outcome->failure) std::rethrow_exception(outcome->failure);
  return std::move(*outcome->value);
}

}  // namespace testsupport
