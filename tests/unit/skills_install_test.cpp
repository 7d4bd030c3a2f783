#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "skills/skill_archive.hpp"
#include "skills/skill_download.hpp"
#include "skills/skill_install.hpp"
#include "skills/skill_scan.hpp"
#include "skills/skill_sources.hpp"
#include "support/log_capture.hpp"
#include "support/skills_fixture.hpp"
#include "support/zip_builder.hpp"

namespace {

// While not 0, every renameat2 of this program fails with this error
// number, as on a file system without the call's flags.
std::atomic<int> g_renameat2_error{0};

} // namespace

// Stands in for the C library's renameat2 in this test program.
extern "C" int renameat2(int old_dir, const char *old_path, int new_dir,
                         const char *new_path, unsigned int flags) noexcept {
  if (const int error = g_renameat2_error.load()) {
    errno = error;
    return -1;
  }
  return static_cast<int>(
      ::syscall(SYS_renameat2, old_dir, old_path, new_dir, new_path, flags));
}

namespace {

// renameat2 fails with `error` while the object lives.
class FailingRenameat2 {
public:
  explicit FailingRenameat2(int error) { g_renameat2_error.store(error); }
  ~FailingRenameat2() { g_renameat2_error.store(0); }
  FailingRenameat2(const FailingRenameat2 &) = delete;
  FailingRenameat2 &operator=(const FailingRenameat2 &) = delete;
};

using testing_support::LogCapture;
using testing_support::read_text;
using testing_support::ScriptedReply;
using testing_support::write_skill;
using testing_support::write_text;
using testing_support::write_zip;
using testing_support::zip_dir;
using testing_support::zip_file;
using testing_support::zip_link;
using testing_support::ZipEntry;
using util::Json;
namespace fs = std::filesystem;

std::string zip_bytes(const fs::path &scratch,
                      const std::vector<ZipEntry> &entries) {
  const fs::path file = scratch / "built.zip";
  EXPECT_TRUE(write_zip(file, entries));
  std::string bytes = read_text(file);
  fs::remove(file);
  return bytes;
}

// Every entry below a folder, as relative paths; links marked "@".
std::set<std::string> tree(const fs::path &dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string rel = it->path().lexically_relative(dir).string();
    if (it->is_symlink()) {
      rel += "@";
    } else if (it->is_directory()) {
      rel += "/";
    }
    out.insert(rel);
  }
  return out;
}

// Every entry below a folder with its contents: file bytes, "@" and the
// target for a link, "/" for a folder.
std::map<std::string, std::string> snapshot(const fs::path &dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(dir).string();
    if (it->is_symlink()) {
      out[rel] = "@" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "/";
    } else {
      out[rel] = read_text(it->path());
    }
  }
  return out;
}

// A ZIP whose folders each link twice to the next level: a copy that
// follows links writes 2^levels entries.
std::vector<ZipEntry> link_fan_out(const std::string &top, int levels) {
  std::vector<ZipEntry> entries = {zip_file(top + "/SKILL.md", "fan")};
  for (int i = 0; i < levels; ++i) {
    const std::string dir = top + "/d" + std::to_string(i);
    const std::string next = "../d" + std::to_string(i + 1);
    entries.push_back(zip_dir(dir + "/"));
    entries.push_back(zip_link(dir + "/a", next));
    entries.push_back(zip_link(dir + "/b", next));
  }
  entries.push_back(
      zip_file(top + "/d" + std::to_string(levels) + "/leaf", "x"));
  return entries;
}

class SkillInstallTest : public testing_support::SkillsTest {
protected:
  util::Result<Json> download(const std::string &source) {
    return skills::skills_download(app_, source, pool_);
  }
  static Json failure(const std::string &text) {
    return Json{{"error", text}, {"success", false}};
  }
  std::set<std::string> installed() {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(user_skills(), ec)) {
      names.insert(e.path().filename().string());
    }
    return names;
  }
  std::size_t changed_events() {
    return app_.events_named("skills_changed").size();
  }
  // Work folders left behind in the temporary folder.
  std::size_t leftovers() {
    std::size_t n = 0;
    for (const auto &e : fs::directory_iterator(tmp())) {
      (void)e;
      ++n;
    }
    return n;
  }
  fs::path src() const { return home_.path() / "src"; }
};

