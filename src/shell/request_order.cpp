/*
 * Marks come from one process-wide atomic counter; each thread keeps the mark of its running
 * request, and a Scope restores the previous mark when it ends.
 */
#include "shell/request_order.hpp"

#include <atomic>

namespace shell::request_order {

namespace {

std::atomic<std::uint64_t> g_last{0};
thread_local std::uint64_t t_current = 0;

} // namespace

std::uint64_t mark() { return g_last.fetch_add(1) + 1; }

std::uint64_t current() { return t_current; }

Scope::Scope(std::uint64_t received) : outer_(t_current) {
  t_current = received;
}

Scope::~Scope() { t_current = outer_; }

} // namespace shell::request_order
