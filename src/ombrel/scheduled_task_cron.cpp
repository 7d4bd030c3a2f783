/*
 * Parses cron text into per-field bitsets and searches forward for the next second that matches
 * them. parse_cron trims white space, swaps an alias for its six-field text, and hands the text to
 * Parser. Parser reads six fields and an optional year into flag arrays indexed by real value,
 * then copies each field's legal range into a CronSchedule. cron_next_after walks years, months,
 * days, hours, minutes and seconds in nested order. Each level starts at the start instant's
 * component only while every outer level is still at the start, so the first hit is the earliest
 * match.
 */
#include "ombrel/scheduled_task_cron.hpp"

#include <array>
#include <cctype>
#include <limits>
#include <string>

#include "ombrel/scheduled_task_calendar.hpp"

namespace ombrel {

namespace {

// Which name table a field accepts; None makes any letters in that field an error.
enum class Names { None, Month, Day };

struct FieldDef {
  // Inclusive bounds of the field: values outside them fail, and a step may not exceed max.
  unsigned min;
  unsigned max;
  Names names;
  bool question; // "?" allowed
};

// Fields in the order they are written, seconds first; parse indexes this array and its own fields
// array with the same i.
constexpr std::array<FieldDef, 7> kFields = {{
    {0, 59, Names::None, false},                         // seconds
    {0, 59, Names::None, false},                         // minutes
    {0, 23, Names::None, false},                         // hours
    {1, 31, Names::None, true},                          // day of month
    {1, 12, Names::Month, false},                        // month
    {1, 7, Names::Day, true},                            // day of week
    {kCronFirstYear, kCronLastYear, Names::None, false}, // year
}};

struct NameValue {
  std::string_view name;
  unsigned value;
};

// Matched against the whole lowercased word, so short and full names both work but a prefix such
// as "janu" fails.
constexpr NameValue kMonthNames[] = {
    {"jan", 1},       {"january", 1}, {"feb", 2},       {"february", 2},
    {"mar", 3},       {"march", 3},   {"apr", 4},       {"april", 4},
    {"may", 5},       {"jun", 6},     {"june", 6},      {"jul", 7},
    {"july", 7},      {"aug", 8},     {"august", 8},    {"sep", 9},
    {"september", 9}, {"oct", 10},    {"october", 10},  {"nov", 11},
    {"november", 11}, {"dec", 12},    {"december", 12},
};

// Sunday is 1, matching the 1-7 range of the day-of-week field.
constexpr NameValue kDayNames[] = {
    {"sun", 1},       {"sunday", 1}, {"mon", 2},     {"monday", 2},
    {"tue", 3},       {"tues", 3},   {"tuesday", 3}, {"wed", 4},
    {"wednesday", 4}, {"thu", 5},    {"thurs", 5},   {"thursday", 5},
    {"fri", 6},       {"friday", 6}, {"sat", 7},     {"saturday", 7},
};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Values of one field as a list of flags, min..max.
using Values = std::array<bool, kCronLastYear + 1>;

// Single forward pass over one string view: pos_ only advances. last_word_ records whether the
// last item ended in a number or name, which decides whether white space may stand before a
// following comma.
class Parser {
public:
  explicit Parser(std::string_view text) : t_(text) {}

  std::optional<CronSchedule> parse() {
    CronSchedule out;
    std::array<Values, 7> fields{};
    // The first six fields are mandatory; each one after the first needs white space before it.
    for (std::size_t i = 0; i < 6; ++i) {
      if (i > 0 && !separator()) {
        return std::nullopt;
      }
      if (!field(kFields[i], fields[i])) {
        return std::nullopt;
      }
    }
    // With no seventh field every year in range counts; otherwise the year field must end the text
    // exactly.
    if (pos_ == t_.size()) {
      for (unsigned y = kCronFirstYear; y <= kCronLastYear; ++y) {
        fields[6][y] = true;
      }
    } else if (!separator() || !field(kFields[6], fields[6]) ||
               pos_ != t_.size()) {
      return std::nullopt;
    }
    // Only each field's legal range is copied; the remaining flags in Values stay false and are
    // dropped.
    for (unsigned v = 0; v < 60; ++v) {
      out.seconds[v] = fields[0][v];
      out.minutes[v] = fields[1][v];
    }
    for (unsigned v = 0; v < 24; ++v) {
      out.hours[v] = fields[2][v];
    }
    for (unsigned v = 1; v <= 31; ++v) {
      out.days_of_month[v] = fields[3][v];
    }
    for (unsigned v = 1; v <= 12; ++v) {
      out.months[v] = fields[4][v];
    }
    for (unsigned v = 1; v <= 7; ++v) {
      out.days_of_week[v] = fields[5][v];
    }
    // Values holds year flags at the calendar year itself, but the bitset counts from
    // kCronFirstYear as 0.
    for (unsigned y = kCronFirstYear; y <= kCronLastYear; ++y) {
      out.years[y - kCronFirstYear] = fields[6][y];
    }
    return out;
  }

private:
  bool at_end() const { return pos_ >= t_.size(); }
  char cur() const { return at_end() ? '\0' : t_[pos_]; }

