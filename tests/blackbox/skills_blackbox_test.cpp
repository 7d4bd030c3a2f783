// quorrin-headless from the outside: what a kill during a skill download
// leaves, and what the next start does with it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/fake_http_server.hpp"
#include "support/headless_process.hpp"
#include "support/proxy_env.hpp"
#include "support/scratch_dir.hpp"
#include "support/sync.hpp"

namespace {

using testing_support::FakeHttpServer;
using testing_support::HeadlessProcess;
using testing_support::ReplyStream;
using testing_support::ScratchDir;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// The names in `dir`.
std::set<std::string> names_in(const fs::path &dir) {
  std::set<std::string> out;
  for (const auto &e : fs::directory_iterator(dir)) {
    out.insert(e.path().filename().string());
  }
  return out;
}

// The size of the first "quorrin-skills-*/remote.zip" in `dir`, or 0.
std::uintmax_t partial_download(const fs::path &dir) {
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(dir, ec)) {
    const fs::path zip = e.path() / "remote.zip";
    if (e.path().filename().string().rfind("quorrin-skills-", 0) == 0 &&
        fs::is_regular_file(zip, ec)) {
      return fs::file_size(zip, ec);
    }
  }
  return 0;
}

TEST(SkillsBlackbox, TheNextStartRemovesTheWorkFolderOfAKilledDownload) {
  // A ZIP that trickles: one piece, then nothing until the peer goes.
  FakeHttpServer server;
  server.push_stream([](ReplyStream &out) {
    out.chunked_head(200, {{"Content-Type", "application/zip"}});
    out.chunk(std::string(256 * 1024, 'z'));
    out.wait_for_close();
  });
  ScratchDir tmp;
  auto env = testing_support::without_proxies();
  env["TMPDIR"] = tmp.path().string();
  // The work folder of a download in another running instance: locked.
  const fs::path in_use = tmp.path() / "quorrin-skills-inuse1";
  fs::create_directory(in_use);
  const int lock = ::open(in_use.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

  {
    HeadlessProcess first(QUORRIN_HEADLESS_BIN, env);
    auto client = first.connect();
    client->send(Json{{"cmd", "skills_download"},
                      {"args", {{"source", server.base_url() + "/s.zip"}}}});
    ASSERT_TRUE(testing_support::poll_until(
        [&] { return partial_download(tmp.path()) > 0; }));
    first.stop(); // kill -9, mid-download
  }
  ASSERT_EQ(names_in(tmp.path()).size(), 2u);

  // Start-up tidies before the driver answers.
  HeadlessProcess second(QUORRIN_HEADLESS_BIN, env);
  auto client = second.connect();
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{in_use.filename()});
  ::close(lock);
}

} // namespace
