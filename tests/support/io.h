// Driving an io_context from a test thread until a condition holds.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>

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

}  // namespace testsupport
