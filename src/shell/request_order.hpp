// The order of requests and looks at files, across threads.
//
// A client that changes a file and then sends a request expects the
// request to see the change. A reader that keeps the last version it read
// may answer from it without asking the file system again when it last
// looked at the file after the request came in: that look saw every change
// made before the request was sent. Marks are taken from one counter, so
// "after" is an order of the process, not of clocks.
#pragma once

#include <cstdint>

namespace shell::request_order {

// The next mark, from any thread; never 0.
std::uint64_t mark();

// The mark taken when the request now run on this thread came in; 0 when
// what runs was not marked (it then has to look again).
std::uint64_t current();

// Runs a marked request on this thread for its lifetime.
class Scope {
public:
  explicit Scope(std::uint64_t received);
  ~Scope();
  Scope(const Scope &) = delete;
  Scope &operator=(const Scope &) = delete;

private:
  std::uint64_t outer_;
};

} // namespace shell::request_order
