// Precompiled header: the library headers that most translation units include. Parsing
// Asio and Boost.JSON is a large share of compiling a file that uses them; this header is
// compiled once per build and reused by every target (see CMakeLists.txt). Beast and the TLS
// headers stay out: few files use them, and GCC reads the whole precompiled header into every
// translation unit, so with them it grows from about 180 MB to 300 MB and a small file
// compiles slower with it than without.
//
// Only a build speed-up, for the sanitizer builds: every source file still includes what it
// uses itself. The normal build compiles without it, which catches a file that leans on it.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
