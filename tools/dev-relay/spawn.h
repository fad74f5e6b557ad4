// Starting the relay's tasks: each runs detached on the io_context, and one
// that ends by an exception is logged instead of taking the relay down.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/log.h"

namespace devrelay {

// `what` names the kind of task in the log line ("task", "websocket task").
inline void spawnLogged(boost::asio::io_context& io, boost::asio::awaitable<void> task, std::string what) {
  boost::asio::co_spawn(io, std::move(task), [what = std::move(what)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      core::Log("dev-relay: " + what + " failed: " + ex.what());
    } catch (...) {
      core::Log("dev-relay: " + what + " failed");
    }
  });
}

}  // namespace devrelay
