// Strands: how the agent keeps each task's operations in one sequence, whichever
// threads run the io_context.
//
// Every task is started with core::spawn, which runs it on a strand: the branches
// of `a || b` (and core::within, which is built on it) cancel each other, and a
// cancellation emitted from one thread while the other branch completes on a
// second thread races on the operation's cancellation slot. On a strand both
// happen in one sequence. Objects that own a socket keep every operation on it
// on their strand with onStrand.
#pragma once

#include <future>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace core {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// `executor` itself when it already is a strand (the task then shares that
// strand's sequence with its owner), otherwise a new strand on it.
inline Strand strandOf(const boost::asio::any_io_executor& executor) {
  if (const Strand* strand = executor.target<Strand>()) return *strand;
  return boost::asio::make_strand(executor);
}

// Starts the coroutine `task` on strandOf(executor); `token` is co_spawn's
// completion token (a handler, detached, deferred, use_awaitable). This is the
// one way the agent starts a task: a coroutine that is not on a strand cannot
// be written with it.
template <class T, class CompletionToken>
auto spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task, CompletionToken&& token) {
  return boost::asio::co_spawn(strandOf(executor), std::move(task), std::forward<CompletionToken>(token));
}

// Runs `task` as core::spawn does and waits for its value on the calling
// thread, which must not be one that runs `executor`'s io_context (the command
// thread, a test's own). What `task` throws is thrown here.
template <class T>
T runBlocking(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task) {
  std::promise<T> outcome;
  auto future = outcome.get_future();
  auto run = [](std::promise<T>& out, boost::asio::awaitable<T> inner) -> boost::asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(inner);
      out.set_value();
    } else {
      out.set_value(co_await std::move(inner));
    }
  };
  spawn(executor, run(outcome, std::move(task)), [&outcome](std::exception_ptr e) {
    if (e) outcome.set_exception(e);
  });
  return future.get();
}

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
