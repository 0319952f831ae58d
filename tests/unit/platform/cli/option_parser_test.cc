/*
 * Feeds argument lists to OptionParser and checks the outcome: values, help or an error. Add
 * declares an option with its spellings, the name its value is stored under, its kind, default,
 * help text and value placeholder; Parse then reads the arguments from left to right. The later
 * tests cover declarations that Add refuses and the exact help, usage and error texts.
 */
#include "platform/cli/option_parser.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using cli::Option;
using cli::OptionParser;
using cli::ParseResult;
using cli::ValueKind;
using Kind = ParseResult::Kind;

// A parser shaped like a small server's: help, an integer port, a folder,
// and a second folder whose spellings differ only in case.
OptionParser ServerLikeParser() {
  OptionParser parser("prog");
  // Help stores nothing, so it needs no name and no default.
  parser.Add({{"-h", "--help"}, "", ValueKind::kHelp, "", "", ""});
  // The default is given as text and comes out as the integer 8001. Having both "-p" and "-port"
  // is what makes "-po" ambiguous in the error rows.
  parser.Add(
      {{"-p", "--p", "-port", "--port"}, "port", ValueKind::kInteger, "8001", "the port", ""});
  parser.Add({{"-dir", "--dir"}, "dir", ValueKind::kText, "D", "the folder", ""});
  parser.Add({{"-s", "--s", "-S", "--S"}, "share", ValueKind::kText, "S", "the share", ""});
  return parser;
}

// The brackets keep empty arguments and spaces visible in failure messages: "-s" followed by an
// empty argument shows as "[-s][]".
std::string Joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += "[" + arg + "]";
  return text;
}

// A row states all three values, defaults included, so an option that changes another one's value
// is noticed.
struct OkRow {
  std::vector<std::string> args;
  long long port;
  std::string dir;
  std::string share;
};

// An exact spelling wins over a prefix, so "-port" is never "-p" with the value "ort". "-sa=b"
// matches no spelling before its "=", so it is "-s" with the glued value "a=b", whereas "-s=a=b"
// splits at the first "=" and gives the same value. "-d" works as a prefix of "-dir" because no
// option is spelled "-d".
TEST(OptionParserTest, ReadsEverySpellingAndForm) {
  const OkRow rows[] = {
      {{}, 8001, "D", "S"},
      // Each spelling, value as the next argument.
      {{"-p", "9000"}, 9000, "D", "S"},
      {{"--p", "9000"}, 9000, "D", "S"},
      {{"-port", "9000"}, 9000, "D", "S"},
      {{"--port", "9000"}, 9000, "D", "S"},
      {{"-dir", "x"}, 8001, "x", "S"},
      {{"--dir", "x"}, 8001, "x", "S"},
      {{"-s", "y"}, 8001, "D", "y"},
      {{"--s", "y"}, 8001, "D", "y"},
      {{"-S", "y"}, 8001, "D", "y"},
      {{"--S", "y"}, 8001, "D", "y"},
      // Joined with "=": only the first "=" splits.
      {{"-p=9000"}, 9000, "D", "S"},
      {{"--p=9000"}, 9000, "D", "S"},
      {{"-port=9000"}, 9000, "D", "S"},
      {{"--port=9000"}, 9000, "D", "S"},
      {{"--dir=x"}, 8001, "x", "S"},
      {{"-s=a=b"}, 8001, "D", "a=b"},
      {{"--dir="}, 8001, "", "S"},
      // Glued to a one-letter spelling.
      {{"-p9000"}, 9000, "D", "S"},
      {{"-sy"}, 8001, "D", "y"},
      {{"-Sy"}, 8001, "D", "y"},
      {{"-sa=b"}, 8001, "D", "a=b"},
      {{"-p-5"}, -5, "D", "S"},
      // Unique prefixes.
      {{"--po", "9000"}, 9000, "D", "S"},
      {{"--por=9000"}, 9000, "D", "S"},
      {{"--po=9000"}, 9000, "D", "S"},
      {{"-d", "x"}, 8001, "x", "S"},
      {{"-di", "x"}, 8001, "x", "S"},
      {{"--d", "x"}, 8001, "x", "S"},
      {{"--di=x"}, 8001, "x", "S"},
      {{"-d=x"}, 8001, "x", "S"},
      // Negative numbers are values; other texts are taken as typed.
      {{"-p", "-5"}, -5, "D", "S"},
      {{"-s", "-5"}, 8001, "D", "-5"},
      {{"-s", "-1.5"}, 8001, "D", "-1.5"},
      {{"-s", ""}, 8001, "D", ""},
      {{"-p", " 0080 "}, 80, "D", "S"},
      {{"-p", "0"}, 0, "D", "S"},
      {{"-p", "70000"}, 70000, "D", "S"},
      {{"-dir", "C:\\Users\\X"}, 8001, "C:\\Users\\X", "S"},
      {{"-s", "a b"}, 8001, "D", "a b"},
      // The last of repeated options wins.
      {{"-p", "1", "-p", "2"}, 2, "D", "S"},
      {{"-s", "a", "--S", "b"}, 8001, "D", "b"},
      {{"-p", "9000", "-dir", "x", "-s", "y"}, 9000, "x", "y"},
  };
  // One const parser serves all rows, so Parse must start from the defaults each time: rows
  // without "-p" expect 8001 again after rows that set 9000.
  const OptionParser parser = ServerLikeParser();
  for (const OkRow& row : rows) {
    const ParseResult result = parser.Parse(row.args);
    // Stops the test here on a failed parse, before at() throws for a name that is not there.
    ASSERT_EQ(result.kind, Kind::kOk) << Joined(row.args) << " " << result.message;
    EXPECT_EQ(result.values.integers.at("port"), row.port) << Joined(row.args);
    EXPECT_EQ(result.values.texts.at("dir"), row.dir) << Joined(row.args);
    EXPECT_EQ(result.values.texts.at("share"), row.share) << Joined(row.args);
  }
}

