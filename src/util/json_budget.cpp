#include "util/json_budget.hpp"

#include <algorithm>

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

void JsonCharge::settle(std::size_t bytes) {
  std::size_t was = bytes_.load();
  while (was > bytes && !bytes_.compare_exchange_weak(was, bytes)) {
  }
  if (was > bytes) {
    budget_.give_back(was - bytes);
  }
}

std::string size_words(std::size_t bytes) {
  return fmt::format("{} MiB", (bytes + (1u << 20) - 1) >> 20);
}

JsonBuild build_json(std::string_view text, JsonBudget &budget,
                     const JsonBuildLimits &limits) {
  JsonBuild out;
  out.counted = measure_json(text, limits.max_values);
  const std::size_t max_bytes = std::min(limits.max_bytes, budget.size());
  if (out.counted.past_limit || out.counted.build_bytes > max_bytes) {
    out.failure = JsonBuild::Failure::TooLarge;
    out.error = fmt::format("its value would hold more than {} once read",
                            size_words(max_bytes));
    return out;
  }
  const std::size_t text_bytes = limits.charge_text ? text.size() : 0;
  const std::size_t needs = out.counted.build_bytes + text_bytes;
  if (!budget.take(needs)) {
    out.failure = JsonBuild::Failure::TooLarge;
    out.error = fmt::format("its value would hold {} once read, more than "
                            "is left of the {} kept for values read from "
                            "outside",
                            size_words(needs), size_words(budget.size()));
    return out;
  }
  auto charge = std::make_unique<JsonCharge>(budget, needs);
  auto parsed = parse_json(text, out.counted.array_sizes, limits.max_depth);
  if (!parsed) {
    out.failure = JsonBuild::Failure::Invalid;
    out.error = "invalid JSON: " + parsed.error();
    return out;
  }
  // The text is its holder's again, and the value holds what it was
  // counted to hold until it is freed.
  charge->settle(out.counted.held_bytes);
  out.value = OwnedJson(std::move(*parsed));
  out.value.watch(std::move(charge));
  return out;
}

} // namespace util
