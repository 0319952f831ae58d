/*
 * Reads command-line arguments against a list of declared options and builds the usage, help and
 * error texts from the same list. Add checks and completes each declaration, and the parse relies
 * on those checks. Parse starts from the defaults and calls TakeOption, which asks ReadingsOf what
 * the argument can mean, goes on only with a single reading and passes the value to Store. A Step
 * with `stop` set carries a help request or an error back to Parse, which returns at once; an
 * empty Step lets the parse go on.
 */
#include "platform/cli/option_parser.h"

#include <cctype>
#include <stdexcept>

#include "platform/cli/integer.h"

namespace cli {
namespace {

using Kind = ParseResult::Kind;

// Anything that is not "-", a run of dashes, or a negative number, and
// begins with a dash, stands where an option is expected.
bool LooksLikeOption(const std::string& arg) {
  return !arg.empty() && arg[0] == '-' && arg.find_first_not_of('-') != std::string::npos &&
         !IsNegativeNumber(arg);
}

// A value taken from the next argument may not look like an option.
bool CanBeValue(const std::string& arg) {
  return arg.empty() || arg[0] != '-' || IsNegativeNumber(arg);
}

// A dash and one other character, such as "-p": may take its value glued on.
bool IsOneLetter(const std::string& spelling) {
  return spelling.size() == 2 && spelling[0] == '-' && spelling[1] != '-';
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  // compare cuts the range at the end of `text`, so a text shorter than the prefix gives false.
  return text.compare(0, prefix.size(), prefix) == 0;
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

std::string Capitals(std::string text) {
  // toupper is undefined for negative values other than EOF, so a char must pass through unsigned
  // char first.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// `text` with `indent` before each of its lines, each line ending in "\n".
std::string Indented(const std::string& text, const std::string& indent) {
  std::string out;
  std::size_t begin = 0;
  // `<=` gives an empty text one line of its own. For "a\nb" begin goes 0, 2, 4 and the loop ends
  // after two lines.
  while (begin <= text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    out += indent + text.substr(begin, end - begin) + "\n";
    begin = end + 1;
  }
  return out;
}

}  // namespace

void OptionParser::CheckSpelling(const std::string& spelling) const {
  // ReadingsOf cuts the argument at "=" and TakeOption refuses negative numbers, so spellings of
  // either form could not be matched in full.
  if (spelling.empty() || spelling[0] != '-' ||
      spelling.find_first_not_of('-') == std::string::npos ||
      spelling.find('=') != std::string::npos || IsNegativeNumber(spelling)) {
    throw std::invalid_argument("bad option spelling: " + Quoted(spelling));
  }
  for (const Option& option : options_) {
    for (const std::string& taken : option.spellings) {
      if (taken == spelling) throw std::invalid_argument("spelling used twice: " + spelling);
    }
  }
}

void OptionParser::Add(Option option) {
  if (option.spellings.empty()) throw std::invalid_argument("option without spellings");
  if (option.kind != ValueKind::kHelp && option.dest.empty()) {
    throw std::invalid_argument("value option without a name: " + option.spellings.front());
  }
  if (option.kind == ValueKind::kInteger && !ParseInteger(option.defaultValue)) {
    throw std::invalid_argument("integer default is not a number: " + Quoted(option.defaultValue));
  }
  for (std::size_t i = 0; i < option.spellings.size(); ++i) {
    CheckSpelling(option.spellings[i]);
    // The option is not in options_ yet, so CheckSpelling cannot see a repeat within its own list.
    for (std::size_t k = 0; k < i; ++k) {
      if (option.spellings[k] == option.spellings[i]) {
        throw std::invalid_argument("spelling used twice: " + option.spellings[i]);
      }
    }
  }
  // Added only after every check, so a refused declaration leaves the parser as it was. `option`
  // is moved from here; use `added` below.
  options_.push_back(std::move(option));
  Option& added = options_.back();
  if (added.kind == ValueKind::kHelp && added.help.empty()) added.help = kHelpLine;
  if (added.placeholder.empty()) added.placeholder = Capitals(added.dest);
}

Values OptionParser::Defaults() const {
  Values values;
  for (const Option& option : options_) {
    if (option.kind == ValueKind::kInteger) {
      // value() finds a number here because Add refused any integer default that does not parse.
      values.integers[option.dest] = ParseInteger(option.defaultValue).value();
    } else if (option.kind == ValueKind::kText) {
      values.texts[option.dest] = option.defaultValue;
    }
  }
  return values;
}

ParseResult OptionParser::Parse(const std::vector<std::string>& args) const {
  ParseResult result;
  result.values = Defaults();
  for (std::size_t index = 0; index < args.size(); ++index) {
    // TakeOption moves `index` forward itself when it uses the next argument as the value.
    const Step step = TakeOption(args, index, result.values);
    if (step.stop) {
      result.kind = *step.stop;
      result.message = step.message;
      return result;
    }
  }
  return result;
}

std::vector<OptionParser::Reading> OptionParser::ReadingsOf(const std::string& arg) const {
  const std::size_t equals = arg.find('=');
  // Without "=", `equals` is npos and the name is the whole argument. The cut is at the first "=",
  // so "--a=b=c" has the value "b=c".
  const std::string name = arg.substr(0, equals);
  std::optional<std::string> joined;
  if (equals != std::string::npos) joined = arg.substr(equals + 1);
  // A spelling typed in full wins over every other reading.
  for (std::size_t i = 0; i < options_.size(); ++i) {
    for (const std::string& spelling : options_[i].spellings) {
      if (spelling == name) return {Reading{i, spelling, joined}};
    }
  }
  std::vector<Reading> readings;
  const auto add = [&readings](Reading reading) {
    for (const Reading& known : readings) {
      // Two spellings of one option, say "-port" and "-portable", both fit "-po"; they mean the
      // same, so the first is kept and nothing is ambiguous.
      if (known.option == reading.option && known.value == reading.value) return;
    }
    readings.push_back(std::move(reading));
  };
  for (std::size_t i = 0; i < options_.size(); ++i) {
    for (const std::string& spelling : options_[i].spellings) {
      if (spelling.size() > name.size() && StartsWith(spelling, name)) add({i, spelling, joined});
      // Tests `arg`, not `name`, so that a glued value keeps its "=". "-p=80" does not get here:
      // its name "-p" matched in full above. Help options take no glued value.
      if (IsOneLetter(spelling) && options_[i].kind != ValueKind::kHelp && arg.size() > 2 &&
          StartsWith(arg, spelling)) {
        add({i, spelling, arg.substr(2)});
      }
    }
  }
  return readings;
}

OptionParser::Step OptionParser::TakeOption(const std::vector<std::string>& args,
                                            std::size_t& index, Values& values) const {
  const std::string& arg = args[index];
  if (!LooksLikeOption(arg)) return {Kind::kError, "unexpected argument " + Quoted(arg)};
  const std::vector<Reading> readings = ReadingsOf(arg);
  if (readings.empty()) return {Kind::kError, "unknown option " + Quoted(arg)};
  if (readings.size() > 1) {
    std::string message = "ambiguous option " + Quoted(arg) + ": could be ";
    for (std::size_t i = 0; i < readings.size(); ++i) {
      // Two readings are joined as "A or B", three as "A, B or C".
      if (i > 0) message += i + 1 == readings.size() ? " or " : ", ";
      message += readings[i].spelling;
      if (readings[i].value) message += " with value " + Quoted(*readings[i].value);
    }
    return {Kind::kError, message};
  }
  const Reading& reading = readings.front();
  const Option& option = options_[reading.option];
  if (option.kind == ValueKind::kHelp) {
    if (reading.value) return {Kind::kError, "option " + NameOf(option) + " takes no value"};
    return {Kind::kHelp, ""};
  }
  // A joined or glued value skips CanBeValue, so "--name=-x" can give a text option the value
  // "-x". "--name=" gives an empty text, which an integer option refuses.
  if (reading.value) return Store(option, *reading.value, values);
  if (index + 1 >= args.size() || !CanBeValue(args[index + 1])) {
    return {Kind::kError, "option " + NameOf(option) + " needs a value"};
  }
  // The increment marks the value as used; without it Parse would read the value again as an
  // option.
  return Store(option, args[++index], values);
}

OptionParser::Step OptionParser::Store(const Option& option, const std::string& value,
                                       Values& values) const {
  if (option.kind == ValueKind::kText) {
    values.texts[option.dest] = value;
    return {};
  }
  // Checked before the map is touched, so a refused value leaves the default or the earlier value
  // in place.
  const std::optional<long long> number = ParseInteger(value);
  if (!number) {
    return {Kind::kError, "option " + NameOf(option) + ": invalid integer value " + Quoted(value)};
  }
  values.integers[option.dest] = *number;
  return {};
}

std::string OptionParser::NameOf(const Option& option) const {
  std::string name;
  for (const std::string& spelling : option.spellings) {
    // Gives "-p/--port", so an error names the option by all its spellings, whichever one was
    // typed.
    name += (name.empty() ? "" : "/") + spelling;
  }
  return name;
}

std::string OptionParser::SpellingsLine(const Option& option) const {
  std::string line;
  for (const std::string& spelling : option.spellings) {
    if (!line.empty()) line += ", ";
    line += spelling;
    // The placeholder follows each spelling: "-p PORT, --port PORT".
    if (option.kind != ValueKind::kHelp) line += " " + option.placeholder;
  }
  return line;
}

std::string OptionParser::UsageLine() const {
  if (usage_) return "usage: " + *usage_ + "\n";
  std::string usage = "usage: " + program_;
  for (const Option& option : options_) {
    // Only the first spelling is shown, as in "[-p PORT]"; HelpText lists the others.
    usage += " [" + option.spellings.front();
    if (option.kind != ValueKind::kHelp) usage += " " + option.placeholder;
    usage += "]";
  }
  return usage + "\n";
}

std::string OptionParser::HelpText() const {
  std::string text = UsageLine();
  if (!description_.empty()) text += "\n" + description_ + "\n";
  text += "\noptions:\n";
  for (const Option& option : options_) {
    text += "  " + SpellingsLine(option) + "\n";
    if (!option.help.empty()) text += Indented(option.help, "        ");
  }
  return text;
}

std::string OptionParser::ErrorText(const std::string& message) const {
  return UsageLine() + program_ + ": error: " + message + "\n";
}

}  // namespace cli