TEST_F(SkillInstallTest, LocalFolderLayouts) {
  struct Case {
    const char *name;
    std::vector<std::string> skill_folders; // below the source folder
    std::vector<std::string> other_files;
    std::string source; // relative to src(); blanks kept
    std::set<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"the folder is a skill", {"."}, {}, "", {"src"}},
      {"skills under SKILLs win",
       {"SKILLs/a", "SKILLs/b", "x"},
       {},
       "",
       {"a", "b"}},
      {"one level of sub-folders",
       {"x", "y"},
       {"deep/z/w/SKILL.md"},
       "",
       {"x", "y"}},
      {"an empty SKILLs folder falls back",
       {"x"},
       {"SKILLs/readme.txt"},
       "",
       {"x"}},
      {"a SKILL.md file installs its folder",
       {"pdf"},
       {},
       "pdf/SKILL.md",
       {"pdf"}},
  };
  for (const auto &c : cases) {
    fs::remove_all(src());
    fs::remove_all(user_skills());
    for (const auto &folder : c.skill_folders) {
      write_skill(src() / folder);
    }
    for (const auto &file : c.other_files) {
      write_text(src() / file, "x");
    }
    const fs::path source = c.source.empty() ? src() : src() / c.source;
    auto reply = download("  " + source.string() + "\n");
    ASSERT_TRUE(reply) << c.name << ": " << reply.error();
    EXPECT_EQ((*reply)["success"], true) << c.name;
    EXPECT_EQ(installed(), c.expected) << c.name;
  }
  EXPECT_EQ(changed_events(), cases.size());
  EXPECT_EQ(app_.events_named("skills_changed")[0].payload, Json(nullptr));
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(SkillInstallTest, SourcesThatResolveWithAnError) {
  write_text(src() / "notes.txt", "x");
  write_text(src() / "up/SKILL.MD", "x");
  fs::create_directories(src() / "empty/sub");
  struct Case {
    std::string source;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"   ", "Missing skill source"},
      {(src() / "notes.txt").string(),
       "Source must be a directory, ZIP file, or SKILL.md"},
      {(src() / "up/SKILL.MD").string(),
       "Source must be a directory, ZIP file, or SKILL.md"},
      {(src() / "empty").string(), "No SKILL.md found in the source"},
      {"https://example.com/owner/repo", "Unsupported URL format"},
      {"https://github.com/owner", "Unsupported URL format"},
      {"owner/repo/extra",
       "Invalid skill source. Use a local path, GitHub URL, or owner/repo "
       "format."},
      {"github.com/owner/repo",
       "Invalid skill source. Use a local path, GitHub URL, or owner/repo "
       "format."},
      {"ftp://github.com/owner/repo",
       "Invalid skill source. Use a local path, GitHub URL, or owner/repo "
       "format."},
  };
  for (const auto &c : cases) {
    auto reply = download(c.source);
    ASSERT_TRUE(reply) << c.source << ": " << reply.error();
    EXPECT_EQ(*reply, failure(c.error)) << c.source;
  }
  EXPECT_EQ(changed_events(), 0u);
  EXPECT_EQ(installed(), std::set<std::string>{});
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(SkillInstallTest, FolderNamesAndCopyRules) {
  write_skill(src() / "Web Search (beta)");
  write_text(src() / "Web Search (beta)/.git/config", "x");
  write_text(src() / "Web Search (beta)/lib/.git", "gitdir: x");
  write_text(src() / "Web Search (beta)/run.sh", "#!/bin/sh\n");
  fs::permissions(src() / "Web Search (beta)/run.sh",
                  fs::perms::owner_all | fs::perms::group_read);
  write_skill(src() / "技能");
  write_skill(src() / "-_-");

  ASSERT_TRUE(download(src().string()));
  ASSERT_TRUE(download(src().string()));
  EXPECT_EQ(installed(),
            (std::set<std::string>{"Web-Search-beta", "Web-Search-beta-1",
                                   "skill", "skill-1", "_", "_-1"}));
  EXPECT_EQ(tree(user_skills() / "Web-Search-beta"),
            (std::set<std::string>{"SKILL.md", "lib/", "lib/.git", "run.sh"}));
  EXPECT_EQ(fs::status(user_skills() / "Web-Search-beta/run.sh").permissions(),
            fs::perms::owner_all | fs::perms::group_read);
  EXPECT_EQ(skills::installed_folder_name(src() / "a b", user_skills()), "a-b");
}

TEST_F(SkillInstallTest, LinksInALocalFolderAreFollowedWithoutCircles) {
  write_skill(src() / "s");
  write_text(home_.path() / "shared/data.txt", "shared");
  fs::create_directory_symlink(home_.path() / "shared", src() / "s/shared");
  fs::create_directory_symlink(src() / "s", src() / "s/self");
  fs::create_directory_symlink("..", src() / "s/up");
  auto reply = download((src() / "s").string());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(tree(user_skills() / "s"),
            (std::set<std::string>{"SKILL.md", "shared/", "shared/data.txt"}));
}

