/*
 * Cuts a header value at its commas in one left-to-right scan, collecting trimmed views.
 */
#include "platform/http/header_list.h"

#include "platform/text/ascii.h"

namespace http {

std::vector<std::string_view> ListElements(std::string_view list) {
  std::vector<std::string_view> elements;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    // The last element has no comma; using the end makes start size + 1, ending the loop.
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view element = text::TrimSpaceAndTab(list.substr(start, comma - start));
    if (!element.empty()) elements.push_back(element);
    start = comma + 1;
  }
  return elements;
}

}  // namespace http
