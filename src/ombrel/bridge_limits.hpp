// The bridge's waits and limits in force: the defaults of mcp_bridge.hpp
// unless a test has changed them.
#pragma once

#include <chrono>
#include <cstddef>

namespace ombrel {

std::chrono::milliseconds ask_user_wait();
std::chrono::milliseconds bridge_query_wait();
std::chrono::milliseconds bridge_client_deadline();
std::chrono::milliseconds bridge_unproven_body_deadline();
std::size_t bridge_max_connections();

} // namespace ombrel
