// The asynchronous runtime every layer runs on: one io_context, one thread, C++20 coroutines.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace util {

namespace asio = boost::asio;

template <class T = void>
using awaitable = asio::awaitable<T>;
using Executor = asio::any_io_executor;

using IpAddr = asio::ip::address;
using SocketAddr = asio::ip::udp::endpoint;

// Starts a task that runs on its own until it ends; an exception that escapes it (a bug)
// is logged and the task ends, the process goes on.
void spawn(const Executor& ex, awaitable<void> task, const char* what = "task");

}  // namespace util
