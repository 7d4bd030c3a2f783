#include "ombrel/bridge_connections.hpp"

#include <boost/asio/post.hpp>

#include "util/log.hpp"

namespace ombrel {

namespace {

constexpr const char *kLogTarget = "app_lib::ombrel";

} // namespace

BridgeConnection::~BridgeConnection() { table.remove(*this); }

void BridgeConnection::close_if_expired() {
  const int64_t due = deadline.load(std::memory_order_relaxed);
  if (due != 0 && bridge_now_ns() >= due) {
    util::log::debug(kLogTarget,
                     "[mcp_bridge] Closing a connection past its deadline");
    close();
  }
}

void make_way(BridgeConnectionTable::Victims victims) {
  for (auto &victim : victims) {
    auto executor = victim->socket.get_executor();
    boost::asio::post(executor, [victim = std::move(victim)] {
      victim->close_to_make_way();
    });
  }
}

// Run on the connection's thread: closes it when it may still go (it may
// have shown the secret or started to wait since it was picked).
void BridgeConnection::close_to_make_way() {
  if (!waiting.load(std::memory_order_relaxed)) {
    if (unproven_since.load(std::memory_order_relaxed) != 0) {
      util::log::debug(kLogTarget,
                       "[mcp_bridge] Too many connections: closing one whose "
                       "request lacked the secret");
      close();
      return;
    }
    if (idle_since.load(std::memory_order_relaxed) != 0) {
      util::log::debug(kLogTarget, "[mcp_bridge] Too many connections: "
                                   "closing the one idle for the longest");
      close();
      return;
    }
  }
  make_way(table.spared(*this));
}

} // namespace ombrel
