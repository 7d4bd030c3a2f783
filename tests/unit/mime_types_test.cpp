// MIME types by extension and by path.
#include <gtest/gtest.h>

#include "util/mime_types.hpp"

namespace {

// Lookups take a bare extension without a dot. Letter case is ignored, and an unknown or empty
// extension gives an empty string rather than a default type.
TEST(MimeTypes, RowsTheUiReliesOn) {
  struct Case {
    const char *extension;
    const char *type;
  };
  const Case cases[] = {
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"heic", "image/heic"},
      {"pdf", "application/pdf"},
      {"txt", "text/plain"},
      {"md", "text/markdown"},
      {"json", "application/json"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"htm", "text/html"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"m4a", "audio/m4a"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"docx", "application/"
               "vnd.openxmlformats-officedocument.wordprocessingml.document"},
      // Letter case is ignored; the list holds more than these rows.
      {"PNG", "image/png"},
      {"Md", "text/markdown"},
      {"css", "text/css"},
      {"no-such-extension", ""},
      {"", ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(util::mime_type_for_extension(c.extension), c.type)
        << c.extension;
  }
}

// Only the text after the last dot of the final path component counts, so archive.tar.gz maps to
// gzip and .bashrc has no extension. A trailing dot, unknown extension, non-UTF-8 bytes or
// directory path gives application/octet-stream.
TEST(MimeTypes, ExtensionOfAPath) {
  struct Case {
    const char *path;
    const char *type;
  };
  const Case cases[] = {
      {"/x/photo.PNG", "image/png"},
      {"notes.md", "text/markdown"},
      {"/x/archive.tar.gz", "application/gzip"},
      {"/x.png/README", "application/octet-stream"},
      {"/x/.bashrc", "application/octet-stream"},
      {"/x/.hidden.txt", "text/plain"},
      {"/x/trailing.", "application/octet-stream"},
      {"/x/file.unknownext", "application/octet-stream"},
      {"/x/bad.\xff\xfe", "application/octet-stream"},
      {"/x/dir/", "application/octet-stream"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(util::mime_type_for_path(c.path), c.type) << c.path;
  }
}

} // namespace
