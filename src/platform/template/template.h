// A small page-template renderer with three constructs:
//
//   {% if NAME %}...{% endif %}          the block is output when NAME is a
//                                         non-empty text (or a non-empty list)
//   {% for A, B in NAME %}...{% endfor %} the block is output once per pair of
//                                         the list NAME, in order, with A bound
//                                         to the pair's first text and B to its
//                                         second
//   {{NAME}} or {{ NAME }}                the value of NAME, HTML-escaped
//                                         (text::EscapeHtml); nothing when NAME
//                                         has no text value
//
// Blocks nest. Inside a loop its two names hide variables of the same name.
// A tag is replaced by nothing and every other byte of the template is copied
// unchanged: line breaks and indentation around tags stay, and nothing is
// added at the end. Names are [A-Za-z_][A-Za-z0-9_]*; white space (spaces,
// tabs, line breaks) may stand between the words of a tag. Anything else
// that opens with "{{" or "{%" (an unknown statement, an unclosed tag, an end
// tag without its start, a block left open) makes the template malformed.
//
// Thread-safety: a compiled Template is immutable; Render may be called from
// many threads at once. TemplateFile takes a short lock per call to fetch the
// compiled form; the file is read under that lock until it has loaded once,
// and rendering itself runs outside it.
#ifndef PLATFORM_TEMPLATE_TEMPLATE_H_
#define PLATFORM_TEMPLATE_TEMPLATE_H_

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tmpl {

using PairList = std::vector<std::pair<std::string, std::string>>;

// The variables a template is rendered with.
struct Context {
  std::map<std::string, std::string> values;  // text variables
  std::map<std::string, PairList> lists;      // lists of pairs, for loops
};

struct CompileResult;

class Template {
 public:
  // Compiles `source`. Outcomes: a template, or for a malformed source an
  // error message naming the line of the offending tag.
  static CompileResult Compile(std::string_view source);

  // The template's text for `context`. Never fails.
  std::string Render(const Context& context) const;

  struct Program;  // the compiled form, defined in template.cc

 private:
  explicit Template(std::shared_ptr<const Program> program) : program_(std::move(program)) {}
  std::shared_ptr<const Program> program_;
};

struct CompileResult {
  std::optional<Template> value;  // set when the source compiled
  std::string error;              // why it did not, otherwise empty
};

struct RenderResult {
  std::optional<std::string> text;  // the rendered text, when there is one
  std::string error;                // why there is none, otherwise empty
};

// A template read from a file at the first Render and kept, compiled, for
// the life of the object; later changes to the file are not seen. A file that
// is missing, unreadable, not valid UTF-8 or malformed gives an error for that
// call, and the next call tries again. Thread-safe: concurrent first calls
// read the file once.
class TemplateFile {
 public:
  explicit TemplateFile(std::string path) : path_(std::move(path)) {}
  TemplateFile(const TemplateFile&) = delete;
  TemplateFile& operator=(const TemplateFile&) = delete;

  RenderResult Render(const Context& context);

 private:
  // The compiled template, loading it first when needed; nullptr with
  // `error` set when it cannot be loaded.
  std::shared_ptr<const Template> Get(std::string& error);

  const std::string path_;
  std::mutex mutex_;
  std::shared_ptr<const Template> compiled_;  // guarded by mutex_
};

}  // namespace tmpl

#endif  // PLATFORM_TEMPLATE_TEMPLATE_H_
