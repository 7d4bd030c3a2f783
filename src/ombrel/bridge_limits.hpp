// The bridge's waits and limits in force: the defaults of mcp_bridge.hpp
// unless a test has changed them; and the limit of open descriptors that
// the bridge's connections share with the rest of the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ombrel {

std::chrono::milliseconds ask_user_wait();
std::chrono::milliseconds bridge_query_wait();
std::chrono::milliseconds bridge_client_deadline();
std::chrono::milliseconds bridge_unproven_body_deadline();
std::size_t bridge_max_connections();
std::size_t bridge_waiting_bytes_limit();

// Shortens the two waits (tests); zero restores 120 s and 30 s.
void set_bridge_waits_for_tests(std::chrono::milliseconds ask_user,
                                std::chrono::milliseconds query);

// Changes the client deadline, the connection cap and the body deadline of
// a request without the secret (tests); zero restores 30 s, 256 and 5 s.
void set_bridge_limits_for_tests(
    std::chrono::milliseconds client_deadline, std::size_t max_connections,
    std::chrono::milliseconds unproven_body_deadline =
        std::chrono::milliseconds(0));

// Changes the bytes that waiting requests may hold in sum (tests); zero
// restores 256 MiB.
void set_bridge_waiting_bytes_for_tests(std::size_t limit);

// Open bridge connections at most, waiting ones included, for a process
// allowed `descriptor_limit` descriptors: half of what the reserve leaves
// (each connection is one descriptor, and as many are left for the rest), at
// least 16. The cap above applies as well, to connections that do not wait.
std::size_t bridge_open_limit(uint64_t descriptor_limit);

// Raises the process's soft limit of open descriptors to its hard limit and
// yields the soft limit in force afterwards (the old one when it cannot be
// raised). Called once, early at start-up, before threads start.
uint64_t raise_descriptor_limit();

} // namespace ombrel
