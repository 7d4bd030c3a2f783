// The I/O types of the bridge's server. Each connection lives on one
// io_context and never leaves it, so sockets, timers and coroutines name
// that context's executor itself rather than a type-erased one: no request
// pays for a polymorphic executor on each wait.
#pragma once

// Asio's coroutine header uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace ombrel {

using BridgeExecutor = boost::asio::io_context::executor_type;
using BridgeSocket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, BridgeExecutor>;
using BridgeAcceptor =
    boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, BridgeExecutor>;
using BridgeTimer = boost::asio::basic_waitable_timer<
    std::chrono::steady_clock,
    boost::asio::wait_traits<std::chrono::steady_clock>, BridgeExecutor>;
template <class T> using BridgeTask = boost::asio::awaitable<T, BridgeExecutor>;

// The completion token of a wait inside a bridge coroutine.
inline constexpr boost::asio::use_awaitable_t<BridgeExecutor> bridge_await{};

} // namespace ombrel
