// The asset server's path handling: any URL is answered 200 with one of the
// table's files (the file stored under the key it names) or, only when the
// table has no "/index.html", 500. The first byte chooses the table and
// whether the URL is put after the application's origin.
#include <set>

#include "context/app_origin.hpp"
#include "context/asset_bundle.hpp"
#include "context/asset_server.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

struct Table {
  context::AssetBundle bundle;
  context::EmbeddedAssetTable view;
  std::map<std::string, std::string> files;
};

Table make_table(std::vector<context::SourceFile> files) {
  Table t;
  for (const auto &f : files) {
    t.files[f.path] = f.content;
  }
  auto bundle = context::build_asset_bundle(std::move(files), {1});
  fuzz::check(bundle.ok(), "the fixture table does not build");
  t.bundle = std::move(*bundle);
  t.view = t.bundle.view();
  return t;
}

const Table &table(bool with_index) {
  static const Table full = make_table({
      {"/index.html", "<!doctype html><p>home"},
      {"/about.html", "<p>about"},
      {"/docs/index.html", "<p>docs"},
      {"/app.js", "console.log(1)"},
      {"/img/logo.png", "\x89PNG\r\n\x1a\n...."},
      {"/a b%.txt", "space and percent"},
      {"/\xC3\xA9.txt", "accent"},
      {"/data", "{\"x\":1}"},
  });
  static const Table bare = make_table({
      {"/about.html", "<p>about"},
      {"/app.js", "console.log(1)"},
  });
  return with_index ? full : bare;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data,
                                      std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const bool with_index = (data[0] & 1) == 0;
  std::string url(fuzz::as_text(data + 1, size - 1));
  if (data[0] & 2) {
    url = std::string(context::kAppOrigin) + url;
  }
  const Table &t = table(with_index);
  const context::AssetResponse response = context::serve_asset(t.view, url);
  if (response.status == 500) {
    fuzz::check(!with_index, "500 from a table with /index.html");
    fuzz::check(response.key.empty(), "a key for an error answer");
    return 0;
  }
  fuzz::check(response.status == 200,
              "status " + std::to_string(response.status));
  auto file = t.files.find(response.key);
  fuzz::check(file != t.files.end(),
              "served a key not in the table: " + response.key);
  fuzz::check(response.body == file->second, "the body is not the file's");
  fuzz::check(!response.headers.at("content-type").empty(), "no content type");
  return 0;
}
