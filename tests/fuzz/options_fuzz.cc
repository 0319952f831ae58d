// Fuzzes the command-line parser, declared as the program declares it, and
// the whole-number reader behind its integer options. The input is split into
// arguments at NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../unit/support/fake_system.h"
#include "fuzz_check.h"
#include "platform/cli/integer.h"
#include "platform/cli/option_parser.h"
#include "utils/options.h"

namespace {

const cli::OptionParser& Parser() {
  static const cli::OptionParser* parser = [] {
    FakeSystem system;
    system.captureOutput = "/home/user/Desktop\n";
    return new cli::OptionParser(BuildOptionParser("lanpass", system));
  }();
  return *parser;
}

void CheckInteger(const std::string& text) {
  std::optional<long long> value = cli::ParseInteger(text);
  if (value) {
    FUZZ_CHECK(cli::IsIntegerText(text));
    FUZZ_CHECK(cli::ParseInteger(std::to_string(*value)) == value);
  }
  cli::IsNegativeNumber(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string input(reinterpret_cast<const char*>(data), size);
  for (size_t start = 0; start <= input.size() && args.size() < 16;) {
    size_t end = input.find('\0', start);
    if (end == std::string::npos) end = input.size();
    args.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  for (const std::string& arg : args) CheckInteger(arg);

  cli::ParseResult result = Parser().Parse(args);
  switch (result.kind) {
    case cli::ParseResult::Kind::kOk:
      FUZZ_CHECK(result.values.integers.count("port") == 1);
      FUZZ_CHECK(result.values.texts.count("staticDirectory") == 1);
      FUZZ_CHECK(result.values.texts.count("sharingDirectory") == 1);
      break;
    case cli::ParseResult::Kind::kError:
      FUZZ_CHECK(!result.message.empty());
      // The message quotes arguments as typed; it adds no line break itself.
      if (input.find('\n') == std::string::npos) {
        FUZZ_CHECK(result.message.find('\n') == std::string::npos);
      }
      Parser().ErrorText(result.message);
      break;
    case cli::ParseResult::Kind::kHelp:
      break;
  }
  return 0;
}
