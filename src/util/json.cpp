#include "util/json.hpp"

namespace util {

Result<Json> parse_json(std::string_view text) {
  bool too_deep = false;
  Json::parser_callback_t cb = [&](int d, Json::parse_event_t event,
                                   Json & /*parsed*/) {
    if (event == Json::parse_event_t::object_start ||
        event == Json::parse_event_t::array_start) {
      if (d + 1 > kMaxJsonDepth) {
        too_deep = true;
      }
    }
    return !too_deep;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), cb, true, false);
    if (too_deep) {
      return err("recursion limit exceeded");
    }
    return value;
  } catch (const Json::exception &e) {
    if (too_deep) {
      return err("recursion limit exceeded");
    }
    return err(e.what());
  }
}

std::string dump_json(const Json &value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_json(const OrderedJson &value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

void deep_merge_json(Json &target, const Json &source) {
  if (target.is_object() && source.is_object()) {
    for (auto it = source.begin(); it != source.end(); ++it) {
      auto found = target.find(it.key());
      if (found != target.end()) {
        deep_merge_json(*found, it.value());
      } else {
        target[it.key()] = it.value();
      }
    }
    return;
  }
  target = source;
}

} // namespace util
