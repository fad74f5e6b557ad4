// Running a coroutine on a strand: how objects that own a socket keep every
// operation on it in one sequence, whichever thread the caller runs on.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace core {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// Runs `op` on `strand` and resumes the caller on its own executor. T need not
// be default-constructible.
template <class T>
boost::asio::awaitable<T> onStrand(Strand strand, boost::asio::awaitable<T> op) {
  if (strand.running_in_this_thread()) co_return co_await std::move(op);
  auto boxed = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  auto result = co_await boost::asio::co_spawn(strand, boxed(std::move(op)), boost::asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace core
