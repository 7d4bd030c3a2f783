#include "util/json_footprint.hpp"

#include "util/json.hpp"

namespace util {

namespace {

// Counts a text's values as the reader reads them, up to one past the
// limit.
class ValueCounter : public nlohmann::json_sax<Json> {
public:
  explicit ValueCounter(std::size_t max_values) : max_values_(max_values) {}

  JsonFootprint footprint;

  bool null() override { return count(0); }
  bool boolean(bool) override { return count(0); }
  bool number_integer(number_integer_t) override { return count(0); }
  bool number_unsigned(number_unsigned_t) override { return count(0); }
  bool number_float(number_float_t, const string_t &) override {
    return count(0);
  }
  bool string(string_t &text) override {
    ++footprint.strings;
    return count(taken(text.size()));
  }
  bool binary(binary_t &bytes) override { return count(taken(bytes.size())); }
  bool start_object(std::size_t) override {
    ++footprint.containers;
    return count(0);
  }
  bool key(string_t &name) override {
    ++footprint.members;
    return count(taken(name.size()));
  }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override {
    ++footprint.containers;
    return count(0);
  }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string &,
                   const nlohmann::detail::exception &) override {
    return false;
  }

private:
  // What the allocator takes for a text of n bytes beside the value's own
  // cost: a long one is mapped on whole pages of its own, with its
  // terminator and the allocator's header.
  static std::size_t taken(std::size_t n) {
    constexpr std::size_t kPage = 4096;
    constexpr std::size_t kHeader = 16;
    return n < kPage ? n : (n + 1 + kHeader + kPage - 1) / kPage * kPage;
  }

  bool count(std::size_t text_bytes) {
    footprint.text_bytes += text_bytes;
    if (++footprint.values > max_values_) {
      footprint.past_limit = true;
      return false;
    }
    return true;
  }

  std::size_t max_values_;
};

} // namespace

JsonFootprint measure_json(std::string_view text, std::size_t max_values) {
  ValueCounter counter(max_values);
  try {
    (void)Json::sax_parse(text.begin(), text.end(), &counter);
  } catch (const Json::exception &) {
    // The count so far stands; the reader reports the fault.
  }
  return counter.footprint;
}

} // namespace util
