/*
 * Checks the content type that ContentTypeFor derives from a file name. One table pairs names with
 * the exact string expected, and a mismatch prints the name that failed.
 */
#include "platform/download/media_type.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace download {
namespace {

struct TypeRow {
  std::string input;
  std::string expected;
};

TEST(ContentTypeForTest, ByExtension) {
  // Case does not matter (INDEX.HTM) and the last extension decides: backup.tar.gz is gzip, not
  // tar. A leading dot, a dot at the end or one in a folder's name gives no extension, so those
  // rows expect application/octet-stream, as an unknown extension does.
  const std::vector<TypeRow> rows = {
      {"index.html", "text/html; charset=utf-8"},
      {"INDEX.HTM", "text/html; charset=utf-8"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"data.xml", "application/xml; charset=utf-8"},
      {"logo.svg", "image/svg+xml; charset=utf-8"},
      {"data.json", "application/json"},
      {"photo.JPG", "image/jpeg"},
      {"photo.jpeg", "image/jpeg"},
      {"dir/pic.png", "image/png"},
      {"clip.mp4", "video/mp4"},
      {"paper.pdf", "application/pdf"},
      {"backup.tar.gz", "application/gzip"},
      {"backup.tar", "application/x-tar"},
      {"report.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"\xe6\x8a\xa5.txt", "text/plain; charset=utf-8"},
      {"README", "application/octet-stream"},
      {".bashrc", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"dir.d/file", "application/octet-stream"},
      {"thing.unknownext", "application/octet-stream"},
  };
  for (const TypeRow& row : rows) {
    EXPECT_EQ(ContentTypeFor(row.input), row.expected) << row.input;
  }
}

}  // namespace
}  // namespace download
