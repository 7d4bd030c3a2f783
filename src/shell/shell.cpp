#include "shell/shell.hpp"

#include <thread>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "util/log.hpp"

namespace shell {

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  int32_t i = 0;
  const auto *s = reinterpret_cast<const uint8_t *>(name.data());
  const auto length = static_cast<int32_t>(name.size());
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      return false;
    }
    if (c == '-' || c == '/' || c == ':' || c == '_') {
      continue;
    }
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) {
      continue;
    }
    const int8_t type = u_charType(c);
    if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER ||
        type == U_OTHER_NUMBER) {
      continue;
    }
    return false;
  }
  return true;
}

util::Status App::emit(std::string_view event, const Json &payload) {
  if (!is_valid_event_name(event)) {
    return util::err("Event name must include only alphanumeric characters, "
                     "`-`, `/`, `:` and `_`.");
  }
  std::vector<Listener> own;
  {
    std::lock_guard<std::mutex> lock(listener_mutex_);
    auto it = listeners_.find(std::string(event));
    if (it != listeners_.end()) {
      own = it->second;
    }
  }
  for (auto &listener : own) {
    listener(payload);
  }
  return deliver_event("", std::string(event), payload);
}

util::Status App::emit_to(std::string_view label, std::string_view event,
                          const Json &payload) {
  if (!is_valid_event_name(event)) {
    return util::err("Event name must include only alphanumeric characters, "
                     "`-`, `/`, `:` and `_`.");
  }
  return deliver_event(std::string(label), std::string(event), payload);
}

util::Status App::emit_record(std::string_view event,
                              const OrderedJson &payload) {
  if (!is_valid_event_name(event)) {
    return util::err("Event name must include only alphanumeric characters, "
                     "`-`, `/`, `:` and `_`.");
  }
  std::vector<Listener> own;
  {
    std::lock_guard<std::mutex> lock(listener_mutex_);
    auto it = listeners_.find(std::string(event));
    if (it != listeners_.end()) {
      own = it->second;
    }
  }
  if (!own.empty()) {
    const Json plain(payload);
    for (auto &listener : own) {
      listener(plain);
    }
  }
  return deliver_record_event("", std::string(event), payload);
}

util::Status App::deliver_record_event(const std::string &label,
                                       const std::string &event,
                                       const OrderedJson &payload) {
  return deliver_event(label, event, Json(payload));
}

void App::listen(std::string event, Listener listener) {
  std::lock_guard<std::mutex> lock(listener_mutex_);
  listeners_[std::move(event)].push_back(std::move(listener));
}

void App::spawn_thread(std::function<void()> task) {
  std::thread(std::move(task)).detach();
}

std::optional<WindowInfo> App::window(const std::string &label) const {
  for (auto &w : windows()) {
    if (w.label == label) {
      return w;
    }
  }
  return std::nullopt;
}

void App::exit(int code) {
  util::log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

} // namespace shell