  // White space between fields.
  bool separator() {
    if (at_end() || !is_ws(cur())) {
      return false;
    }
    while (!at_end() && is_ws(cur())) {
      ++pos_;
    }
    // Fails at the end of the text, so white space after the last field would be an error;
    // parse_cron trims it first.
    return !at_end();
  }

  // After a number or a name, white space may stand before the next
  // punctuation; elsewhere punctuation must follow at once.
  bool take(char punct, bool after_word) {
    // pos_ moves only on success, so a failed look past white space leaves the position untouched.
    std::size_t p = pos_;
    if (after_word) {
      while (p < t_.size() && is_ws(t_[p])) {
        ++p;
      }
    }
    if (p < t_.size() && t_[p] == punct) {
      pos_ = p + 1;
      return true;
    }
    return false;
  }

  // White space before a number or a name.
  void skip_ws_before_word() {
    std::size_t p = pos_;
    while (p < t_.size() && is_ws(t_[p])) {
      ++p;
    }
    // Skipped white space is kept only when a word follows, so white space before punctuation is
    // left for take() to judge.
    if (p < t_.size() && (is_digit(t_[p]) || is_alpha(t_[p]))) {
      pos_ = p;
    }
  }

  std::optional<unsigned> number() {
    skip_ws_before_word();
    if (!is_digit(cur())) {
      return std::nullopt;
    }
    // Accumulates in 64 bits and stops once past the 32-bit max, so an overlong digit string fails
    // instead of wrapping.
    uint64_t v = 0;
    while (is_digit(cur())) {
      v = v * 10 + static_cast<unsigned>(cur() - '0');
      if (v > std::numeric_limits<uint32_t>::max()) {
        return std::nullopt;
      }
      ++pos_;
    }
    return static_cast<unsigned>(v);
  }

  std::optional<unsigned> name(const FieldDef &def) {
    skip_ws_before_word();
    if (!is_alpha(cur()) || def.names == Names::None) {
      return std::nullopt;
    }
    std::string word;
    while (is_alpha(cur())) {
      word +=
          static_cast<char>(std::tolower(static_cast<unsigned char>(cur())));
      ++pos_;
    }
    if (def.names == Names::Month) {
      for (const auto &n : kMonthNames) {
        if (n.name == word) {
          return n.value;
        }
      }
    } else {
      for (const auto &n : kDayNames) {
        if (n.name == word) {
          return n.value;
        }
      }
    }
    return std::nullopt;
  }

  std::optional<unsigned> step(const FieldDef &def) {
    auto s = number();
    // A step of 0 is refused, which keeps the modulo in add defined, and so are steps above the
    // field's max; for minutes, 59 passes and 60 fails.
    if (!s || *s < 1 || *s > def.max) {
      return std::nullopt;
    }
    return s;
  }

  // Marks lo, lo+step, … up to hi, with offsets counted from lo: lo 5, hi 59, step 15 in minutes
  // gives 5, 20, 35, 50.
  static void add(Values &values, unsigned lo, unsigned hi, unsigned step) {
    for (unsigned v = lo, i = 0; v <= hi; ++v, ++i) {
      if (i % step == 0) {
        values[v] = true;
      }
    }
  }

  bool in_range(const FieldDef &def, unsigned v) const {
    return v >= def.min && v <= def.max;
  }

  bool item(const FieldDef &def, Values &values) {
    const char c = cur();
    // '*' and '?' both cover the whole range, optionally stepped; '?' is accepted only in fields
    // whose definition allows it.
    if (c == '*' || c == '?') {
      if (c == '?' && !def.question) {
        return false;
      }
      ++pos_;
      unsigned st = 1;
      if (take('/', false)) {
        auto s = step(def);
        if (!s) {
          return false;
        }
        st = *s;
        // After a step number white space may come before a comma; after a bare '*' or '?' it may
        // not.
        last_word_ = true;
      } else {
        last_word_ = false;
      }
      add(values, def.min, def.max, st);
      return true;
    }
    const bool numeric = is_digit(c);
    if (!numeric && !is_alpha(c)) {
      return false;
    }
    auto lo = numeric ? number() : name(def);
    if (!lo || !in_range(def, *lo)) {
      return false;
    }
    unsigned hi = *lo;
    bool ranged = false;
    // A range end must be the same kind as its start (number or name) and not below it, so a
    // wrap-around such as fri-mon fails.
    if (take('-', true)) {
      auto h = numeric ? number() : name(def);
      if (!h || !in_range(def, *h) || *h < *lo) {
        return false;
      }
      hi = *h;
      ranged = true;
    }
    unsigned st = 1;
    if (take('/', true)) {
      if (!numeric && !ranged) {
        return false; // a lone name takes no step
      }
      auto s = step(def);
      if (!s) {
        return false;
      }
      st = *s;
      // A single value with a step runs to the field's max: "10/20" in seconds gives 10, 30, 50.
      if (!ranged) {
        hi = def.max;
      }
    }
    last_word_ = true;
    add(values, *lo, hi, st);
    return true;
  }