// Nothing after the help option is examined: "bad" is no integer and "-po" is ambiguous, yet both
// rows end in help. Valid options before it do not prevent that. "--h" is enough, being a prefix
// of "--help" alone.
TEST(OptionParserTest, HelpEndsTheParse) {
  const std::vector<std::vector<std::string>> rows = {
      {"-h"},          {"--help"},        {"--h"},        {"--he"}, {"--hel"}, {"-h", "-p", "bad"},
      {"-h", "stray"}, {"-p", "1", "-h"}, {"--h", "-po"},
  };
  const OptionParser parser = ServerLikeParser();
  for (const auto& args : rows) {
    const ParseResult result = parser.Parse(args);
    EXPECT_EQ(result.kind, Kind::kHelp) << Joined(args) << " " << result.message;
  }
}

struct ErrorRow {
  std::vector<std::string> args;
  std::vector<std::string> messageParts;  // each must appear in the message
};

// "-po=80" can be "-p" with "o=80" or "-port" with "80", so it is refused, and the message names
// both readings. "--po" has no such problem, since values are glued to single-dash, one-letter
// spellings. A dash after "-p" is a value just when it begins a negative number: "-1.5" is taken
// and then fails as an integer, but "-1e5" leaves "-p" without a value. Where no value is
// expected, "-5" is a stray word and not an unknown option.
TEST(OptionParserTest, ReportsTheFirstProblem) {
  const ErrorRow rows[] = {
      // Ambiguity between a glued value and a prefix.
      {{"-po"}, {"ambiguous option '-po'", "-p with value 'o'", "-port"}},
      {{"-po=80"}, {"ambiguous", "-p with value 'o=80'", "-port with value '80'"}},
      {{"-por", "80"}, {"ambiguous option '-por'"}},
      // Unknown options.
      {{"-x"}, {"unknown option '-x'"}},
      {{"--x=1"}, {"unknown option '--x=1'"}},
      {{"-dirx"}, {"unknown option '-dirx'"}},
      {{"--p8001"}, {"unknown option '--p8001'"}},
      {{"---p"}, {"unknown option '---p'"}},
      {{"-hx"}, {"unknown option '-hx'"}},
      {{"-P", "1"}, {"unknown option '-P'"}},
      // Words that are no option.
      {{"foo"}, {"unexpected argument 'foo'"}},
      {{"-"}, {"unexpected argument '-'"}},
      {{"--"}, {"unexpected argument '--'"}},
      {{"-5"}, {"unexpected argument '-5'"}},
      {{"-p", "1", "extra"}, {"unexpected argument 'extra'"}},
      {{""}, {"unexpected argument ''"}},
      // Missing values.
      {{"-p"}, {"option -p/--p/-port/--port needs a value"}},
      {{"--dir"}, {"option -dir/--dir needs a value"}},
      {{"-p", "-x"}, {"-p/--p/-port/--port needs a value"}},
      {{"-s", "--dir"}, {"-s/--s/-S/--S needs a value"}},
      {{"-s", "-"}, {"-s/--s/-S/--S needs a value"}},
      {{"-p", "-1e5"}, {"needs a value"}},
      // Bad integers.
      {{"-p", "8001abc"}, {"option -p/--p/-port/--port: invalid integer value '8001abc'"}},
      {{"-p=0x10"}, {"invalid integer value '0x10'"}},
      {{"-p", ""}, {"invalid integer value ''"}},
      {{"-p1.5"}, {"invalid integer value '1.5'"}},
      {{"-p", "-1.5"}, {"invalid integer value '-1.5'"}},
      {{"-p", "99999999999999999999"}, {"invalid integer value '99999999999999999999'"}},
      // Help with a value.
      {{"--help=1"}, {"option -h/--help takes no value"}},
      {{"-h="}, {"takes no value"}},
      // Left to right: the first problem wins, and help after it is not seen.
      {{"-p", "bad", "-h"}, {"invalid integer value 'bad'"}},
      {{"-p", "bad", "-x"}, {"invalid integer value 'bad'"}},
      {{"-x", "-p", "bad"}, {"unknown option '-x'"}},
  };
  const OptionParser parser = ServerLikeParser();
  for (const ErrorRow& row : rows) {
    const ParseResult result = parser.Parse(row.args);
    ASSERT_EQ(result.kind, Kind::kError) << Joined(row.args);
    // The message must stay on one line, because ErrorText places it after "prog: error: " as the
    // last line of its output.
    EXPECT_EQ(result.message.find('\n'), std::string::npos) << Joined(row.args);
    for (const std::string& part : row.messageParts) {
      EXPECT_NE(result.message.find(part), std::string::npos)
          << Joined(row.args) << " gave: " << result.message;
    }
  }
}

