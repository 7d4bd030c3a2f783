// A save that keeps a stored secret through its mask, racing a save of a new
// secret, for each kind of record whose storing command ties masks in the
// database: agents, MCP servers and skill settings.
#include <gtest/gtest.h>

#include <atomic>
#include <fmt/format.h>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents/agent_records.hpp"
#include "ombrel/db.hpp"
#include "ombrel/mcp_manager.hpp"
#include "skills/skill_settings.hpp"
#include "support/sanitizer.hpp"
#include "support/test_app.hpp"
#include "util/secret_mask.hpp"

namespace {

using ombrel::DbPool;
using util::Json;

class MaskRaceTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto pool = ombrel::init_db(shell::PathResolver("io.quorrin.test"));
    ASSERT_TRUE(pool) << pool.error();
    pool_ = *pool;
  }

  testing_support::TempHome home_;
  std::shared_ptr<DbPool> pool_;
};

// A skill command's failure ({"error", "success": false}) as an error, so
// every kind answers the same way.
util::Result<Json> as_result(util::Result<Json> reply) {
  if (reply && reply->is_object() && reply->value("success", true) == false) {
    return util::err(reply->value("error", std::string("no error text")));
  }
  return reply;
}

// The save carrying the whole mask of the stored secret (keep it, with
// another field changed) and the save of a new secret start together; the
// mask is tied to the record inside the write, so whichever comes first the
// new secret is what stays. A masked save that comes after it stands for no
// stored secret and is refused in words.
TEST_F(MaskRaceTest, AWholeMaskRacingANewSecretNeverWritesBackTheOldOne) {
#if defined(QUORRIN_UNDER_ASAN)
  constexpr int kRounds = 200;
#else
  constexpr int kRounds = 1000;
#endif
  auto pool = pool_;
  std::string agent_id;
  std::string server_id;

  struct Row {
    const char *kind;
    // Makes the record the rounds save over.
    std::function<void()> create;
    // Stores `secret` as the record's secret, directly: the old one before
    // each round and the new one in the race.
    std::function<util::Result<Json>(const std::string &secret)> store;
    // The form's save: the whole `mask` in the secret's place and another
    // field changed.
    std::function<util::Result<Json>(const std::string &mask, int round)>
        save_masked;
    // The secret as stored now.
    std::function<std::string()> stored;
  };
  // No field of an agent is a secret on the screens, yet its update ties a
  // whole mask of the text stored at the same place as every storing
  // command does: its system prompt stands in.
  auto mcp_config = [](const std::string &token) {
    return Json{{"command", "server"}, {"env", {{"API_TOKEN", token}}}};
  };
  const std::vector<Row> rows = {
      {"agent",
       [&] {
         auto made = agents::agents_create(Json{{"name", "a"}}, pool);
         ASSERT_TRUE(made) << made.error();
         agent_id = (*made)["id"].get<std::string>();
       },
       [&](const std::string &secret) {
         return agents::agents_update(agent_id, Json{{"systemPrompt", secret}},
                                      pool);
       },
       [&](const std::string &mask, int round) {
         return agents::agents_update(
             agent_id,
             Json{{"systemPrompt", mask}, {"name", fmt::format("a{}", round)}},
             pool);
       },
       [&] {
         auto agent = agents::agents_get(agent_id, pool);
         return agent ? (*agent)["systemPrompt"].get<std::string>()
                      : agent.error();
       }},
      {"MCP server",
       [&] {
         auto made = ombrel::mcp_create(Json{{"name", "s"}}, pool);
         ASSERT_TRUE(made) << made.error();
         server_id = (*made)["servers"][0]["id"].get<std::string>();
       },
       [&](const std::string &secret) {
         return ombrel::mcp_update(
             server_id, Json{{"configJson", mcp_config(secret)}}, pool);
       },
       [&](const std::string &mask, int round) {
         return ombrel::mcp_update(
             server_id,
             Json{{"configJson", mcp_config(mask)},
                  {"description", fmt::format("d{}", round)}},
             pool);
       },
       [&] {
         auto list = ombrel::mcp_list(pool);
         return list ? (*list)["servers"][0]["configJson"]["env"]["API_TOKEN"]
                           .get<std::string>()
                     : list.error();
       }},
      {"skill settings", [] {},
       [&](const std::string &secret) {
         return as_result(
             skills::skills_set_config("s", Json{{"apiKey", secret}}, pool));
       },
       [&](const std::string &mask, int round) {
         return as_result(skills::skills_set_config(
             "s", Json{{"apiKey", mask}, {"region", fmt::format("r{}", round)}},
             pool));
       },
       [&] {
         auto config = skills::skills_get_config("s", pool);
         return config ? (*config)["config"]["apiKey"].get<std::string>()
                       : config.error();
       }},
  };

  for (const Row &row : rows) {
    SCOPED_TRACE(row.kind);
    ASSERT_NO_FATAL_FAILURE(row.create());
    int refused = 0;
    for (int round = 0; round < kRounds; ++round) {
      const std::string old_secret = fmt::format("old-{:04}-1111", round);
      const std::string new_secret = fmt::format("new-{:04}-2222", round);
      const std::string mask = util::mask_secret(old_secret);
      ASSERT_EQ(mask, "••••1111");
      auto stored = row.store(old_secret);
      ASSERT_TRUE(stored) << stored.error();
      ASSERT_EQ(row.stored(), old_secret);

      std::atomic<int> ready{0};
      auto start = [&] {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
      };
      std::optional<util::Result<Json>> kept;
      std::optional<util::Result<Json>> changed;
      std::thread keep([&] {
        start();
        kept.emplace(row.save_masked(mask, round));
      });
      std::thread change([&] {
        start();
        changed.emplace(row.store(new_secret));
      });
      keep.join();
      change.join();

      ASSERT_TRUE(*changed) << "round " << round << ": " << changed->error();
      if (!*kept) {
        ++refused;
        ASSERT_NE(kept->error().find("holds a masked value"), std::string::npos)
            << "round " << round << ": " << kept->error();
      }
      ASSERT_EQ(row.stored(), new_secret)
          << "round " << round << ", the masked save "
          << (*kept ? "taken" : "refused");
    }
    // Both orders happen (not asserted: the scheduler decides).
    std::cout << row.kind << ": " << refused << " of " << kRounds
              << " masked saves came after the new secret and were refused\n";
  }
}

} // namespace
