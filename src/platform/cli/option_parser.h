// A command-line option parser: options are declared with their spellings,
// the arguments are read into named values, and the help and error texts are
// generated from the declarations. The parser prints nothing and never ends
// the process: Parse returns what it found and the caller reports it.
//
// Grammar, read from left to right:
//   - Every argument must be an option; any other word (including "-", "--"
//     and a negative number in the place of an option) is an error.
//   - A value follows its spelling as the next argument (-p 8001), or joined
//     by "=" (--port=8001, -p=8001). A one-letter spelling (a dash and one
//     character, such as "-p") also takes its value glued on (-p8001).
//   - An argument, or its part before "=", may be a prefix of a spelling.
//     A spelling typed in full always wins. Otherwise every reading that fits
//     is collected: each spelling the argument is a prefix of, and each
//     one-letter spelling the argument begins with (its rest as the value).
//     Readings that select the same option with the same value count as one.
//     No reading: unknown option; more than one: ambiguous option. So "-po"
//     is ambiguous between "-p" with value "o" and "-port", and "-po=80" too
//     (value "o=80" against "80"); "-p8001" is plain when no spelling begins
//     with "-p8". Value validity plays no part in choosing a reading.
//   - A value taken from the next argument must not begin with "-" unless it
//     is a negative number (IsNegativeNumber: "-5", "-1.5"); otherwise that
//     argument is taken as the next option and the value counts as missing.
//   - An integer option's value must pass ParseInteger when it is taken.
//   - An option given twice keeps its last value.
//   - The first help request or error ends the parse; what follows it is not
//     looked at.
//
// Declarations are checked when added: a spelling must begin with "-", hold
// more than dashes, contain no "=", not be a negative number, and belong to
// one option only; a value option needs a `dest`, and an integer option a
// default that passes ParseInteger. A bad declaration throws
// std::invalid_argument.
//
// An OptionParser is not changed by Parse or the text functions, so one
// fully declared parser may be used from several threads at once.
#ifndef PLATFORM_CLI_OPTION_PARSER_H_
#define PLATFORM_CLI_OPTION_PARSER_H_

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cli {

enum class ValueKind { kInteger, kText, kHelp };

// The standard help text of a help option.
inline constexpr char kHelpLine[] = "show this help message and exit";

struct Option {
  std::vector<std::string> spellings;  // e.g. {"-p", "--p", "-port", "--port"}
  std::string dest;                    // the value's name; unused for help
  ValueKind kind = ValueKind::kText;
  std::string defaultValue;  // text form; an integer's is read with ParseInteger
  std::string help;          // empty for a help option: kHelpLine
  std::string placeholder;   // empty: `dest` in capital letters
};

// The values after a parse: every declared option's default, replaced by
// what the arguments gave.
struct Values {
  std::map<std::string, long long> integers;
  std::map<std::string, std::string> texts;
};

struct ParseResult {
  enum class Kind { kOk, kHelp, kError };
  Kind kind = Kind::kOk;
  Values values;        // complete for kOk; as far as the parse got otherwise
  std::string message;  // for kError: the problem, as one line without "\n"
};

class OptionParser {
 public:
  // `program` names the program in the generated usage and error lines.
  explicit OptionParser(std::string program) : program_(std::move(program)) {}

  // Replaces the generated usage line (without the "usage: " before it).
  void SetUsage(std::string usage) { usage_ = std::move(usage); }
  // The text shown in the help between the usage line and the options.
  void SetDescription(std::string description) { description_ = std::move(description); }
  // Declares an option; throws std::invalid_argument for a bad declaration.
  void Add(Option option);

  // Reads `args` (the arguments after the program's name).
  ParseResult Parse(const std::vector<std::string>& args) const;

  // "usage: " and the usage line, "\n".
  std::string UsageLine() const;
  // The usage line, the description, then each option: its spellings, each
  // with the placeholder when it takes a value, and on the next line its
  // help text, indented. Ends with "\n".
  std::string HelpText() const;
  // The usage line, then "<program>: error: <message>\n".
  std::string ErrorText(const std::string& message) const;

 private:
  struct Reading {
    std::size_t option;
    std::string spelling;
    std::optional<std::string> value;
  };
  // Outcome of taking one option from the arguments.
  struct Step {
    std::optional<ParseResult::Kind> stop;  // set when the parse ends here
    std::string message;
  };

  void CheckSpelling(const std::string& spelling) const;
  std::vector<Reading> ReadingsOf(const std::string& arg) const;
  Step TakeOption(const std::vector<std::string>& args, std::size_t& index, Values& values) const;
  Step Store(const Option& option, const std::string& value, Values& values) const;
  Values Defaults() const;
  std::string NameOf(const Option& option) const;
  std::string SpellingsLine(const Option& option) const;

  std::string program_;
  std::optional<std::string> usage_;
  std::string description_;
  std::vector<Option> options_;
};

}  // namespace cli

#endif  // PLATFORM_CLI_OPTION_PARSER_H_
