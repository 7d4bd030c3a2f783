// A bridge body's value is built under the process's budget for values
// read from outside: refused in words (503) when it would not fit what is
// left, and held of the budget, once read into its record, for as long as
// the record's charge is kept.
#include <gtest/gtest.h>

#include <string>

#include "ombrel/bridge_checks.hpp"
#include "util/json_budget.hpp"

namespace {

namespace http = boost::beast::http;

// {"tool_name": "t", "arguments": [0, 0, ...]} with `count` numbers.
std::string body_of(int count) {
  std::string body = R"({"tool_name":"t","arguments":[0)";
  for (int i = 1; i < count; ++i) {
    body += ",0";
  }
  return body + "]}";
}

TEST(BridgeBodyBudget, ABodyIsRefusedInWordsOrHeldWhileItsRecordIs) {
  util::JsonBudget &budget = util::JsonBudget::process();
  const std::size_t before = budget.held();
  const std::string body = body_of(20'000);

  {
    // Held while the record's charge is kept, given back after.
    std::optional<ombrel::BridgeReply> refusal;
    util::OwnedJson charge;
    auto record = ombrel::read_record<ombrel::McpExecuteRequest>(
        body, refusal, nullptr, &charge);
    ASSERT_TRUE(record) << record.error();
    EXPECT_FALSE(refusal);
    EXPECT_EQ(record->arguments.size(), 20'000u);
    EXPECT_GE(budget.held(), before + 20'000 * sizeof(util::Json));
  }
  EXPECT_EQ(budget.held(), before);

  // With little of the budget left, the same body is refused before its
  // value is built.
  const std::size_t taken = budget.size() - before - 64 * 1024;
  ASSERT_TRUE(budget.take(taken));
  std::optional<ombrel::BridgeReply> refusal;
  auto record = ombrel::read_record<ombrel::McpExecuteRequest>(body, refusal);
  EXPECT_FALSE(record);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, http::status::service_unavailable);
  EXPECT_EQ(refusal->body.rfind("Failed to read the request body: its value "
                                "would hold ",
                                0),
            0u)
      << refusal->body;
  EXPECT_NE(refusal->body.find(util::size_words(budget.size())), std::string::npos);
  budget.give_back(taken);
  EXPECT_EQ(budget.held(), before);
}

} // namespace
