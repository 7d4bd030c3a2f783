// The memory-entry commands against a real database.
#include <gtest/gtest.h>

#include "compat_stubs/cowork_memory.hpp"
#include "ombrel/db.hpp"
#include "support/test_app.hpp"
#include "util/clock.hpp"

namespace {

using compat_stubs::cowork_create_memory_entry;
using compat_stubs::cowork_delete_memory_entry;
using compat_stubs::cowork_get_memory_stats;
using compat_stubs::cowork_list_memory_entries;
using compat_stubs::cowork_update_memory_entry;
using util::Json;

// SetUp installs a test clock that returns now_, so the timestamps in replies are exact. TearDown
// clears the clock by installing an empty function.
class CoworkMemoryTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto pool = ombrel::init_db(app_.paths());
    ASSERT_TRUE(pool) << pool.error();
    pool_ = *pool;
    util::set_test_clock([this] { return now_; });
  }
  void TearDown() override { util::set_test_clock({}); }

  // Entries "e0".."e{n-1}" with updated_at = index, in one transaction.
  void add_rows(int n) {
    // All inserts run in one transaction. The first insert that fails returns its error from the
    // callback.
    auto status = pool_->transaction_void([&](ombrel::Connection &c) {
      for (int i = 0; i < n; ++i) {
        auto r = c.execute(
            "INSERT INTO cowork_memory_entries (id, text, "
            "created_at, updated_at) VALUES (?, ?, 0, ?)",
            {"e" + std::to_string(i), "text " + std::to_string(i), int64_t{i}});
        if (!r) {
          return util::Status(std::move(r).take_error());
        }
      }
      return util::Status();
    });
    ASSERT_TRUE(status) << status.error();
  }
  // Advances the clock by one first, so successive creations get strictly increasing times and
  // always list in the same newest-first order.
  std::string create(const std::string &text) {
    ++now_;
    auto r = cowork_create_memory_entry(app_, text, pool_);
    EXPECT_TRUE(r) << r.error();
    EXPECT_EQ(r->at("success"), true) << *r;
    return r->at("entry").at("id").get<std::string>();
  }
  // Absent arguments are passed as nullopt, so the command's own defaults are what gets tested.
  Json list(std::optional<std::string> query = std::nullopt,
            std::optional<int64_t> limit = std::nullopt,
            std::optional<int64_t> offset = std::nullopt) {
    auto r = cowork_list_memory_entries(query, limit, offset, pool_);
    EXPECT_TRUE(r) << r.error();
    EXPECT_EQ(r->at("success"), true) << *r;
    return r->at("entries");
  }
  std::vector<std::string> texts(const Json &entries) {
    std::vector<std::string> out;
    for (auto &e : entries) {
      out.push_back(e.at("text").get<std::string>());
    }
    return out;
  }
  Json stats() {
    auto r = cowork_get_memory_stats(pool_);
    EXPECT_TRUE(r) << r.error();
    return *r;
  }

  testing_support::TempHome home_;
  testing_support::TestApp app_;
  std::shared_ptr<ombrel::DbPool> pool_;
  int64_t now_ = 1'000;
};

Json failure(const char *text) { return {{"error", text}, {"success", false}}; }

// With 2005 rows, e2004 is the newest. When no limit is given it defaults to 200.
TEST_F(CoworkMemoryTest, LimitAndOffsetClamps) {
  add_rows(2005);
  struct Case {
    std::optional<int64_t> limit;
    std::optional<int64_t> offset;
    std::size_t count;
    const char *first; // nullptr: no entry
  };
  // The limit is clamped into 1..2000: 0, negatives and INT64_MIN give 1, while 5000 and INT64_MAX
  // give 2000. A negative offset counts as 0. Offset 5 starts at e1999, offset 2004 reaches e0
  // (the last of 2005 rows), and offset 3000 is past the end.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 200, "e2004"},
      {0, std::nullopt, 1, "e2004"},
      {-5, std::nullopt, 1, "e2004"},
      {INT64_MIN, INT64_MIN, 1, "e2004"},
      {5000, std::nullopt, 2000, "e2004"},
      {INT64_MAX, 5, 2000, "e1999"},
      {2000, 0, 2000, "e2004"},
      {3, -7, 3, "e2004"},
      {3, 2, 3, "e2002"},
      {std::nullopt, 2004, 1, "e0"},
      {std::nullopt, 3000, 0, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << "limit " << c.limit.value_or(-1)
                                      << " offset " << c.offset.value_or(-1));
    Json entries = list(std::nullopt, c.limit, c.offset);
    ASSERT_EQ(entries.size(), c.count);
    if (c.first) {
      EXPECT_EQ(entries.front().at("id"), c.first);
    }
    // Strictly decreasing updatedAt checks the newest-first order on every page.
    for (std::size_t i = 1; i < entries.size(); ++i) {
      EXPECT_GT(entries[i - 1].at("updatedAt"), entries[i].at("updatedAt"));
    }
  }
}

// An absent or blank query lists everything. Other queries are trimmed and matched
// case-insensitively against stored text, which is not trimmed.
TEST_F(CoworkMemoryTest, SearchPatterns) {
  for (const char *text : {"Likes TEA", "tea time", "a_b", "axb", "100% sure",
                           "100 percent", "  spaced  "}) {
    create(text);
  }
  struct Case {
    std::optional<std::string> query;
    std::vector<std::string> found; // newest first
  };
  const std::vector<std::string> all = {
      "  spaced  ", "100 percent", "100% sure", "axb",
      "a_b",        "tea time",    "Likes TEA"};
  // _ and % in a query act as wildcards here: a_b also finds axb, and "0% s" finds only "100%
  // sure" because no other text has " s" somewhere after a 0.
  const Case cases[] = {
      {std::nullopt, all},
      {"", all},
      {" \t\u3000", all},
      {"tea", {"tea time", "Likes TEA"}},
      {"  TeA  ", {"tea time", "Likes TEA"}},
      {"a_b", {"axb", "a_b"}},
      {"100%", {"100 percent", "100% sure"}},
      {"0% s", {"100% sure"}},
      {"spaced", {"  spaced  "}},
      {"coffee", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.query.value_or("<absent>"));
    EXPECT_EQ(texts(list(c.query)), c.found);
  }
}