TEST_F(SkillInstallTest, LocalZipFiles) {
  ASSERT_TRUE(write_zip(
      src() / "Pack.ZIP",
      {zip_dir("pack/"), zip_file("pack/SKILL.md", "---\nname: packed\n---\n"),
       zip_file("pack/tool.py", "print(1)\n", 0755),
       zip_file("pack/setuid", "x", 04755), zip_dir("pack/.git/"),
       zip_file("pack/.git/HEAD", "ref")}));
  auto reply = download((src() / "Pack.ZIP").string());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["skills"][0]["id"], "packed");
  EXPECT_EQ(tree(user_skills()),
            (std::set<std::string>{"pack/", "pack/SKILL.md", "pack/setuid",
                                   "pack/tool.py"}));
  struct stat st {};
  ASSERT_EQ(::stat((user_skills() / "pack/setuid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // Two top folders: the extraction folder itself is searched.
  ASSERT_TRUE(write_zip(src() / "two.zip",
                        {zip_file("a/SKILL.md", ""), zip_file("b/SKILL.md", ""),
                         zip_file("README", "")}));
  ASSERT_TRUE(download((src() / "two.zip").string()));
  EXPECT_EQ(installed(), (std::set<std::string>{"pack", "a", "b"}));

  write_text(src() / "broken.zip", "not a zip at all");
  auto broken = download((src() / "broken.zip").string());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("invalid Zip archive: ", 0), 0u)
      << broken.error();
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(SkillInstallTest, ArchiveEntriesThatWouldLeaveTheFolder) {
  struct Case {
    const char *name;
    std::vector<ZipEntry> entries;
    std::string error; // empty: extracts
    std::set<std::string> tree;
  };
  const std::vector<Case> cases = {
      {"a climbing name",
       {zip_file("s/SKILL.md", ""), zip_file("s/../../../evil.txt", "x")},
       "invalid Zip archive: Invalid file path",
       {}},
      {"a \"..\" step that stays inside is refused too",
       {zip_file("s/x/../SKILL.md", "")},
       "invalid Zip archive: Invalid file path",
       {}},
      {"an absolute name",
       {zip_file("s/SKILL.md", ""), zip_file("/tmp/evil.txt", "x")},
       "invalid Zip archive: Invalid file path",
       {}},
      {"dot steps are dropped",
       {zip_file("./s/./SKILL.md", "")},
       "",
       {"s/", "s/SKILL.md"}},
      {"links out are not made, links inside are",
       {zip_file("s/SKILL.md", ""), zip_file("s/lib/a.py", ""),
        zip_link("s/abs", "/etc/passwd"), zip_link("s/up", "../../.."),
        zip_link("s/lib2", "lib"), zip_link("s/top", "..")},
       "",
       {"s/", "s/SKILL.md", "s/lib/", "s/lib/a.py", "s/lib2@", "s/top@"}},
      {"a link that leaves through another link is removed",
       {zip_file("s/SKILL.md", ""), zip_link("s/here", "."),
        zip_link("s/away", "here/here/../../..")},
       "",
       {"s/", "s/SKILL.md", "s/here@"}},
      {"nothing is written through a link",
       {zip_link("s", "."), zip_file("s/SKILL.md", "")},
       "invalid Zip archive:",
       {}},
  };
  for (const auto &c : cases) {
    const fs::path scratch = home_.path() / "scratch";
    fs::remove_all(scratch);
    fs::create_directories(scratch / "out");
    ASSERT_TRUE(write_zip(scratch / "a.zip", c.entries)) << c.name;
    auto status = skills::extract_zip(scratch / "a.zip", scratch / "out");
    if (c.error.empty()) {
      EXPECT_TRUE(status) << c.name << ": " << status.error();
      EXPECT_EQ(tree(scratch / "out"), c.tree) << c.name;
    } else {
      ASSERT_FALSE(status) << c.name;
      EXPECT_EQ(status.error().rfind(c.error, 0), 0u)
          << c.name << ": " << status.error();
    }
    EXPECT_FALSE(fs::exists(home_.path() / "evil.txt")) << c.name;
    EXPECT_FALSE(fs::exists(scratch / "evil.txt")) << c.name;
  }
}

TEST_F(SkillInstallTest, UnpackedSizeIsBounded) {
  skills::set_download_limits({1 << 20, 1000});
  ASSERT_TRUE(write_zip(src() / "big.zip",
                        {zip_file("s/SKILL.md", ""),
                         zip_file("s/blob", std::string(5000, 'a'))}));
  auto reply = download((src() / "big.zip").string());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Archive too large: more than 1000 bytes unpacked");
  EXPECT_EQ(installed(), std::set<std::string>{});
}

TEST_F(SkillInstallTest, LinksInAnArchiveAreCopiedAsLinks) {
  std::vector<ZipEntry> entries = link_fan_out("repo/s", 30);
  entries.push_back(zip_link("repo/s/dangling", "nothing"));
  entries.push_back(zip_link("repo/s/sibling", "../other"));
  entries.push_back(zip_link("repo/s/leaf", "d30/leaf"));
  entries.push_back(zip_file("repo/other/secret", "not part of the skill"));
  ASSERT_TRUE(write_zip(src() / "fan.zip", entries));
  auto reply = download((src() / "fan.zip").string());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(installed(), std::set<std::string>{"s"});
  const auto copied = snapshot(user_skills() / "s");
  // SKILL.md, 31 folders, 60 links between them, the leaf, two more links.
  EXPECT_EQ(copied.size(), 95u);
  EXPECT_EQ(copied.at("d0/a"), "@../d1");
  EXPECT_EQ(copied.at("dangling"), "@nothing");
  EXPECT_EQ(copied.at("leaf"), "@d30/leaf");
  EXPECT_EQ(read_text(user_skills() / "s/leaf"), "x");
  EXPECT_EQ(copied.count("sibling"), 0u);
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(SkillInstallTest, CopyOfAnUnpackedTreeIsBounded) {
  write_skill(src() / "s");
  write_text(src() / "s/a/b.txt", std::string(600, 'b'));
  write_text(src() / "s/c.txt", std::string(600, 'c'));
  struct Case {
    skills::DownloadLimits limits;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{1 << 20, 1 << 20, 3},
       "Archive too large: more than 3 entries unpacked"},
      {{1 << 20, 1000, 100},
       "Archive too large: more than 1000 bytes unpacked"},
      {{1 << 20, 1300, 5}, ""},
  };
  for (const auto &c : cases) {
    skills::set_download_limits(c.limits);
    const fs::path target = home_.path() / "copy";
    fs::remove_all(target);
    auto status = skills::copy_unpacked_tree(src() / "s", target);
    if (c.error.empty()) {
      EXPECT_TRUE(status) << status.error();
      EXPECT_EQ(snapshot(target), snapshot(src() / "s"));
    } else {
      ASSERT_FALSE(status) << c.error;
      EXPECT_EQ(status.error(), c.error);
    }
  }
  // The extraction counts entries against the same bound.
  skills::set_download_limits({1 << 20, 1 << 20, 3});
  ASSERT_TRUE(write_zip(src() / "many.zip", link_fan_out("s", 3)));
  auto reply = download((src() / "many.zip").string());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Archive too large: more than 3 entries unpacked");
}

TEST_F(SkillInstallTest, AFailedInstallLeavesNothing) {
  // The second skill's copy fails on a dangling link (a local folder's
  // links are followed): the first skill is not installed either.
  write_skill(src() / "pack/SKILLs/a");
  write_text(src() / "pack/SKILLs/a/tool.py", "x");
  write_skill(src() / "pack/SKILLs/b");
  fs::create_symlink("missing", src() / "pack/SKILLs/b/broken");
  auto reply = download((src() / "pack").string());
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("(os error 2)"), std::string::npos)
      << reply.error();
  EXPECT_EQ(installed(), std::set<std::string>{});
  EXPECT_EQ(changed_events(), 0u);
  EXPECT_EQ(leftovers(), 0u);
}

TEST(SkillSources, UrlsInDiagnosticsAreMasked) {
  struct Case {
    const char *text;
    const char *masked;
  };
  const std::vector<Case> cases = {
      {"https://user:token@example.com/a/b.zip?sig=abc&x=1#part",
       "https://***:***@example.com/a/b.zip?***#***"},
      {"https://token@example.com:8443/p.zip",
       "https://***@example.com:8443/p.zip"},
      {"http://example.com?x=1", "http://example.com?***"},
      {"https://example.com/p#frag", "https://example.com/p#***"},
      {"https://a@b:c@example.com/p", "https://***:***@example.com/p"},
      {"https://github.com/o/r/tree/main/pdf",
       "https://github.com/o/r/tree/main/pdf"},
      {"owner/repo", "owner/repo"},
      {"/home/me/skills?x#y", "/home/me/skills?x#y"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(skills::masked_url(c.text), c.masked) << c.text;
  }
}

TEST(SkillSources, OwnerRepoAndCodeHostUrls) {
  struct OwnerCase {
    const char *text;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  const std::vector<OwnerCase> owner_cases = {
      {"owner/repo", std::make_pair("owner", "repo")},
      {"my.org/skills-v2.git", std::make_pair("my.org", "skills-v2.git")},
      {"用户/仓库_1", std::make_pair("用户", "仓库_1")},
      {"owner/repo/extra", std::nullopt},
      {"owner/", std::nullopt},
      {"/repo", std::nullopt},
      {"own er/repo", std::nullopt},
      {" owner/repo", std::nullopt},
      {"owner/repo\n", std::nullopt},
      {"a+b/c", std::nullopt},
  };
  for (const auto &c : owner_cases) {
    auto parsed = skills::parse_owner_repo(c.text);
    EXPECT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
    if (parsed && c.expected) {
      EXPECT_EQ(parsed->owner, c.expected->first) << c.text;
      EXPECT_EQ(parsed->repo, c.expected->second) << c.text;
    }
  }

  struct UrlCase {
    const char *text;
    std::string expected; // "owner|repo|ref|path" or "none"
  };
  const std::vector<UrlCase> url_cases = {
      {"https://github.com/owner/repo", "owner|repo||"},
      {"https://WWW.GitHub.com/owner/repo.git.git/", "owner|repo||"},
      {"https://github.com:8443/o/r?x=1#y", "o|r||"},
      {"https://github.com/o/r/tree/main/skills/pdf", "o|r|main|skills/pdf"},
      {"https://github.com/o/r/blob/v1", "o|r|v1|"},
      {"https://github.com/o/r/tree", "o|r||"},
      {"https://github.com/o/r/commits/main/x", "o|r||"},
      {"https://github.com/o/r/tree/feature/x/y", "o|r|feature|x/y"},
      {"https://github.com/o%20x/r", "o%20x|r||"},
      {"https://gist.github.com/o/r", "none"},
      {"https://github.com/o", "none"},
      {"not a url", "none"},
  };
  for (const auto &c : url_cases) {
    auto parsed = skills::parse_github_url(c.text);
    const std::string got = parsed ? parsed->owner + "|" + parsed->repo + "|" +
                                         parsed->ref.value_or("") + "|" +
                                         parsed->path.value_or("")
                                   : "none";
    EXPECT_EQ(got, c.expected) << c.text;
  }
  EXPECT_EQ(skills::status_text(404), "404 Not Found");
  EXPECT_EQ(skills::status_text(299), "299 <unknown status code>");
}

// A fake code host: archives by request target; every other target 404.
class CodeHostTest : public SkillInstallTest {
protected:
  void SetUp() override {
    SkillInstallTest::SetUp();
    skills::set_code_host_origins(server_.base_url(),
                                  server_.base_url() + "/api");
    server_.set_handler(
        [this](const testing_support::RecordedRequest &request) {
          std::lock_guard<std::mutex> lock(mutex_);
          auto it = routes_.find(request.target);
          if (it == routes_.end()) {
            return ScriptedReply{404, {}, "missing", std::nullopt};
          }
          return it->second;
        });
  }
  void serve(const std::string &target, int status, std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    routes_[target] = ScriptedReply{status, {}, std::move(body), std::nullopt};
  }
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto &r : server_.requests()) {
      out.push_back(r.target);
    }
    return out;
  }
  std::string repo_zip(const std::vector<ZipEntry> &entries) {
    return zip_bytes(home_.path(), entries);
  }

  testing_support::FakeHttpServer server_;
  std::mutex mutex_;
  std::map<std::string, ScriptedReply> routes_;
};

TEST_F(CodeHostTest, OwnerRepoTriesTheFourArchiveUrls) {
  serve("/owner/repo/archive/refs/tags/HEAD.zip", 200,
        repo_zip({zip_file("repo-HEAD/SKILLs/pdf/SKILL.md", "---\nname: pdf\n"),
                  zip_file("repo-HEAD/SKILLs/docx/SKILL.md", ""),
                  zip_file("repo-HEAD/README.md", "")}));
  ::testing::internal::CaptureStderr();
  auto reply = download("owner/repo");
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(installed(), (std::set<std::string>{"pdf", "docx"}));
  EXPECT_EQ(targets(), (std::vector<std::string>{
                           "/owner/repo/archive/refs/heads/HEAD.zip",
                           "/owner/repo/archive/refs/tags/HEAD.zip"}));
  const auto requests = server_.requests();
  EXPECT_EQ(requests[1].header("user-agent"), "Quorrin Skill Downloader");
  EXPECT_EQ(requests[1].header("accept"), "application/vnd.github+json");
  EXPECT_NE(diagnostics.find("[skills_download] source=owner/repo\n"),
            std::string::npos);
  EXPECT_NE(
      diagnostics.find("[skills_download] Trying URL: " + server_.base_url() +
                       "/owner/repo/archive/refs/heads/HEAD.zip\n"),
      std::string::npos);
  EXPECT_NE(diagnostics.find("[skills_download] Found 2 skill(s)\n"),
            std::string::npos);
  EXPECT_NE(diagnostics.find("[skills_download] Installing pdf to " +
                             (user_skills() / "pdf").string() + "\n"),
            std::string::npos);
  EXPECT_EQ(changed_events(), 1u);
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(CodeHostTest, AllAttemptsFailing) {
  serve("/api/repos/o/r/zipball/HEAD", 503, "busy");
  auto reply = download("o/r");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(),
            "HTTP 503 Service Unavailable: " + server_.base_url() +
                "/api/repos/o/r/zipball/HEAD");
  EXPECT_EQ(targets().size(), 4u);
  EXPECT_EQ(changed_events(), 0u);
  EXPECT_EQ(leftovers(), 0u);

  // A broken archive behind a 200 ends the tries at once.
  serve("/o/r/archive/refs/heads/HEAD.zip", 200, "garbage");
  auto broken = download("o/r");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("invalid Zip archive: ", 0), 0u);
  EXPECT_EQ(targets().size(), 5u);
}

