// The entry: clear the terminal, keep index.html current, read the command
// line, show the banner, then build and run the server under the failure
// guard.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "main/failure.h"
#include "main/page_template.h"
#include "platform/console/console.h"
#include "platform/http/service.h"
#include "platform/resources/process_limits.h"
#include "server/server.h"
#include "utils/utils.h"

namespace {

void cls(System& system) { system.RunShell("clear"); }

}  // namespace

int main(int argc, char** argv) {
  console::BlockInterrupt();
  // until the guard, the interrupt key ends the program with status 130
  console::WatchInterrupt();
  resources::RaiseFileLimit();
  // Never deleted, like the server below: handlers use it until the end.
  RealSystem& system = *new RealSystem(kStopPrompt);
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
  // from here on, every failure ends in the failure block; so does the
  // interrupt key until serving starts, and then it ends serving
  console::TakeInterrupt();
  try {
    console::Print(std::string(75, '-') + "\n");
    // Never deleted: the connection threads use the server and everything
    // it owns until the process ends.
    SERVER& server =
        *new SERVER(settings.port, settings.sharingDirectory, settings.staticDirectory, system);
    server.Run();
  } catch (const HostUnresolved& failure) {
    // what the operator can do about it comes with the block
    ShowFailureBlock(failure.hint);
  } catch (...) {
    ShowFailureBlock();
  }
  console::Exit(0);
}
