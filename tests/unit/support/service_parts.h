// The collaborators a connection or a service is given, owned by a test: a
// log written to a temporary file the test reads back, a transfer registry
// of its own, and a screen to set.
#ifndef TESTS_UNIT_SERVICE_PARTS_H_
#define TESTS_UNIT_SERVICE_PARTS_H_

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/console/line_writer.h"
#include "platform/http/access_log.h"
#include "platform/http/connection.h"
#include "platform/http/screen.h"
#include "platform/progress/transfers.h"

class ServiceParts {
 public:
  ServiceParts() : file_(std::tmpfile(), std::fclose), writer_(::fileno(file_.get())), log_(writer_) {}
  ServiceParts(const ServiceParts&) = delete;
  ServiceParts& operator=(const ServiceParts&) = delete;

  // Every line written so far.
  std::string Lines() {
    writer_.Flush();
    std::string text;
    char buffer[4096];
    off_t at = 0;
    ssize_t got;
    while ((got = ::pread(::fileno(file_.get()), buffer, sizeof buffer, at)) > 0) {
      text.append(buffer, static_cast<size_t>(got));
      at += got;
    }
    return text;
  }

  http::ConnectionContext Context(const http::Router& router, unsigned idleSeconds = 10,
                                  unsigned headSeconds = http::kHeadSeconds) {
    return {router, screen, log_, transfers, idleSeconds, headSeconds};
  }

  console::LineWriter& writer() { return writer_; }
  http::AccessLog& log() { return log_; }

  http::Screen screen;
  progress::TransferRegistry transfers;

 private:
  // Closed after the writer (and its thread) is gone.
  std::unique_ptr<FILE, int (*)(FILE*)> file_;
  console::LineWriter writer_;
  http::AccessLog log_;
};

#endif  // TESTS_UNIT_SERVICE_PARTS_H_