TEST_F(CoworkMemoryTest, CreateUpdateDelete) {
  // Every change tells the pages, which may list the entries in another
  // window; a refusal or an id without an entry changed nothing and says
  // nothing.
  const auto changes = [this] {
    return app_.events_named("cowork_memory_changed").size();
  };
  // Whitespace-only text is refused before anything is written, so the total stays 0 and no event
  // is sent.
  EXPECT_EQ(*cowork_create_memory_entry(app_, " \n ", pool_),
            failure("Missing text"));
  EXPECT_EQ(stats().at("stats").at("total"), 0);
  EXPECT_EQ(changes(), 0u);

  now_ = 5'000;
  // Text is stored untrimmed; trimming is used only for the emptiness check.
  auto created = cowork_create_memory_entry(app_, "  keep my spaces ", pool_);
  ASSERT_TRUE(created);
  const std::string id = created->at("entry").at("id").get<std::string>();
  // 36 characters is the length of a canonical hyphenated UUID string.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(*created, (Json{{"success", true},
                            {"entry",
                             {{"id", id},
                              {"text", "  keep my spaces "},
                              {"kind", "explicit"},
                              {"createdAt", 5'000},
                              {"updatedAt", 5'000}}}}));
  EXPECT_EQ(list(), Json::array({created->at("entry")}));

  const std::string other = create("other");
  EXPECT_EQ(texts(list()),
            (std::vector<std::string>{"other", "  keep my spaces "}));
  EXPECT_EQ(changes(), 2u);

  struct Case {
    std::string id;
    std::string text;
    Json reply;
  };
  now_ = 9'000;
  // Checks run in order: blank id first, then blank text, then lookup. A successful update replies
  // with only id, text and updatedAt.
  const Case cases[] = {
      {"", "", failure("Missing id")},
      {" ", " ", failure("Missing id")},
      {id, "\t", failure("Missing text")},
      {"no-such-id", "x", failure("Entry not found")},
      {" " + id, "x", failure("Entry not found")}, // ids are not trimmed
      {id,
       " new ",
       {{"success", true},
        {"entry", {{"id", id}, {"text", " new "}, {"updatedAt", 9'000}}}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.id + "/" + c.text);
    auto r = cowork_update_memory_entry(app_, c.id, c.text, pool_);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.reply);
  }
  EXPECT_EQ(changes(), 3u); // only the last update changed the entry
  // The updated entry comes first, its kind and creation time unchanged.
  Json entries = list();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (Json{{"id", id},
                              {"text", " new "},
                              {"kind", "explicit"},
                              {"createdAt", 5'000},
                              {"updatedAt", 9'000}}));

  EXPECT_EQ(*cowork_delete_memory_entry(app_, "  ", pool_),
            failure("Missing id"));
  // Deleting an unknown id still answers success but sends no event, as the final count of 4
  // shows.
  EXPECT_EQ(*cowork_delete_memory_entry(app_, "no-such-id", pool_),
            (Json{{"success", true}}));
  EXPECT_EQ(*cowork_delete_memory_entry(app_, other, pool_),
            (Json{{"success", true}}));
  EXPECT_EQ(texts(list()), std::vector<std::string>{" new "});
  EXPECT_EQ(changes(), 4u);
  // The change event carries an empty object as its payload.
  EXPECT_EQ(app_.events_named("cowork_memory_changed").back().payload,
            Json::object());
}

// created always equals total, implicit is total minus explicit, and stale, updated and deleted
// stay 0 throughout.
TEST_F(CoworkMemoryTest, Statistics) {
  auto counts = [](int64_t total, int64_t explicit_count) {
    return Json{{"success", true},
                {"stats",
                 {{"total", total},
                  {"explicit", explicit_count},
                  {"implicit", total - explicit_count},
                  {"created", total},
                  {"stale", 0},
                  {"updated", 0},
                  {"deleted", 0}}}};
  };
  EXPECT_EQ(stats(), counts(0, 0));
  for (const char *text : {"a", "b", "c"}) {
    create(text);
  }
  EXPECT_EQ(stats(), counts(3, 3));
  // A row inserted with kind implicit counts as implicit, while rows made by create count as
  // explicit.
  ASSERT_TRUE(pool_->execute(
      "INSERT INTO cowork_memory_entries (id, text, kind, created_at, "
      "updated_at) VALUES ('i1', 'implied', 'implicit', 1, 1)"));
  EXPECT_EQ(stats(), counts(4, 3));

  // A count that cannot be read is 0; the other commands answer the error.
  ASSERT_TRUE(pool_->execute("DROP TABLE cowork_memory_entries"));
  EXPECT_EQ(stats(), counts(0, 0));
  // With the table missing, the other four commands return an ok Result whose reply has
  // success:false and the database message.
  for (auto r : {cowork_list_memory_entries(std::nullopt, std::nullopt,
                                            std::nullopt, pool_),
                 cowork_create_memory_entry(app_, "x", pool_),
                 cowork_update_memory_entry(app_, "i1", "x", pool_),
                 cowork_delete_memory_entry(app_, "i1", pool_)}) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->at("success"), false);
    EXPECT_NE(r->at("error").get<std::string>().find("no such table"),
              std::string::npos)
        << *r;
  }
}

} // namespace
