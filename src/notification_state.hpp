// The notification state: the unread count and the muted flag that the dock
// badge follows. Managed state, looked up by type.
#pragma once

#include <cstdint>
#include <mutex>

namespace quorrin {

struct NotificationState {
  std::mutex mutex;
  int32_t count = 0;
  bool muted = false;
};

} // namespace quorrin
