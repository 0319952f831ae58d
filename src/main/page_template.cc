/*
 * Holds the page template as a string and rewrites ./index.html from it when the file reads
 * differently. Verificate reads the file and returns without writing when it matches; otherwise
 * WriteIndex truncates it and writes the whole text. Failures to open, write or close come out as
 * TemplateFileError.
 */
#include "main/page_template.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files/file_system.h"

const char* const INDEX = R"HTML(<!DOCTYPE html>
<html>
    <head>
        <meta charset="utf-8">
        <title>文件共享传输</title>
    </head>
    <style>
        li{margin: 5px 5px; list-style-type: decimal}
    </style>
    <body>
        <h1>传输服务已开启...</h1>
            <form action="/" method="post" enctype="multipart/form-data">
                <input type="file" name="file">
                <input type="submit" value="上传">
            </form>
            {% if imageURL %}
                <h3>已上传文件 --> {{ imageName }}</h3>
                <img src="{{ imageURL }}" alt="无法显示" style="max-width: 800px; max-height: 350px;">
            {% endif %}
        <h1></h1>
            <form method="POST" action="/message"><input type="text" name="data"><input type="submit" value="文本发送"></form>
        <h1>共享服务器目录...</h1>
        <ul>
        {% for fileURL, fileName in products %}
            <li><a href="{{fileURL}}">{{fileName}}</a></li>
        {% endfor %}
        </ul>
    </body>
</html>)HTML";

namespace {

const char kTemplatePath[] = "./index.html";

std::string NormaliseLineEnds(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
    } else {
      out += '\n';
      // Skips the line feed of a CRLF pair: "a\r\nb" gives "a\nb", while "\r\r\n" gives two line
      // feeds.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
  }
  return out;
}

void WriteIndex() {
  const std::string text = INDEX;
  // With O_NONBLOCK, opening a FIFO that has no reader fails at once instead of hanging the start.
  int fd = ::open(kTemplatePath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) throw TemplateFileError(std::strerror(errno));
  if (!files::WriteAll(fd, text)) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    throw TemplateFileError(std::strerror(err));
  }
  // close can report a write error that was held back, so its result counts too.
  if (::close(fd) != 0) throw TemplateFileError(std::strerror(errno));
}

}  // namespace

bool ReadsEqualToIndex(const std::string& content) { return NormaliseLineEnds(content) == INDEX; }

void Verificate() {
  // A file that cannot be read counts as different and is rewritten.
  const files::ReadResult current = files::ReadFile(kTemplatePath);
  if (current.content && ReadsEqualToIndex(*current.content)) return;
  WriteIndex();
}
