/*
 * Checks that reading an ask-user answer and a messenger-query answer from JSON either accepts it
 * or names the mismatch in words: a missing field, or the type found against the type expected.
 * Each case parses its text, reads the record, and compares the error with the expected one.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ombrel/bridge_records.hpp"
#include "util/json.hpp"

namespace {

TEST(BridgeRecords, ReadingResolveArgumentsReportsTheMismatch) {
  struct Case {
    const char *json;
    const char *error; // empty: accepted
  };
  const Case ask_cases[] = {
      {R"({"behavior":"allow","answers":{"a":"b"}})", ""},
      {R"({"answers":{}})", "missing field `behavior`"},
      {R"({"behavior":1})", "invalid type: integer `1`, expected a string"},
      {R"({"behavior":"a","answers":[]})",
       "invalid type: sequence, expected a map"},
      {R"({"behavior":"a","answers":{"q":true}})",
       "invalid type: boolean `true`, expected a string"},
      {R"("allow")",
       R"(invalid type: string "allow", expected struct AskUserResponse)"},
      {"null", "invalid type: null, expected struct AskUserResponse"},
  };
  for (const Case &c : ask_cases) {
    SCOPED_TRACE(c.json);
    // The parse result is dereferenced unchecked, so every case text must itself be valid JSON;
    // only reading it into the record may fail.
    auto r = ombrel::AskUserResponse::from_json(*util::parse_json(c.json));
    // An accepted record maps to the empty string, so one comparison covers both outcomes.
    EXPECT_EQ(r ? std::string() : r.error(), c.error);
  }
  // Here null is accepted for error and data, while success must be present and a boolean.
  const Case query_cases[] = {
      {R"({"success":false,"error":null,"data":null})", ""},
      {R"({"data":1})", "missing field `success`"},
      {R"({"success":"yes"})",
       R"(invalid type: string "yes", expected a boolean)"},
      {R"({"success":true,"error":2.5})",
       "invalid type: floating point `2.5`, expected a string"},
  };
  for (const Case &c : query_cases) {
    SCOPED_TRACE(c.json);
    auto r = ombrel::MissivoQueryResponse::from_json(*util::parse_json(c.json));
    EXPECT_EQ(r ? std::string() : r.error(), c.error);
  }
}

} // namespace
