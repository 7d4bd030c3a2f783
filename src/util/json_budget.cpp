#include "util/json_budget.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace util {

bool JsonBudget::take(std::size_t bytes) {
  std::size_t held = held_.load();
  do {
    if (bytes > size_ || held > size_ - bytes) {
      return false;
    }
  } while (!held_.compare_exchange_weak(held, held + bytes));
  return true;
}

JsonBudget &JsonBudget::process() {
  static JsonBudget *one = new JsonBudget(kJsonBudgetBytes);
  return *one;
}

JsonBudget &JsonBudget::lasting(std::size_t bytes) {
  // Never freed, and reachable from here to the end.
  static auto *mutex = new std::mutex;
  static auto *budgets = new std::vector<std::unique_ptr<JsonBudget>>;
  std::lock_guard<std::mutex> lock(*mutex);
  budgets->push_back(std::make_unique<JsonBudget>(bytes));
  return *budgets->back();
}

void JsonCharge::settle(std::size_t bytes) {
  std::size_t was = bytes_.load();
  while (was > bytes && !bytes_.compare_exchange_weak(was, bytes)) {
  }
  if (was > bytes) {
    budget_.give_back(was - bytes);
  }
}

bool JsonCharge::raise(std::size_t bytes, bool always) {
  std::size_t was = bytes_.load();
  if (was >= bytes) {
    return true;
  }
  // One owner raises its own charge: nobody else adds to it meanwhile.
  if (always) {
    budget_.add(bytes - was);
  } else if (!budget_.take(bytes - was)) {
    return false;
  }
  bytes_.fetch_add(bytes - was);
  return true;
}

std::unique_ptr<JsonCharge> JsonCharge::split(std::size_t bytes) {
  std::size_t was = bytes_.load();
  std::size_t moved = 0;
  do {
    moved = std::min(was, bytes);
  } while (!bytes_.compare_exchange_weak(was, was - moved));
  return std::make_unique<JsonCharge>(budget_, moved);
}

Status HeldBytes::grow_to(std::size_t bytes, std::string_view what) {
  if (bytes <= bytes_) {
    return {};
  }
  if (!budget_.take(bytes - bytes_)) {
    return err(fmt::format(
        "{} {}, more than is left of the {} kept for values read from outside",
        what, size_words(bytes), size_words(budget_.size())));
  }
  bytes_ = bytes;
  return {};
}

void HeldBytes::settle(std::size_t bytes) {
  if (bytes < bytes_) {
    budget_.give_back(bytes_ - bytes);
    bytes_ = bytes;
  }
}

namespace {

// The budget had not the room for the next piece: the writer stops.
struct NoRoom {};

// Takes the room of each piece of `out` of `held` before it is written.
template <class Out>
class HeldOutput final
    : public nlohmann::detail::output_adapter_protocol<char> {
public:
  HeldOutput(Out &out, HeldBytes &held, std::string_view what, std::size_t then)
      : out_(out), held_(held), what_(what), then_(then) {}

  void write_character(char c) override {
    make_room(1);
    out_.push_back(c);
  }
  void write_characters(const char *s, std::size_t length) override {
    make_room(length);
    out_.append(std::string_view(s, length));
  }

  Status refused() { return std::move(refused_); }

private:
  void make_room(std::size_t length) {
    const std::size_t bytes = out_.size() + length + then_;
    if constexpr (std::is_same_v<Out, JsonText>) {
      if (bytes > held_.bytes()) {
        grow(JsonText::room_for(bytes));
      }
    } else {
      const std::size_t room = out_.capacity();
      if (bytes > room) {
        // Grown as the string itself grows, with both rooms held while
        // it moves.
        const std::size_t next = std::max(bytes, 2 * room);
        grow(room + next);
        out_.reserve(next);
        held_.settle(out_.capacity());
      }
    }
  }
  void grow(std::size_t bytes) {
    if (auto taken = held_.grow_to(bytes, what_); !taken) {
      refused_ = std::move(taken);
      throw NoRoom{};
    }
  }

  Out &out_;
  HeldBytes &held_;
  std::string_view what_;
  std::size_t then_;
  Status refused_;
};

template <class Out>
Status append_held(Out &out, const Json &value, HeldBytes &held,
                   std::string_view what, std::size_t then) {
  auto output = std::make_shared<HeldOutput<Out>>(out, held, what, then);
  nlohmann::detail::serializer<Json> writer(output, ' ',
                                            Json::error_handler_t::replace);
  try {
    writer.dump(value, false, false, 0);
  } catch (const NoRoom &) {
    return output->refused();
  }
  return {};
}

} // namespace