// Ambiguity is counted in options, not in spellings: "--di" fits two spellings of one option and
// passes, while "--d" fits two options and fails.
TEST(OptionParserTest, PrefixesOfSeveralOptionsAreAmbiguousAndOfOneOptionAreNot) {
  OptionParser parser("prog");
  parser.Add({{"--dir", "--directory"}, "dir", ValueKind::kText, "", "", ""});
  parser.Add({{"--debug"}, "debug", ValueKind::kText, "", "", ""});
  const struct {
    std::vector<std::string> args;
    Kind kind;
    // Compared in the kOk rows only. For "--de" it is the empty default, which shows that "a" did
    // not land in "dir".
    std::string dir;
  } rows[] = {
      {{"--di", "a"}, Kind::kOk, "a"},    // "--dir" and "--directory": one option
      {{"--dire", "a"}, Kind::kOk, "a"},  // "--directory" only
      {{"--dir", "a"}, Kind::kOk, "a"},   // exact, though also a prefix of "--directory"
      {{"--d", "a"}, Kind::kError, ""},   // "--dir" or "--debug"
      {{"--de", "a"}, Kind::kOk, ""},     // "--debug"
  };
  for (const auto& row : rows) {
    const ParseResult result = parser.Parse(row.args);
    ASSERT_EQ(result.kind, row.kind) << Joined(row.args) << " " << result.message;
    if (row.kind == Kind::kOk) {
      EXPECT_EQ(result.values.texts.at("dir"), row.dir) << Joined(row.args);
    }
  }
}

