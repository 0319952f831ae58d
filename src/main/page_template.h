// The built-in page template and the operations that keep its file current.
#ifndef MAIN_PAGE_TEMPLATE_H_
#define MAIN_PAGE_TEMPLATE_H_

#include <stdexcept>
#include <string>

// The page template, 29 lines joined by line feeds, no final line feed.
extern const char* const INDEX;

// The template file cannot be brought up to date; what() names the cause.
struct TemplateFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Brings "./index.html" up to date: written when missing; rewritten when its
// text (CRLF and lone CR read as LF) differs from INDEX; untouched when equal.
// Throws TemplateFileError when the file cannot be written.
void Verificate();

// True when `content` reads equal to INDEX (line endings normalised).
bool ReadsEqualToIndex(const std::string& content);

#endif  // MAIN_PAGE_TEMPLATE_H_