Status append_json_held(JsonText &out, const Json &value, HeldBytes &held,
                        std::string_view what, std::size_t then) {
  return append_held(out, value, held, what, then);
}

Status append_json_held(std::string &out, const Json &value, HeldBytes &held,
                        std::string_view what, std::size_t then) {
  return append_held(out, value, held, what, then);
}

std::string size_words(std::size_t bytes) {
  return fmt::format("{} MiB", (bytes + (1u << 20) - 1) >> 20);
}

JsonBuild build_json(std::string_view text, JsonBudget &budget,
                     const JsonBuildLimits &limits) {
  JsonBuild out;
  // Past this a text is refused whatever the budget has left; past the
  // budget's room, as more than it has left.
  const std::size_t max_bytes = limits.max_bytes;
  const std::size_t text_bytes = limits.charge_text ? text.size() : 0;
  auto too_large = [&](std::size_t needs, bool alone) {
    out.failure = JsonBuild::Failure::TooLarge;
    out.needs = needs;
    out.past_max = alone;
    out.error =
        alone ? fmt::format("its value would hold more than {} once read",
                            size_words(max_bytes))
              : fmt::format("its value would hold {} once read, more than "
                            "is left of the {} kept for values read from "
                            "outside",
                            size_words(needs), size_words(budget.size()));
    return std::move(out);
  };
  auto take = [&](std::size_t bytes) {
    if (bytes <= limits.always_below) {
      budget.add(bytes);
      return true;
    }
    return budget.take(bytes);
  };
  // What the reader holds while it reads, counting or building.
  const std::size_t reading = reader_bytes(text);
  if (reading > max_bytes) {
    return too_large(reading, true);
  }
  if (!take(text_bytes + reading)) {
    return too_large(text_bytes + reading, false);
  }
  auto charge = std::make_unique<JsonCharge>(budget, text_bytes + reading);
  out.counted = measure_json(text, limits.max_values, reading);
  if (out.counted.past_limit || out.counted.build_bytes > max_bytes) {
    return too_large(out.counted.build_bytes, true);
  }
  if (!out.counted.error.empty()) {
    // Nothing of it is built: the count found where it stops.
    out.failure = JsonBuild::Failure::Invalid;
    out.error = "invalid JSON: " + out.counted.error;
    return out;
  }
  const std::size_t needs =
      text_bytes + out.counted.build_bytes +
      (limits.count_id_text ? out.counted.id_text_bytes : 0);
  if (needs > charge->bytes()) {
    if (needs <= limits.always_below) {
      charge->raise(needs, true);
    } else if (!charge->raise(needs)) {
      return too_large(needs, false);
    }
  }
  auto parsed = parse_json(text, out.counted.array_sizes, limits.max_depth);
  if (!parsed) {
    // The count read it otherwise (a limit of depth of its own).
    out.failure = JsonBuild::Failure::Invalid;
    out.error = "invalid JSON: " + parsed.error();
    return out;
  }
  // The text is its holder's again, and the value holds what it was
  // counted to hold until it is freed (with its id written out, when the
  // holder writes it).
  charge->settle(out.counted.held_bytes +
                 (limits.count_id_text ? out.counted.id_text_bytes : 0));
  out.value = OwnedJson(std::move(*parsed));
  out.value.watch(std::move(charge));
  return out;
}

} // namespace util
