// The GTK backend's pure helpers: where downloads go, which URLs the shell
// plug-in opens and where a window of application pages may go.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "shell/gtk/download_path.hpp"
#include "shell/gtk/navigation.hpp"
#include "shell/gtk/shell_open.hpp"

namespace {

namespace fs = std::filesystem;

// Gives each test its own empty folder under /tmp, filled with files whose names the download
// destination must not overwrite; TearDown removes the folder and everything in it.
class DownloadDestinationTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template has to be a writable array
    // rather than a pointer to a literal.
    char tmpl[] = "/tmp/quorrin-dl-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    folder_ = tmpl;
    // "report (1).pdf" is taken as well as "report.pdf", so numbering has to go past it; the other
    // names cover a double extension, a leading dot and no extension.
    for (const char *existing : {"report.pdf", "report (1).pdf",
                                 "archive.tar.gz", ".bashrc", "README"}) {
      std::ofstream(folder_ / existing) << "x";
    }
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
};

// Only the last path component is used, so "../../etc/passwd" lands as "passwd" inside the folder.
// A taken name is numbered before its last extension: "report.pdf" and "report (1).pdf" exist, so
// it becomes "report (2).pdf", and "archive.tar.gz" becomes "archive (1).tar.gz". A leading-dot
// name such as ".bashrc" is given its number at the end.
TEST_F(DownloadDestinationTest, LastComponentInTheFolderNeverOverwriting) {
  struct Case {
    const char *proposed;
    // std::nullopt means no destination at all: an empty name, a trailing slash, "..", or a path
    // ending in ".".
    std::optional<const char *> expected; // file name in the folder
  };
  const Case cases[] = {
      {"new.txt", "new.txt"},
      {"/home/someone/Downloads/new.txt", "new.txt"},
      {"../../etc/passwd", "passwd"},
      {"report.pdf", "report (2).pdf"},
      {"archive.tar.gz", "archive (1).tar.gz"},
      {".bashrc", ".bashrc (1)"},
      {"README", "README (1)"},
      {"", std::nullopt},
      {"folder/", std::nullopt},
      {"..", std::nullopt},
      {"a/.", std::nullopt},
  };
  for (const auto &c : cases) {
    auto got = shell::gtk::download_destination(folder_, c.proposed);
    if (!c.expected) {
      EXPECT_FALSE(got) << c.proposed;
      continue;
    }
    // ASSERT ends this test here, so an empty result is never dereferenced on the next line.
    ASSERT_TRUE(got) << c.proposed;
    EXPECT_EQ(*got, folder_ / *c.expected) << c.proposed;
  }
}

// The cases show that the scheme must be lower case, https needs a host, and text with a space or
// newline is refused. Bare paths and option-like strings such as "--help" are refused too.
TEST(ShellOpenTest, OnlyWebMailAndPhoneUrls) {
  struct Case {
    const char *url;
    bool openable;
  };
  const Case cases[] = {
      {"https://example.com/a?b=c#d", true},
      {"http://example.com", true},
      {"mailto:someone@example.com", true},
      {"tel:+4912345", true},
      {"https://", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"HTTPS://example.com", false},
      {"quorrin://localhost/", false},
      {"/usr/bin/xterm", false},
      {"--help", false},
      {"https://example.com/a b", false},
      {"https://example.com/\n--x", false},
      {"", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(shell::gtk::is_openable_url(c.url), c.openable) << c.url;
  }
  // A refused URL comes back as an error whose message quotes the URL as given.
  auto refused = shell::gtk::open_url("file:///etc/passwd");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Not allowed to open url file:///etc/passwd");
}

// Each URL is judged three ways: in the top frame once its response is known (true), in a frame
// not yet known (false), and as a request for a new window. For example, https loads in an unknown
// frame but opens outside from the top frame or a new window. The host must be exactly
// "localhost", so "localhost.example.com" is refused.
TEST(NavigationTest, ApplicationWindowsStayHome) {
  using shell::gtk::Navigation;
  struct Case {
    const char *url;
    Navigation top;     // the top frame (known at the response)
    Navigation unknown; // a navigation whose frame is not known yet
    Navigation new_window;
  };
  const Case cases[] = {
      {"quorrin://localhost", Navigation::Load, Navigation::Load,
       Navigation::Refuse},
      {"quorrin://localhost/cowork.html?x#y", Navigation::Load,
       Navigation::Load, Navigation::Refuse},
      {"quorrin://localhost.example.com/", Navigation::Refuse,
       Navigation::Refuse, Navigation::Refuse},
      {"quorrin://other/", Navigation::Refuse, Navigation::Refuse,
       Navigation::Refuse},
      {"https://example.com/a", Navigation::OpenOutside, Navigation::Load,
       Navigation::OpenOutside},
      {"http://127.0.0.1:8080/", Navigation::OpenOutside, Navigation::Load,
       Navigation::OpenOutside},
      {"https://example.com/a b", Navigation::Refuse, Navigation::Load,
       Navigation::Refuse},
      {"mailto:someone@example.com", Navigation::OpenOutside,
       Navigation::OpenOutside, Navigation::OpenOutside},
      {"tel:+4912345", Navigation::OpenOutside, Navigation::OpenOutside,
       Navigation::OpenOutside},
      {"about:blank", Navigation::Refuse, Navigation::Load, Navigation::Refuse},
      {"data:text/html,<p>x", Navigation::Refuse, Navigation::Load,
       Navigation::Refuse},
      {"file:///etc/passwd", Navigation::Refuse, Navigation::Refuse,
       Navigation::Refuse},
      {"javascript:alert(1)", Navigation::Refuse, Navigation::Refuse,
       Navigation::Refuse},
      {"ftp://example.com/", Navigation::Refuse, Navigation::Refuse,
       Navigation::Refuse},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(shell::gtk::app_window_navigation(c.url, true), c.top) << c.url;
    EXPECT_EQ(shell::gtk::app_window_navigation(c.url, false), c.unknown)
        << c.url;
    EXPECT_EQ(shell::gtk::new_window_navigation(c.url), c.new_window) << c.url;
  }
}

// The origin keeps the scheme, host and port and drops the path, query and fragment. A URL with no
// host, such as "about:blank", comes back unchanged.
TEST(NavigationTest, OriginOfAUrl) {
  struct Case {
    const char *url;
    const char *origin;
  };
  const Case cases[] = {
      {"quorrin://localhost", "quorrin://localhost"},
      {"quorrin://localhost/a?b#c", "quorrin://localhost"},
      {"http://127.0.0.1:8080?x", "http://127.0.0.1:8080"},
      {"https://example.com#top", "https://example.com"},
      {"about:blank", "about:blank"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(shell::gtk::url_origin(c.url), c.origin) << c.url;
  }
}

} // namespace