TEST_F(CodeHostTest, WebUrlWithBranchAndPath) {
  serve("/o/r/archive/refs/heads/main.zip", 200,
        repo_zip({zip_file("r-main/skills/pdf/SKILL.md", ""),
                  zip_file("r-main/skills/pdf/tool.py", "x"),
                  zip_file("r-main/skills/docx/SKILL.md", "")}));
  auto reply = download("https://github.com/o/r/tree/main/skills/pdf");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(installed(), std::set<std::string>{"pdf"});
  EXPECT_EQ(tree(user_skills() / "pdf"),
            (std::set<std::string>{"SKILL.md", "tool.py"}));

  auto missing = download("https://github.com/o/r/tree/main/skills/xlsx");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, failure("Path 'skills/xlsx' not found in repository"));
}

TEST_F(CodeHostTest, ZipUrls) {
  serve("/dl/pack.zip", 200,
        repo_zip({zip_file("pack/SKILL.md", "---\nname: packed\n---\n")}));
  auto reply = download(server_.base_url() + "/dl/pack.zip");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(installed(), std::set<std::string>{"pack"});
  const auto requests = server_.requests();
  EXPECT_EQ(requests[0].header("user-agent"), "Quorrin Skill Downloader");
  EXPECT_EQ(requests[0].header("accept"), "*/*");

  serve("/dl/gone.zip", 500, "oops");
  auto failed = download(server_.base_url() + "/dl/gone.zip");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Download failed: HTTP 500 Internal Server Error");

  skills::set_download_limits({100, 1 << 20});
  serve("/dl/huge.zip", 200, std::string(5000, 'z'));
  auto huge = download(server_.base_url() + "/dl/huge.zip");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "Download too large: more than 100 bytes");
  EXPECT_EQ(installed(), std::set<std::string>{"pack"});
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(CodeHostTest, DiagnosticLinesMaskCredentialsAndQueries) {
  serve("/dl/pack.zip", 200, repo_zip({zip_file("pack/SKILL.md", "")}));
  const std::string origin = server_.base_url().substr(7); // after http://
  struct Case {
    std::string source;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"http://me:s3cret@" + origin + "/dl/pack.zip",
       "[skills_download] source=http://***:***@" + origin + "/dl/pack.zip\n"},
      {"http://" + origin + "/dl/pack.zip?X-Signature=s3cret#s3cret",
       "[skills_download] source=http://" + origin + "/dl/pack.zip?***#***\n"},
      {"https://me:s3cret@github.com/o/r?s3cret",
       "[skills_download] source=https://***:***@github.com/o/r?***\n"},
  };
  for (const auto &c : cases) {
    ::testing::internal::CaptureStderr();
    (void)download(c.source);
    const std::string lines = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
    EXPECT_EQ(lines.find("s3cret"), std::string::npos) << lines;
  }
}