// The refused spellings are those Parse could not tell apart from something else: "=" separates a
// value, "-5" reads as a negative number, and a bare "-" or "--" is a plain word. An integer
// default goes through the same kind of check as a typed value, so an empty one is refused, though
// a text option may have it.
TEST(OptionParserTest, RefusesBadDeclarations) {
  const struct {
    std::string name;
    Option declared;
  } rows[] = {
      {"no spellings", {{}, "x", ValueKind::kText, "", "", ""}},
      {"no dash", {{"p"}, "x", ValueKind::kText, "", "", ""}},
      {"only a dash", {{"-"}, "x", ValueKind::kText, "", "", ""}},
      {"only dashes", {{"--"}, "x", ValueKind::kText, "", "", ""}},
      {"equals sign", {{"-a=b"}, "x", ValueKind::kText, "", "", ""}},
      {"negative number", {{"-5"}, "x", ValueKind::kText, "", "", ""}},
      {"empty spelling", {{""}, "x", ValueKind::kText, "", "", ""}},
      {"taken by another option", {{"-k"}, "x", ValueKind::kText, "", "", ""}},
      {"twice in one option", {{"-y", "-y"}, "x", ValueKind::kText, "", "", ""}},
      {"value option without name", {{"-y"}, "", ValueKind::kText, "", "", ""}},
      {"integer default not a number", {{"-y"}, "y", ValueKind::kInteger, "8001x", "", ""}},
      {"integer without default", {{"-y"}, "y", ValueKind::kInteger, "", "", ""}},
  };
  for (const auto& row : rows) {
    OptionParser parser("prog");
    // Gives the "taken by another option" row something to collide with, and lets the end of the
    // loop show that an earlier option survives a refusal.
    parser.Add({{"-k"}, "k", ValueKind::kText, "", "", ""});
    EXPECT_THROW(parser.Add(row.declared), std::invalid_argument) << row.name;
    // A refused declaration leaves the parser as it was.
    EXPECT_EQ(parser.Parse({"-y", "1"}).kind, Kind::kError) << row.name;
    EXPECT_EQ(parser.Parse({"-k", "1"}).kind, Kind::kOk) << row.name;
  }
}

// The usage line shows an option's first spelling, and the list below shows all of them. The
// placeholder is the last field if set ("FILE"), otherwise the name in capitals ("port" gives
// PORT). A line feed in the help text starts another line with the same indent, and the help
// option supplies its own text when none is given.
TEST(OptionParserTest, HelpTextLayout) {
  OptionParser parser("prog");
  parser.SetDescription("Does things.");
  parser.Add({{"-h", "--help"}, "", ValueKind::kHelp, "", "", ""});
  parser.Add({{"-p", "--port"}, "port", ValueKind::kInteger, "1", "the port\nsecond line", ""});
  parser.Add({{"-o"}, "out", ValueKind::kText, "", "where to", "FILE"});
  EXPECT_EQ(parser.HelpText(),
            "usage: prog [-h] [-p PORT] [-o FILE]\n"
            "\n"
            "Does things.\n"
            "\n"
            "options:\n"
            "  -h, --help\n"
            "        show this help message and exit\n"
            "  -p PORT, --port PORT\n"
            "        the port\n"
            "        second line\n"
            "  -o FILE\n"
            "        where to\n");
  EXPECT_EQ(parser.ErrorText("bad thing"),
            "usage: prog [-h] [-p PORT] [-o FILE]\n"
            "prog: error: bad thing\n");
}

// The given usage text goes out unchanged, escape sequences included, in both the help and the
// error text; the option list is still generated from the declarations.
TEST(OptionParserTest, SetUsageReplacesTheGeneratedLine) {
  OptionParser parser = ServerLikeParser();
  parser.SetUsage("prog [-p(port)] \x1b[1mbold\x1b[0m");
  const std::string help = parser.HelpText();
  // rfind with position 0 tests for a prefix: it can match at the very start and nowhere else.
  EXPECT_EQ(help.rfind("usage: prog [-p(port)] \x1b[1mbold\x1b[0m\n", 0), 0u) << help;
  for (const std::string part :
       {"-h, --help\n", "-p PORT, --p PORT, -port PORT, --port PORT\n", "        the port\n",
        "-dir DIR, --dir DIR\n", "        the folder\n",
        "-s SHARE, --s SHARE, -S SHARE, --S SHARE\n", "        the share\n"}) {
    EXPECT_NE(help.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(parser.ErrorText("x"), "usage: prog [-p(port)] \x1b[1mbold\x1b[0m\nprog: error: x\n");
}

}  // namespace