  bool field(const FieldDef &def, Values &values) {
    for (;;) {
      if (!item(def, values)) {
        return false;
      }
      // Items are joined by commas; white space may follow a comma and, after a word, come before
      // it.
      if (!take(',', last_word_)) {
        return true;
      }
      skip_ws_before_word();
    }
  }

  std::string_view t_;
  std::size_t pos_ = 0;
  bool last_word_ = false;
};

struct Alias {
  std::string_view name;
  std::string_view fields;
};

// Each alias expands to six fields with the smaller units at zero; @weekly uses day of week 1,
// which is Sunday.
constexpr Alias kAliases[] = {
    {"@yearly", "0 0 0 1 1 *"}, {"@monthly", "0 0 0 1 * *"},
    {"@weekly", "0 0 0 * * 1"}, {"@daily", "0 0 0 * * *"},
    {"@hourly", "0 0 * * * *"},
};

} // namespace

std::optional<CronSchedule> parse_cron(std::string_view expr) {
  std::size_t b = 0;
  std::size_t e = expr.size();
  while (b < e && is_ws(expr[b])) {
    ++b;
  }
  while (e > b && is_ws(expr[e - 1])) {
    --e;
  }
  std::string_view t = expr.substr(b, e - b);
  // Text starting with '@' must equal an alias exactly, case included; anything else fails rather
  // than being parsed as fields.
  if (!t.empty() && t.front() == '@') {
    for (const auto &a : kAliases) {
      if (a.name == t) {
        return Parser(a.fields).parse();
      }
    }
    return std::nullopt;
  }
  return Parser(t).parse();
}

std::optional<int64_t> cron_next_after(const CronSchedule &s,
                                       int64_t after_seconds) {
  // Keeps the +1 below from overflowing.
  if (after_seconds == std::numeric_limits<int64_t>::max()) {
    return std::nullopt;
  }
  const int64_t start = after_seconds + 1;
  // floor_div puts negative instants on the earlier day, so start_sec always lies in 0..86399.
  const int64_t start_day = calendar::floor_div(start, 86400);
  const int64_t start_sec = start - start_day * 86400;
  const calendar::Date d0 = calendar::civil_from_days(start_day);
  int64_t y0 = d0.year;
  unsigned mo0 = d0.month;
  unsigned day0 = d0.day;
  unsigned h0 = static_cast<unsigned>(start_sec / 3600);
  unsigned mi0 = static_cast<unsigned>(start_sec / 60 % 60);
  unsigned s0 = static_cast<unsigned>(start_sec % 60);
  // Before 1970 the search starts at the first second of the first year the schedule can express.
  if (y0 < kCronFirstYear) {
    y0 = kCronFirstYear;
    mo0 = day0 = 1;
    h0 = mi0 = s0 = 0;
  }
  for (int64_t y = y0; y <= kCronLastYear; ++y) {
    if (!s.years[static_cast<std::size_t>(y - kCronFirstYear)]) {
      continue;
    }
    // Each *_start flag holds only while all outer loops are still at the start instant; once an
    // outer level moves past it, the inner levels begin at their lowest value.
    const bool y_start = y == y0;
    for (unsigned mo = y_start ? mo0 : 1; mo <= 12; ++mo) {
      if (!s.months[mo]) {
        continue;
      }
      const bool mo_start = y_start && mo == mo0;
      const unsigned dim = calendar::days_in_month(y, mo);
      for (unsigned d = mo_start ? day0 : 1; d <= dim; ++d) {
        const int64_t days = calendar::days_from_civil(y, mo, d);
        // Day of month and day of week must both match; a day missing from either set is skipped
        // whole.
        if (!s.days_of_month[d] || !s.days_of_week[calendar::weekday(days)]) {
          continue;
        }
        const bool d_start = mo_start && d == day0;
        for (unsigned h = d_start ? h0 : 0; h < 24; ++h) {
          if (!s.hours[h]) {
            continue;
          }
          const bool h_start = d_start && h == h0;
          for (unsigned mi = h_start ? mi0 : 0; mi < 60; ++mi) {
            if (!s.minutes[mi]) {
              continue;
            }
            const bool mi_start = h_start && mi == mi0;
            for (unsigned sec = mi_start ? s0 : 0; sec < 60; ++sec) {
              if (s.seconds[sec]) {
                // Example: after_seconds 59 gives start 60, that is 00:01:00 on 1970-01-01. For "0
                // 0 * * * *", hour 0 starts at minute 1 and finds nothing; hour 1 starts at minute
                // 0, giving 3600.
                return days * 86400 + h * 3600 + mi * 60 + sec;
              }
            }
          }
        }
      }
    }
  }
  // Reached when no matching second exists through kCronLastYear, for example with "0 0 0 30 2 *",
  // which asks for 30 February.
  return std::nullopt;
}

} // namespace ombrel
