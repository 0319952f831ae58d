// A System for unit tests: answers what the test sets, records what the code
// asked, and throws ConsoleStopped instead of ending the process.
#ifndef TESTS_UNIT_FAKE_SYSTEM_H_
#define TESTS_UNIT_FAKE_SYSTEM_H_

#include <ctime>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/system.h"

// Thrown by FakeSystem::ConsoleStop in place of ending the program.
struct ConsoleStopped {
  std::string message;
  std::string aside;
};

class FakeSystem : public System {
 public:
  // HostAddress answers this.
  std::optional<std::string> hostAddress;
  // HostName answers this.
  std::optional<std::string> hostName = "lanhost";
  // FullName answers this.
  std::optional<std::string> fullName;
  // ResolverConfig answers this: a home router's resolver, whose domain the
  // server's screen takes as the machine's own ("lanhost.fritz.box").
  std::optional<std::string> resolverConfig = "nameserver 192.168.178.1\nsearch fritz.box\n";
  // CaptureShell answers the front of `captureQueue` (removing it) while it
  // has any, and `captureOutput` after that.
  std::deque<std::optional<std::string>> captureQueue;
  std::optional<std::string> captureOutput;
  std::vector<std::string> captureCommands;  // every CaptureShell command
  // RunShell records each command and answers `shellStatus`.
  std::vector<std::string> shellCommands;
  int shellStatus = 0;
  // Now answers this.
  timespec now{};
  // LanAddresses answers this.
  std::vector<InterfaceAddress> lanAddresses;

  std::optional<std::string> HostAddress() override { return hostAddress; }
  std::optional<std::string> HostName() override { return hostName; }
  std::optional<std::string> FullName() override { return fullName; }
  std::optional<std::string> ResolverConfig() override { return resolverConfig; }
  std::vector<InterfaceAddress> LanAddresses() override { return lanAddresses; }
  int RunShell(const std::string& command) override {
    shellCommands.push_back(command);
    return shellStatus;
  }
  std::optional<std::string> CaptureShell(const std::string& command) override {
    captureCommands.push_back(command);
    if (captureQueue.empty()) return captureOutput;
    std::optional<std::string> answer = captureQueue.front();
    captureQueue.pop_front();
    return answer;
  }
  timespec Now() override { return now; }
  [[noreturn]] void ConsoleStop(const std::string& message,
                                const std::string& aside = "") override {
    throw ConsoleStopped{message, aside};
  }
};

#endif  // TESTS_UNIT_FAKE_SYSTEM_H_
