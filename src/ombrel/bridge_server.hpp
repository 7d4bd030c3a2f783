// The bridge's server: the listener, the threads that serve it, and what
// every connection's requests share. start_mcp_bridge (mcp_bridge.hpp)
// makes one and keeps it in the managed state; each connection's course
// from request head to answer is in bridge_server.cpp.
#pragma once

// Asio's coroutine header uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ombrel/bridge_connections.hpp"
#include "ombrel/bridge_io.hpp"
#include "ombrel/bridge_limits.hpp"
#include "ombrel/bridge_wait.hpp"
#include "ombrel/mcp_bridge.hpp"

namespace ombrel {

// What every request's handler shares: the state copy and the tools reply,
// which no request can change, made once; the bytes that waiting requests
// hold; and the bytes of bodies without the right secret being read.
struct BridgeRouter {
  McpBridgeState state;
  std::string tools_body;
  std::string tools_keep_alive_bytes;
  mutable WaitingBytes waiting_bytes;
  mutable UnprovenBodyBytes unproven_bytes;
};

// The serve task: one io_context per thread, each connection on one of
// them, so that a connection's work never needs a strand. The application
// never stops it; destroying it (tests) stops and joins the threads.
class BridgeServer {
public:
  // At most `open_limit` connections are open at once.
  explicit BridgeServer(std::size_t open_limit);
  ~BridgeServer();
  BridgeServer(const BridgeServer &) = delete;
  BridgeServer &operator=(const BridgeServer &) = delete;

  BridgeAcceptor &acceptor() { return *acceptor_; }
  BridgeConnectionTable &table() { return table_; }

  // Starts accepting on the bound acceptor, the sweep of expired
  // connections and the threads.
  void start(std::shared_ptr<const BridgeRouter> router);

private:
  // The context of the next connection, in turn.
  boost::asio::io_context &next_context();
  BridgeTask<void>
  accept_loop(std::shared_ptr<const BridgeRouter> router);

  // Declared first: destroyed after every connection that refers to it.
  BridgeConnectionTable table_;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<
      boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      guards_;
  std::optional<BridgeAcceptor> acceptor_;
  std::vector<std::thread> threads_;
  std::size_t next_ = 0;
};

} // namespace ombrel
