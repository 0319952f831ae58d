#include "platform/http/content_coding.h"

#include <cctype>
#include <string_view>
#include <utility>

#include "platform/http/gzip.h"
#include "platform/http/header_list.h"
#include "platform/text/ascii.h"

namespace http {
namespace {

// A weight: "0" or "1", optionally followed by "." and up to three digits
// ("1" allows only zeros). Returns whether it is above 0, or nullopt when
// malformed.
std::optional<bool> PositiveWeight(std::string_view value) {
  if (value.empty() || (value[0] != '0' && value[0] != '1')) return std::nullopt;
  std::string_view decimals = value.substr(1);
  if (!decimals.empty()) {
    if (decimals[0] != '.' || decimals.size() > 4) return std::nullopt;
    decimals.remove_prefix(1);
  }
  bool nonZero = false;
  for (char c : decimals) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    nonZero = nonZero || c != '0';
  }
  if (value[0] == '1') return nonZero ? std::nullopt : std::optional<bool>(true);
  return nonZero;
}

// One element "coding;param;..." as its name and whether its weight is
// above 0; nullopt when a "q" parameter is malformed.
std::optional<std::pair<std::string_view, bool>> ParseElement(std::string_view element) {
  size_t semicolon = element.find(';');
  std::string_view name = text::TrimSpaceAndTab(element.substr(0, semicolon));
  bool positive = true;
  while (semicolon != std::string_view::npos) {
    size_t next = element.find(';', semicolon + 1);
    std::string_view param =
        text::TrimSpaceAndTab(element.substr(semicolon + 1, next - semicolon - 1));
    semicolon = next;
    size_t equals = param.find('=');
    if (equals == std::string_view::npos ||
        !text::EqualsIgnoreCase(text::TrimSpaceAndTab(param.substr(0, equals)), "q")) {
      continue;
    }
    std::optional<bool> weight = PositiveWeight(text::TrimSpaceAndTab(param.substr(equals + 1)));
    if (!weight) return std::nullopt;
    positive = *weight;
  }
  return std::make_pair(name, positive);
}

}  // namespace

bool AcceptsGzip(std::optional<std::string_view> acceptEncoding) {
  if (!acceptEncoding) return false;
  std::string_view list = *acceptEncoding;
  bool gzipListed = false;
  bool gzipAllowed = false;
  bool anyAllowed = false;
  for (std::string_view element : ListElements(list)) {
    auto parsed = ParseElement(element);
    if (!parsed) continue;
    auto [name, positive] = *parsed;
    if (text::EqualsIgnoreCase(name, "gzip") || text::EqualsIgnoreCase(name, "x-gzip")) {
      gzipListed = true;
      gzipAllowed = gzipAllowed || positive;
    } else if (name == "*") {
      anyAllowed = anyAllowed || positive;
    }
  }
  return gzipListed ? gzipAllowed : anyAllowed;
}

bool IsGeneratedHtml(const Response& response) {
  if (IsFile(response.body)) return false;
  std::optional<std::string_view> type = response.Header("Content-Type");
  if (!type) return false;
  std::string_view media = text::TrimSpaceAndTab(type->substr(0, type->find(';')));
  return text::EqualsIgnoreCase(media, "text/html");
}

void EncodeForClient(const Request& request, Response& response) noexcept {
  // Out of memory at any step leaves a plain answer, right for any client:
  // the body is swapped only once its header is in place.
  try {
    if (!IsGeneratedHtml(response) || response.Header("Content-Encoding")) return;
    response.SetHeader("Vary", "Accept-Encoding");
    if (!AcceptsGzip(request.Header("Accept-Encoding"))) return;
    std::string encoded = GzipEncode(std::get<std::string>(response.body));
    response.SetHeader("Content-Encoding", "gzip");
    response.body = std::move(encoded);
  } catch (...) {
  }
}

}  // namespace http
