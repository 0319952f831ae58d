/*
 * Turns the command line into Settings and prepares the start-up banner. GetParameters builds the
 * parser, parses the words after the program's own, and either ends the process (help or an error)
 * or passes the values to SettingsFrom. The option names given to the parser are the keys
 * SettingsFrom looks up, so the two must change together. The folder defaults are worked out
 * through System while the parser is built, so the desktop is queried even when both folders are
 * given.
 */
#include "utils/options.h"

#include <vector>

#include "platform/cli/option_parser.h"
#include "platform/console/console.h"
#include "utils/utils.h"

namespace {

constexpr char kPortHelp[] = "HTTP 服务端口, 示例:\x1b[032m -p 8001 \x1b[0m";
constexpr char kStaticHelp[] =
    "静态文件保存目录, 示例:\x1b[032m -dir C:/Users/XXX/SaveToHere \x1b[0m";
constexpr char kSharingHelp[] =
    "共享文件夹目录, 可以不设置共享, 示例:\x1b[032m -s C:\\Users\\XXX\\Sharing \x1b[0m";
constexpr char kDesktopQuery[] = "xdg-user-dir DESKTOP_DIR";
constexpr char kDefaultFolderName[] = "SaveToHere";

// A folder default: the desktop folder, the path separator, "SaveToHere".
std::string DefaultFolder(System& system) {
  // A desktop path of "/home" gives "/home/SaveToHere"; an empty one gives "/SaveToHere", directly
  // under the root.
  return UTILS::GetDesktopPath(system) + "/" + kDefaultFolderName;
}

}  // namespace

cli::OptionParser BuildOptionParser(const std::string& argv0, System& system) {
  cli::OptionParser parser(argv0);
  parser.SetUsage(argv0 + " [-h(查看帮助)] [-p(端口号)] [-dir(保存路径)] [-s(共享路径)]");
  parser.SetDescription(
      "\x1b[033m自定义参数工具(建议使用反斜杠 \"/\" 号)\x1b[0m --> 使用示例:\x1b[032m " + argv0 +
      " -p 8001 -s C:\\Users\\XXX\\Sharing \x1b[0m");
  parser.Add({{"-h", "--help"}, "", cli::ValueKind::kHelp, "", "", ""});
  parser.Add(
      {{"-p", "--p", "-port", "--port"}, "port", cli::ValueKind::kInteger, "8001", kPortHelp, ""});
  // Two separate queries, the save folder's first.
  const std::string staticDefault = DefaultFolder(system);
  parser.Add({{"-dir", "--dir"},
              "staticDirectory",
              cli::ValueKind::kText,
              staticDefault,
              kStaticHelp,
              ""});
  const std::string sharingDefault = DefaultFolder(system);
  parser.Add({{"-s", "--s", "-S", "--S"},
              "sharingDirectory",
              cli::ValueKind::kText,
              sharingDefault,
              kSharingHelp,
              ""});
  return parser;
}

Settings SettingsFrom(const cli::Values& values) {
  Settings settings;
  // The port is declared kInteger and the folders kText, which decides the map each is read from;
  // at() throws if a name is absent.
  settings.port = values.integers.at("port");
  settings.sharingDirectory = values.texts.at("sharingDirectory");
  settings.staticDirectory = values.texts.at("staticDirectory");
  return settings;
}

Settings UTILS::GetParameters(const std::vector<std::string>& args, System& system) {
  console::Print("\n");
  const std::string argv0 = args.empty() ? "" : args.front();
  const cli::OptionParser parser = BuildOptionParser(argv0, system);
  // With no arguments at all, begin() + 1 would point past the end, so the offset is then 0 and
  // the list is empty.
  const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  const cli::ParseResult result = parser.Parse(rest);
  if (result.kind == cli::ParseResult::Kind::kHelp) {
    console::Print(parser.HelpText());
    // The code below counts on Exit not returning: a help result would otherwise reach
    // SettingsFrom.
    console::Exit(0);
  }
  if (result.kind == cli::ParseResult::Kind::kError) {
    console::PrintError(parser.ErrorText(result.message));
    console::Exit(2);
  }
  return SettingsFrom(result.values);
}

std::string UTILS::GetDesktopPath(System& system) {
  const std::optional<std::string> output = system.CaptureShell(kDesktopQuery);
  if (!output) return "/home";
  const std::size_t begin = output->find_first_not_of('\n');
  // Output that is empty or only line feeds has nothing to keep, and end - begin below needs a
  // real start.
  if (begin == std::string::npos) return "";
  const std::size_t end = output->find_last_not_of('\n');
  // For "\n/home/u/Desktop\n" begin is 1 and end is 15, so 15 characters are kept. Spaces and
  // inner line feeds stay.
  return output->substr(begin, end - begin + 1);
}

// Slashes are changed only in the text shown; the settings keep their folders as given.
std::string UTILS::TipsText(const Settings& settings, const std::string& argv0) {
  return "\x1b[033m【Morvane】\x1b[0m\n"
         "注意事项:\n"
         "\t1. 确保在同一网段下, 如同一热点或 WIFI 等\n"
         "\t2. 涉及到路径问题, 建议使用英文反斜杠号或使用双引号\n"
         "\t3. 设置好的目录, 系统会自动创建文件夹, 不必人为创建\n"
         "\t4. 共享文件夹不易过大, 加载需要一定时间\n"
         "初始化默认配置:\n"
         "\t1. port = " +
         std::to_string(settings.port) +
         "\n\t2. sharingDirectory = " + SlashBackslash(settings.sharingDirectory) +
         "\n\t3. staticDirectory = " + SlashBackslash(settings.staticDirectory) +
         "\n若更改配置, 在终端输入\x1b[036m " + argv0 + " --h \x1b[0m查看文档...\n";
}

void UTILS::Tips(const Settings& settings, const std::string& argv0) {
  console::Print(TipsText(settings, argv0));
}

// Works on its own copy, byte by byte; in UTF-8 no multi-byte character contains the backslash
// byte, so Chinese names stay intact.
std::string UTILS::SlashBackslash(std::string text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}
