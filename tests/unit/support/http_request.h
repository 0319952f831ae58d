// Requests built for the HTTP tests.
#ifndef TESTS_UNIT_HTTP_REQUEST_H_
#define TESTS_UNIT_HTTP_REQUEST_H_

#include <string>
#include <utility>
#include <vector>

#include "platform/http/message.h"

namespace http {

// A GET request with `headers`.
inline Request WithHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  Request request;
  request.method = "GET";
  for (const auto& [name, value] : headers) request.headers.Set(name, value);
  return request;
}

}  // namespace http

#endif  // TESTS_UNIT_HTTP_REQUEST_H_
