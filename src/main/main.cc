// The entry: clear the terminal, keep index.html current, read the command
// line, show the banner, then build and run the server under the failure
// guard.
#include <atomic>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "main/failure.h"
#include "main/page_template.h"
#include "platform/console/console.h"
#include "platform/http/daemon.h"
#include "platform/http/spool.h"
#include "server/server.h"
#include "utils/utils.h"

namespace {

// Where start-up stands, for the interrupt key.
std::atomic<bool> guarded{false};

void cls(System& system) { system.RunShell("clear"); }

void OnInterrupt() {
  // Before the guard an interrupt ends the program as it would by default;
  // under the guard, before serving, it is a start-up failure.
  if (!guarded.load()) console::Exit(130);
  ShowFailureBlock();
}

}  // namespace

int main(int argc, char** argv) {
  console::BlockInterrupt();
  console::WatchInterrupt(OnInterrupt);
  http::SpooledFile::CaptureUmask();
  http::Daemon::RaiseFileLimit();
  static RealSystem system(kStopPrompt);
  std::vector<std::string> args(argv, argv + argc);
  if (args.empty()) args.push_back("lanpass");

  // clear the terminal
  cls(system);
  // bring index.html up to date
  try {
    Verificate();
  } catch (const TemplateFileError& error) {
    console::PrintError("\x1b[31m* 无法写入页面模板 ./index.html: " + std::string(error.what()) +
                        "\x1b[0m\n");
    console::Exit(1);
  }
  // read the command line; help and option errors end the program here
  Settings settings = UTILS::GetParameters(args, system);
  // show the settings in effect
  UTILS::Tips(settings, args[0]);
  // from here on, every failure ends in the failure block
  guarded = true;
  try {
    console::Print(std::string(75, '-') + "\n");
    SERVER server(settings.port, settings.sharingDirectory, settings.staticDirectory, system);
    server.Run();
  } catch (...) {
    ShowFailureBlock();
  }
  console::Exit(0);
}
