/*
 * Tests the embedded web UI assets. A folder is read into SourceFiles, and build_asset_bundle
 * turns them into one data string of brotli streams plus records found through a perfect-hash
 * table. view() exposes that table to serve_asset, find_asset and the embedded_assets_* functions.
 * serve_asset maps a URL to a file through .html, /index.html and index.html fallbacks, logging
 * each miss, and any stream that fails to decode counts as a miss. Several tests change
 * bundle.records or bundle.data before calling view(), so that damaged bundles can be served.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "context/asset_bundle.hpp"
#include "context/asset_server.hpp"
#include "context/asset_table.hpp"
#include "support/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
using context::AssetBundle;
using context::SourceFile;
using testing_support::LogCapture;

// QUORRIN_FIXTURES_DIR is a macro naming the fixture root. The asset_bundle folder there supplies
// the files whose bytes the expected bodies are read from.
const fs::path kFixture = fs::path(QUORRIN_FIXTURES_DIR) / "asset_bundle";
const std::string kOrigin = "quorrin://localhost";

// Reads the whole file in binary mode so bodies compare byte for byte. A file that cannot be
// opened yields an empty string, not an error.
std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

AssetBundle fixture_bundle() {
  auto files = context::read_web_ui_folder(kFixture);
  EXPECT_TRUE(files.ok()) << files.error();
  auto bundle = context::build_asset_bundle(std::move(*files));
  EXPECT_TRUE(bundle.ok()) << bundle.error();
  return std::move(bundle).value();
}

// Builds a bundle straight from in-memory files, passing quality as the build options with a
// default of 5. The perfect-hash test passes 0.
AssetBundle memory_bundle(std::vector<SourceFile> files, int quality = 5) {
  auto bundle = context::build_asset_bundle(std::move(files), {quality});
  EXPECT_TRUE(bundle.ok()) << bundle.error();
  return std::move(bundle).value();
}

// Prefix the captured log shows on this module's debug lines, so expected lines can be written as
// bare messages.
std::string debug(const std::string &message) {
  return "[app_lib::context][DEBUG] " + message;
}

// serve_asset tries path.html, then path/index.html, then the root index.html, logging one debug
// line for each miss. count is how many misses come before the hit. For example, /get takes 2:
// get.html is missed, logged, then the path/index.html attempt finds get/index.html.
std::vector<std::string> fallback_lines(const std::string &path, int count) {
  const std::vector<std::string> all = {
      debug("Asset `" + path + "` not found; fallback to " + path + ".html"),
      debug("Asset `" + path + "` not found; fallback to " + path +
            "/index.html"),
      debug("Asset `" + path + "` not found; fallback to index.html"),
  };
  return {all.begin(), all.begin() + count};
}

TEST(ServeAsset, ResolvesUrlsWithTheirFallbacks) {
  const AssetBundle bundle = fixture_bundle();
  const auto table = bundle.view();
  struct Case {
    std::string url;
    std::string content_type;
    std::string key;
    std::vector<std::string> logs;
  };
  // The query and fragment are dropped before lookup, percent escapes are decoded, and a trailing
  // slash or a doubled leading slash still finds the file. A URL from another origin is answered
  // with the index. "/INDEX.HTML" runs through all three fallbacks because lookup is
  // case-sensitive.
  const Case cases[] = {
      {kOrigin, "text/html", "/index.html", {}},
      {kOrigin + "/", "text/html", "/index.html", {}},
      {kOrigin + "?page=2#top", "text/html", "/index.html", {}},
      {kOrigin + "#/chats", "text/html", "/index.html", {}},
      {kOrigin + "/?x=/app.js", "text/html", "/index.html", {}},
      {kOrigin + "/index.html/", "text/html", "/index.html", {}},
      {kOrigin + "/ind%65x.html", "text/html", "/index.html", {}},
      {kOrigin + "/app.js?v=3#x", "text/javascript", "/app.js", {}},
      {kOrigin + "//app.js", "text/javascript", "/app.js", {}},
      {kOrigin + "/%C3%A9.txt", "text/plain", "/\xC3\xA9.txt", {}},
      {kOrigin + "/img/1f327.png", "image/png", "/img/1f327.png", {}},
      {kOrigin + "/NOTES", "text/plain", "/NOTES", {}},
      {kOrigin + "/empty.txt", "text/plain", "/empty.txt", {}},
      {"https://example.com/app.js", "text/html", "/index.html", {}},
      {kOrigin + "/about", "text/html", "/about.html",
       fallback_lines("about", 1)},
      {kOrigin + "/get", "text/html", "/get/index.html",
       fallback_lines("get", 2)},
      {kOrigin + "/get/", "text/html", "/get/index.html",
       fallback_lines("get", 2)},
      {kOrigin + "/chats/42", "text/html", "/index.html",
       fallback_lines("chats/42", 3)},
      {kOrigin + "/INDEX.HTML", "text/html", "/index.html",
       fallback_lines("INDEX.HTML", 3)},
      // The type follows the file served, not the name asked for.
      {kOrigin + "/missing.js", "text/html", "/index.html",
       fallback_lines("missing.js", 3)},
      // A decoded line break cannot start a log line of its own.
      {kOrigin + "/a%0A[x][ERROR]%1B%5C", "text/html", "/index.html",
       fallback_lines("a\\n[x][ERROR]\\u{1b}\\\\", 3)},
  };
  // LogCapture collects lines emitted while it is alive. take() returns the lines gathered since
  // the previous take, so each row sees only its own lines.
  LogCapture capture;
  for (const Case &c : cases) {
    // Every row in this table is answered with status 200, including those served through a
    // fallback.
    const context::AssetResponse r = context::serve_asset(table, c.url);
    EXPECT_EQ(r.status, 200) << c.url;
    EXPECT_EQ(r.key, c.key) << c.url;
    EXPECT_EQ(r.headers, (std::map<std::string, std::string>{
                             {"content-type", c.content_type}}))
        << c.url;
    // The body must match the fixture file named by the served key, so a fallback returns the
    // fallback file's bytes.
    EXPECT_EQ(r.body, read_file(kFixture / c.key.substr(1))) << c.url;
    EXPECT_EQ(capture.take(), c.logs) << c.url;
  }
}

// Overwrites every byte of the index's stream with 0xFF so it cannot be decoded. Every fallback
// chain then ends in a miss, and the request is answered 500. The response has a plain-text body
// naming the path, an access-control-allow-origin header for the app origin and an empty key. An
// error line is logged after the three debug lines.
TEST(ServeAsset, AnswersServerErrorWhenIndexCannotBeProduced) {
  AssetBundle bundle = memory_bundle({
      {"/index.html", "<!doctype html><p>index</p>"},
      {"/app.js", "console.log(1);"},
  });
  // Damage the index's stream; the build tool refuses a folder without one.
  const context::AssetRecord &index = bundle.records[1];
  // records[1] is the index because records are ordered by path and "/app.js" sorts before
  // "/index.html". The assertion guards that ordering.
  ASSERT_EQ(index.path, "/index.html");
  for (std::uint64_t i = 0; i < index.size; ++i) {
    bundle.data[index.offset + i] = '\xFF';
  }
  const auto table = bundle.view();
  struct Case {
    std::string url;
    std::string path;
  };
  // A root URL reports its path as "index.html". The undecodable %FF reaches the message as the
  // same three bytes that an incomplete escape decodes to in PercentDecodingAndLogEscapes.
  const Case cases[] = {{kOrigin + "/chats", "chats"},
                        {kOrigin, "index.html"},
                        {kOrigin + "/%FF", "\xEF\xBF\xBD"}};
  LogCapture capture;
  for (const Case &c : cases) {
    const context::AssetResponse r = context::serve_asset(table, c.url);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.headers, (std::map<std::string, std::string>{
                             {"access-control-allow-origin", kOrigin},
                             {"content-type", "text/plain"}}));
    EXPECT_EQ(r.body, "asset not found: " + c.path);
    EXPECT_EQ(r.key, "");
    auto expected = fallback_lines(c.path, 3);
    expected.push_back("[app_lib::context][ERROR] asset not found: " + c.path);
    EXPECT_EQ(capture.take(), expected) << c.url;
  }
  // Other files are still served.
  EXPECT_EQ(context::serve_asset(table, kOrigin + "/app.js").status, 200);
}

// Each case damages the /a.js stream in one way. embedded_assets_get must then return nullopt for
// /a.js, while the untouched /b.txt in the same bundle still decodes.
TEST(EmbeddedAssets, DamagedStreamsAreMisses) {
  // Large enough to take several 4096-byte rounds through the decoder.
  std::string text;
  // Appends lines until the text reaches 40000 bytes. The modular product varies the number on
  // each line so the lines are not all alike.
  for (int i = 0; text.size() < 40000; ++i) {
    text += "line " + std::to_string(i * 7919 % 10007) + " of the script\n";
  }
  const std::vector<SourceFile> files = {{"/a.js", text}, {"/b.txt", "bee"}};
  {
    AssetBundle intact = memory_bundle(files);
    EXPECT_EQ(context::embedded_assets_get(intact.view(), "/a.js"), text);
  }
  struct Case {
    const char *what;
    void (*damage)(AssetBundle &);
  };
  const Case cases[] = {
      {"last byte missing", [](AssetBundle &b) { b.records[0].size -= 1; }},
      {"half missing", [](AssetBundle &b) { b.records[0].size /= 2; }},
      {"empty stream", [](AssetBundle &b) { b.records[0].size = 0; }},
      {"bytes after the end",
       [](AssetBundle &b) {
         // The stream moved to the end of the data, one byte behind it.
         context::AssetRecord &r = b.records[0];
         const std::string stream = b.data.substr(r.offset, r.size);
         r.offset = b.data.size();
         b.data += stream + "x";
         r.size += 1;
       }},
      {"garbage in the middle",
       [](AssetBundle &b) {
         const auto &r = b.records[0];
         // XORs 16 bytes, starting a third of the way into the stream, with a pattern that changes
         // per index.
         for (std::uint64_t i = r.size / 3; i < r.size / 3 + 16; ++i) {
           b.data[r.offset + i] = static_cast<char>(0xA5 ^ i);
         }
       }},
      {"first byte invalid",
       [](AssetBundle &b) { b.data[b.records[0].offset] = '\xFF'; }},
  };
  for (const Case &c : cases) {
    AssetBundle bundle = memory_bundle(files);
    c.damage(bundle);
    EXPECT_EQ(context::embedded_assets_get(bundle.view(), "/a.js"),
              std::nullopt)
        << c.what;
    EXPECT_EQ(context::embedded_assets_get(bundle.view(), "/b.txt"), "bee")
        << c.what;
  }
  // The decoder also returns nullopt for input that is not a brotli stream at all.
  EXPECT_EQ(context::brotli_decompress("not brotli at all"), std::nullopt);
}

// Two paths with identical content are separate records that share one offset and size. Because
// distinct_streams is exactly one below the record count, this is the fixture's only duplicate
// pair.
TEST(EmbeddedAssets, IdenticalFilesShareOneStream) {
  const AssetBundle bundle = fixture_bundle();
  const auto table = bundle.view();
  const auto *plain = context::find_asset(table, "/img/1f327.png");
  const auto *variant = context::find_asset(table, "/img/1f327-fe0f.png");
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(variant, nullptr);
  EXPECT_NE(plain, variant);
  EXPECT_EQ(plain->offset, variant->offset);
  EXPECT_EQ(plain->size, variant->size);
  // Both paths decode from the shared stream to the same content.
  EXPECT_EQ(bundle.distinct_streams, bundle.records.size() - 1);
  EXPECT_EQ(context::embedded_assets_get(table, "/img/1f327.png"),
            context::embedded_assets_get(table, "/img/1f327-fe0f.png"));
}

// embedded_assets_iter yields each path with its raw compressed bytes, once per record, in table
// order. That order is byte-wise: uppercase "/NOTES" comes first and the multi-byte name comes
// last.
TEST(EmbeddedAssets, IterListsEveryStoredStreamInTableOrder) {
  const AssetBundle bundle = fixture_bundle();
  const auto table = bundle.view();
  const auto entries = context::embedded_assets_iter(table);
  std::vector<std::string> paths;
  for (const auto &e : entries) {
    paths.emplace_back(e.path);
    EXPECT_EQ(context::brotli_decompress(e.bytes),
              read_file(kFixture / std::string(e.path.substr(1))))
        << e.path;
  }
  const std::vector<std::string> expected = {"/NOTES",
                                             "/about.html",
                                             "/app.js",
                                             "/empty.txt",
                                             "/get/index.html",
                                             "/get/page.js",
                                             "/img/1f327-fe0f.png",
                                             "/img/1f327.png",
                                             "/index.html",
                                             "/style.css",
                                             "/\xC3\xA9.txt"};
  EXPECT_EQ(paths, expected);
}

// Every page gets the same list, even a path with no asset, so the page argument does not narrow
// the result. Each value is a quoted CSP source. Its 53 characters are 44 base64 characters of a
// 32-byte digest, plus 7 for "sha256-" and 2 for the quotes.
TEST(EmbeddedAssets, ScriptHashesMatchOpensslDigests) {
  // openssl dgst -sha256 -binary <file> | base64
  const std::vector<context::CspScriptHash> expected = {
      {context::CspHashKind::Script,
       "'sha256-IEOP4gyqnRcePuWTxWZb8u13eOwb6pUOMbsy0e1ye8I='"}, // /app.js
      {context::CspHashKind::Script,
       "'sha256-tA3t3mCCi/YdH62/w7t+ouBCHpUR0i8bX7RK5boH27M='"}, // /get/page.js
  };
  const AssetBundle bundle = fixture_bundle();
  for (const char *page : {"/index.html", "/get/index.html", "/nope"}) {
    EXPECT_EQ(context::embedded_assets_csp_hashes(bundle.view(), page),
              expected);
  }
  EXPECT_EQ(expected[0].value.size(), 53u);
}

TEST(EmbeddedAssets, PerfectHashFindsEveryKeyAndNothingElse) {
  // For 0, 1 and 5000 keys, every stored path must be found with its own record and content. The
  // same path with one extra character, the path without its leading slash, and an absent
  // /index.html must all miss. The lookup therefore has to confirm the full key, not just the hash
  // slot.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{5000}}) {
    std::vector<SourceFile> files;
    for (std::size_t i = 0; i < n; ++i) {
      files.push_back(
          {"/img-apple-64/" + std::to_string(i * 2654435761u) + ".png",
           std::to_string(i % 97)});
    }
    const AssetBundle bundle = memory_bundle(files, 0);
    const auto table = bundle.view();
    for (const SourceFile &f : files) {
      const auto *r = context::find_asset(table, f.path);
      ASSERT_NE(r, nullptr) << f.path;
      EXPECT_EQ(r->path, f.path);
      EXPECT_EQ(context::embedded_assets_get(table, f.path), f.content);
      EXPECT_EQ(context::find_asset(table, f.path + "x"), nullptr);
      EXPECT_EQ(context::find_asset(table, f.path.substr(1)), nullptr);
    }
    EXPECT_EQ(context::find_asset(table, "/index.html"), nullptr);
  }
}

// read_web_ui_folder requires index.html at the folder root, not in a subfolder, and requires
// UTF-8 file names. build_asset_bundle rejects paths without a leading slash and repeated paths.
TEST(AssetFolder, RefusesFoldersTheUiCannotBeServedFrom) {
  // The process id keeps concurrent runs apart, and removing the folder first clears anything left
  // by an earlier run.
  const fs::path dir = fs::temp_directory_path() /
                       ("quorrin-assets-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "sub");
  auto put = [&](const fs::path &p, const std::string &content) {
    std::ofstream(dir / p, std::ios::binary) << content;
  };
  put("sub/index.html", "<p>not at the top</p>");
  auto no_index = context::read_web_ui_folder(dir);
  ASSERT_FALSE(no_index.ok());
  EXPECT_NE(no_index.error().find("has no /index.html"), std::string::npos);

  put("index.html", "<p>top</p>");
  ASSERT_TRUE(context::read_web_ui_folder(dir).ok());

  // The 0xFF byte makes the file name invalid UTF-8, so reading the folder fails.
  put("bad\xFF.js", "x");
  auto bad_name = context::read_web_ui_folder(dir);
  ASSERT_FALSE(bad_name.ok());
  EXPECT_NE(bad_name.error().find("file name is not UTF-8"), std::string::npos);
  fs::remove_all(dir);

  EXPECT_FALSE(context::build_asset_bundle({{"no-slash", "x"}}).ok());
  EXPECT_FALSE(
      context::build_asset_bundle({{"/same", "x"}, {"/same", "y"}}).ok());
}

TEST(AssetServer, PercentDecodingAndLogEscapes) {
  struct Case {
    std::string in;
    std::string decoded;
    std::string logged;
  };
  const Case cases[] = {
      {"/a%20b", "/a b", "/a b"},
      {"/%zz%4", "/%zz%4", "/%zz%4"},
      {"/%E2%82%AC", "/\xE2\x82\xAC", "/\xE2\x82\xAC"},
      {"/%E2%82", "/\xEF\xBF\xBD", "/\xEF\xBF\xBD"},
      {"/%0D%0A%09%7F", "/\r\n\t\x7F", "/\\r\\n\\t\\u{7f}"},
      {"/%C2%85%E2%80%A8", "/\xC2\x85\xE2\x80\xA8", "/\\u{85}\\u{2028}"},
  };
  for (const Case &c : cases) {
    const std::string decoded = context::percent_decode(c.in);
    EXPECT_EQ(decoded, c.decoded) << c.in;
    EXPECT_EQ(context::escape_for_log(decoded), c.logged) << c.in;
  }
}

} // namespace