TEST_F(CodeHostTest, InstallGoesToTheUserFolderWhateverTheListedRoot) {
  write_skill(home_.path() / "other/elsewhere", "elsewhere");
  env_.set("VANTOREL_SKILLS_ROOT", (home_.path() / "other").string());
  serve("/dl/pack.zip", 200, repo_zip({zip_file("pack/SKILL.md", "")}));
  auto reply = download(server_.base_url() + "/dl/pack.zip");
  ASSERT_TRUE(reply);
  EXPECT_EQ(installed(), std::set<std::string>{"pack"});
  ASSERT_EQ((*reply)["skills"].size(), 1u);
  EXPECT_EQ((*reply)["skills"][0]["id"], "elsewhere");
}

// --- upgrade
// ------------------------------------------------------------------

class SkillUpgradeTest : public CodeHostTest {
protected:
  void SetUp() override {
    CodeHostTest::SetUp();
    write_text(user_skills() / "pdf/SKILL.md",
               "---\nname: PDF Tools\n---\nold");
    write_text(user_skills() / "pdf/.env", "TOKEN=mine\n");
    write_text(user_skills() / "pdf/old.txt", "old");
  }
  util::Result<Json> upgrade(const std::string &id, const std::string &url) {
    return skills::skills_upgrade(app_, id, url, pool_);
  }
  std::string url(const std::string &path) { return server_.base_url() + path; }
};

TEST_F(SkillUpgradeTest, ReplacesTheFolderAndKeepsItsEnv) {
  serve("/v2.ZIP", 200,
        repo_zip({zip_file("a/SKILL.md", "a"),
                  zip_file("pdf/SKILL.md", "---\nname: PDF Tools\n---\nnew"),
                  zip_file("pdf/.env", "TOKEN=theirs\n"),
                  zip_file("pdf/new.txt", "new")}));
  fs::permissions(user_skills() / "pdf/.env", fs::perms::owner_read |
                                                  fs::perms::owner_write |
                                                  fs::perms::group_read);
  auto reply = upgrade("pdf", url("/v2.ZIP"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(fs::status(user_skills() / "pdf/.env").permissions(),
            fs::perms::owner_read | fs::perms::owner_write |
                fs::perms::group_read);
  EXPECT_EQ(tree(user_skills() / "pdf"),
            (std::set<std::string>{".env", "SKILL.md", "new.txt"}));
  EXPECT_EQ(read_text(user_skills() / "pdf/.env"), "TOKEN=mine\n");
  EXPECT_EQ(read_text(user_skills() / "pdf/SKILL.md"),
            "---\nname: PDF Tools\n---\nnew");
  EXPECT_EQ((*reply)["skills"][0]["prompt"], "---\nname: PDF Tools\n---\nnew");
  EXPECT_EQ(changed_events(), 1u);
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(SkillUpgradeTest, ADanglingLinkInTheDownloadIsKeptAsALink) {
  serve("/v2.zip", 200,
        repo_zip({zip_file("pdf/SKILL.md", "new"), zip_link("pdf/x", "nothing"),
                  zip_link("pdf/up", "../../etc")}));
  auto reply = upgrade("pdf", url("/v2.zip"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(snapshot(user_skills() / "pdf"),
            (std::map<std::string, std::string>{{".env", "TOKEN=mine\n"},
                                                {"SKILL.md", "new"},
                                                {"x", "@nothing"}}));
  EXPECT_EQ(installed(), std::set<std::string>{"pdf"});
  EXPECT_EQ(changed_events(), 1u);
}

TEST_F(SkillUpgradeTest, ACopyFailingAfterStagingBeganKeepsTheOldSkill) {
  write_text(user_skills() / "pdf/.env", std::string(64 * 1024, 'k'));
  const auto before = snapshot(user_skills() / "pdf");
  struct Case {
    const char *name;
    std::vector<ZipEntry> download;
    rlim_t file_size_limit; // RLIM_INFINITY: none
  };
  const std::vector<Case> cases = {
      {"the download brings a folder where .env goes",
       {zip_file("pdf/SKILL.md", "new"), zip_dir("pdf/.env/"),
        zip_file("pdf/.env/x", "")},
       RLIM_INFINITY},
      {"the disk is full for the carried .env",
       {zip_file("pdf/SKILL.md", "new"), zip_file("pdf/more.txt", "more")},
       16 * 1024},
  };
  for (const auto &c : cases) {
    serve("/v2.zip", 200, repo_zip(c.download));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto *old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = c.file_size_limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    auto reply = upgrade("pdf", url("/v2.zip"));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(reply) << c.name;
    EXPECT_EQ(snapshot(user_skills() / "pdf"), before) << c.name;
    EXPECT_EQ(installed(), std::set<std::string>{"pdf"}) << c.name;
    EXPECT_EQ(changed_events(), 0u) << c.name;
    EXPECT_EQ(leftovers(), 0u) << c.name;
  }
}

TEST_F(SkillUpgradeTest, TheFirstFolderWhenNoneHasTheName) {
  fs::remove(user_skills() / "pdf/.env");
  serve("/only-a.zip", 200,
        repo_zip({zip_file("a/SKILL.md", "from a"),
                  zip_file("a/.env", "TOKEN=download\n")}));
  ASSERT_TRUE(upgrade("pdf", url("/only-a.zip")));
  EXPECT_EQ(read_text(user_skills() / "pdf/SKILL.md"), "from a");
  EXPECT_EQ(read_text(user_skills() / "pdf/.env"), "TOKEN=download\n");
}

TEST_F(SkillUpgradeTest, FromTheCodeHost) {
  serve("/o/r/archive/refs/heads/main.zip", 200,
        repo_zip({zip_file("r-main/skills/pdf/SKILL.md", "hosted")}));
  ASSERT_TRUE(upgrade("pdf", "https://github.com/o/r/tree/main/skills/pdf"));
  EXPECT_EQ(read_text(user_skills() / "pdf/SKILL.md"), "hosted");
  EXPECT_EQ(read_text(user_skills() / "pdf/.env"), "TOKEN=mine\n");

  auto missing = upgrade("pdf", "https://github.com/o/r/tree/main/skills/xlsx");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, failure("No SKILL.md found in the download"));
  auto climbing =
      upgrade("pdf", "https://github.com/o/r/tree/main/skills/%2e%2e");
  ASSERT_TRUE(climbing);
  EXPECT_EQ(*climbing, failure("No SKILL.md found in the download"));
  EXPECT_EQ(read_text(user_skills() / "pdf/SKILL.md"), "hosted");
}

TEST_F(SkillUpgradeTest, RefusalsLeaveTheSkillAlone) {
  write_skill(data_dir() / "outside", "outside");
  write_skill(builtin_skills() / "docx", "docx");
  struct Case {
    std::string id;
    std::string url;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"PDF Tools", url("/x.zip"), "Skill 'PDF Tools' not found"},
      {"docx", url("/x.zip"), "Skill 'docx' not found"},
      {"../outside", url("/x.zip"), "Skill '../outside' not found"},
      {"..", url("/x.zip"), "Skill '..' not found"},
      {".", url("/x.zip"), "Skill '.' not found"},
      {"pdf/../../outside", url("/x.zip"),
       "Skill 'pdf/../../outside' not found"},
      {"pdf", " owner/repo ", "Invalid download URL"},
      {"pdf", "not a url", "Invalid download URL"},
  };
  for (const auto &c : cases) {
    auto reply = upgrade(c.id, c.url);
    ASSERT_TRUE(reply) << c.id << ": " << reply.error();
    EXPECT_EQ(*reply, failure(c.error)) << c.id;
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(fs::exists(data_dir() / "outside/SKILL.md"));
  EXPECT_EQ(tree(user_skills() / "pdf"),
            (std::set<std::string>{".env", "SKILL.md", "old.txt"}));

  // Download failures reject and leave the skill as it was.
  auto failed = upgrade("pdf", url("/nothing.zip"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Download failed: HTTP 404 Not Found");
  serve("/empty.zip", 200, repo_zip({zip_file("x/readme", "")}));
  EXPECT_EQ(*upgrade("pdf", url("/empty.zip")),
            failure("No SKILL.md found in the download"));
  EXPECT_EQ(tree(user_skills() / "pdf"),
            (std::set<std::string>{".env", "SKILL.md", "old.txt"}));
  EXPECT_EQ(changed_events(), 0u);
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(SkillUpgradeTest, FromLocalSourcesAsTheInstallTakesThem) {
  write_skill(src() / "v2/pdf", "pdf", "from a folder");
  write_text(src() / "v2/pdf/tool.py", "local");
  ASSERT_TRUE(
      write_zip(src() / "v3.zip", {zip_file("pdf/SKILL.md", "zipped"),
                                   zip_file("pdf/.env", "TOKEN=theirs\n")}));
  write_text(src() / "single/SKILL.md", "single file");
  write_text(src() / "notes.txt", "x");
  fs::create_directories(src() / "empty/sub");
  struct Case {
    std::string source;
    std::map<std::string, std::string> skill; // empty: refused, kept as it was
    std::string error;
  };
  const std::vector<Case> cases = {
      {(src() / "v2").string(),
       {{".env", "TOKEN=mine\n"},
        {"SKILL.md", "---\nname: pdf\ndescription: from a folder\n---\n# "
                     "body\n"},
        {"tool.py", "local"}},
       ""},
      {(src() / "v3.zip").string(),
       {{".env", "TOKEN=mine\n"}, {"SKILL.md", "zipped"}},
       ""},
      {(src() / "single/SKILL.md").string(),
       {{".env", "TOKEN=mine\n"}, {"SKILL.md", "single file"}},
       ""},
      {(src() / "notes.txt").string(),
       {},
       "Source must be a directory, ZIP file, or SKILL.md"},
      {(src() / "empty").string(), {}, "No SKILL.md found in the download"},
  };
  for (const auto &c : cases) {
    const auto before = snapshot(user_skills() / "pdf");
    auto reply = upgrade("pdf", c.source);
    ASSERT_TRUE(reply) << c.source << ": " << reply.error();
    if (c.skill.empty()) {
      EXPECT_EQ(*reply, failure(c.error)) << c.source;
      EXPECT_EQ(snapshot(user_skills() / "pdf"), before) << c.source;
    } else {
      EXPECT_EQ((*reply)["success"], true) << c.source;
      EXPECT_EQ(snapshot(user_skills() / "pdf"), c.skill) << c.source;
    }
    EXPECT_EQ(installed(), std::set<std::string>{"pdf"}) << c.source;
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(changed_events(), 3u);
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(SkillUpgradeTest, AKillBetweenTheStepsLeavesASkillAtItsName) {
  struct Restore {
    ~Restore() {
      skills::set_upgrade_stop_for_tests(skills::UpgradeStop::None);
    }
  } restore;
  serve("/v2.zip", 200,
        repo_zip({zip_file("pdf/SKILL.md", "new"),
                  zip_file("pdf/.env", "TOKEN=theirs\n")}));
  const auto old_skill = snapshot(user_skills() / "pdf");
  const std::map<std::string, std::string> new_skill = {
      {".env", "TOKEN=mine\n"}, {"SKILL.md", "new"}};
  struct Case {
    const char *name;
    skills::UpgradeStop stop;
    bool swapped; // which copy is at the name after the kill
  };
  const std::vector<Case> cases = {
      {"killed before the swap", skills::UpgradeStop::BeforeSwap, false},
      {"killed after the swap", skills::UpgradeStop::AfterSwap, true},
  };
  for (const auto &c : cases) {
    fs::remove_all(user_skills() / "pdf");
    fs::create_directories(user_skills() / "pdf");
    for (const auto &[name, bytes] : old_skill) {
      write_text(user_skills() / "pdf" / name, bytes);
    }
    skills::set_upgrade_stop_for_tests(c.stop);
    auto reply = upgrade("pdf", url("/v2.zip"));
    skills::set_upgrade_stop_for_tests(skills::UpgradeStop::None);
    EXPECT_FALSE(reply) << c.name;
    const auto at_name = c.swapped ? new_skill : old_skill;
    EXPECT_EQ(snapshot(user_skills() / "pdf"), at_name) << c.name;
    const auto names = installed();
    ASSERT_EQ(names.size(), 2u) << c.name;
    EXPECT_EQ(names.begin()->rfind(".upgrade-", 0), 0u) << c.name;

    // The next start-up removes the leftover and keeps the skill.
    skills::tidy_user_skills_dir(app_);
    EXPECT_EQ(installed(), std::set<std::string>{"pdf"}) << c.name;
    EXPECT_EQ(snapshot(user_skills() / "pdf"), at_name) << c.name;
  }
}

TEST_F(SkillInstallTest, StartUpTidiesWhatCutShortInstallsAndUpgradesLeft) {
  // An install cut short: removed, even what it had renamed in stays.
  write_skill(user_skills() / ".install-aaaaaa/0", "half");
  write_text(user_skills() / ".install-bbbbbb", "a stray file");
  // An upgrade whose skill is at its name: the copy beside it goes.
  write_text(user_skills() / "pdf/SKILL.md", "pdf at its name");
  write_text(user_skills() / ".upgrade-cccccc/pdf/SKILL.md", "other pdf");
  // An upgrade whose skill is missing at its name: given back with .env.
  write_text(user_skills() / ".upgrade-dddddd/docx/SKILL.md", "docx");
  write_text(user_skills() / ".upgrade-dddddd/docx/.env", "TOKEN=docx\n");
  // An unfinished copy is never given back.
  write_text(user_skills() / ".upgrade-eeeeee/.partial/SKILL.md", "half");
  // A link named like a staging folder goes, not what it points to.
  write_skill(src() / "outside", "outside");
  fs::create_directory_symlink(src(), user_skills() / ".upgrade-ffffff");
  // Everything else stays.
  write_text(user_skills() / "xlsx/SKILL.md", "xlsx");
  write_text(user_skills() / ".hidden/keep", "kept");

  skills::tidy_user_skills_dir(app_);
  EXPECT_EQ(snapshot(user_skills()), (std::map<std::string, std::string>{
                                         {".hidden", "/"},
                                         {".hidden/keep", "kept"},
                                         {"docx", "/"},
                                         {"docx/.env", "TOKEN=docx\n"},
                                         {"docx/SKILL.md", "docx"},
                                         {"pdf", "/"},
                                         {"pdf/SKILL.md", "pdf at its name"},
                                         {"xlsx", "/"},
                                         {"xlsx/SKILL.md", "xlsx"},
                                     }));
  EXPECT_TRUE(fs::exists(src() / "outside/SKILL.md"));

  // A first start, without a skills folder, makes none.
  fs::remove_all(user_skills());
  skills::tidy_user_skills_dir(app_);
  EXPECT_FALSE(fs::exists(user_skills()));
}

TEST_F(SkillInstallTest, ATidyThatCannotPutASkillBackKeepsItAndSaysWhy) {
  // An upgrade cut short whose skill is gone from its name: the staging
  // folder holds the only copy, with its .env.
  write_text(user_skills() / ".upgrade-dddddd/docx/SKILL.md", "docx");
  write_text(user_skills() / ".upgrade-dddddd/docx/.env", "TOKEN=docx\n");
  write_text(user_skills() / ".upgrade-dddddd/.partial/SKILL.md", "half");
  // One whose skill is at its name needs no rename: it goes all the same.
  write_text(user_skills() / "pdf/SKILL.md", "pdf");
  write_text(user_skills() / ".upgrade-cccccc/pdf/SKILL.md", "other pdf");
  const auto kept = snapshot(user_skills() / ".upgrade-dddddd");
  {
    FailingRenameat2 failing(EINVAL);
    LogCapture log;
    skills::tidy_user_skills_dir(app_);
    EXPECT_EQ(snapshot(user_skills() / ".upgrade-dddddd"), kept);
    EXPECT_EQ(installed(), (std::set<std::string>{".upgrade-dddddd", "pdf"}));
    const std::string staging = (user_skills() / ".upgrade-dddddd").string();
    const auto lines = log.take();
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
              (std::set<std::string>{
                  "[app_lib::skills][WARN] [skills] Kept " + staging +
                      " from an upgrade that did not end: the skill " +
                      (user_skills() / "docx").string() +
                      " could not be put back: Invalid argument (os error "
                      "22)",
                  "[app_lib::skills][INFO] [skills] Removed the leftover " +
                      (user_skills() / ".upgrade-cccccc").string(),
              }));
  }
  // The next start, where the rename works, gives the skill back.
  skills::tidy_user_skills_dir(app_);
  EXPECT_EQ(snapshot(user_skills()), (std::map<std::string, std::string>{
                                         {"docx", "/"},
                                         {"docx/.env", "TOKEN=docx\n"},
                                         {"docx/SKILL.md", "docx"},
                                         {"pdf", "/"},
                                         {"pdf/SKILL.md", "pdf"},
                                     }));
}

TEST_F(SkillInstallTest, StartUpRemovesTheWorkFoldersOfCutShortDownloads) {
  // As a kill mid-download leaves them: a partial archive, or an unpacked
  // tree whose link leads out (never followed).
  write_text(tmp() / "quorrin-skills-aaaaaa/remote.zip", "PK partial");
  write_skill(tmp() / "quorrin-skills-bbbbbb/extracted/r-main/pdf");
  write_skill(src() / "outside", "outside");
  fs::create_directory_symlink(
      src() / "outside", tmp() / "quorrin-skills-bbbbbb/extracted/r-main/out");
  // A link or a file of the name, and other folders, are not ours.
  fs::create_directory_symlink(src() / "outside",
                               tmp() / "quorrin-skills-cccccc");
  write_text(tmp() / "quorrin-skills-dddddd", "a file");
  write_text(tmp() / "other-eeeeee/keep", "kept");
  // A download of a running process holds its folder locked.
  auto running = skills::WorkDir::create(app_);
  ASSERT_TRUE(running) << running.error();
  write_text(running->path() / "archive.zip", "in use");

  skills::tidy_work_dirs(app_);
  std::set<std::string> left;
  for (const auto &e : fs::directory_iterator(tmp())) {
    left.insert(e.path().filename().string());
  }
  EXPECT_EQ(left, (std::set<std::string>{
                      "quorrin-skills-cccccc", "quorrin-skills-dddddd",
                      "other-eeeeee", running->path().filename().string()}));
  EXPECT_EQ(read_text(running->path() / "archive.zip"), "in use");
  EXPECT_EQ(read_text(src() / "outside/SKILL.md"),
            "---\nname: outside\n---\n# body\n");
}

} // namespace
