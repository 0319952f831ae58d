// The seam between the program and the machine: host lookup, the names the
// machine goes by, the shell, the clock and console stops. One real
// implementation (RealSystem); tests pass a fake that resolves to a chosen
// address or records a stop instead of ending.
#ifndef PLATFORM_SYSTEM_H_
#define PLATFORM_SYSTEM_H_

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// An IPv4 address of one of the machine's network interfaces.
struct InterfaceAddress {
  std::string interface;  // "wlan0"
  std::string address;    // dotted decimal
  bool operator==(const InterfaceAddress& other) const {
    return interface == other.interface && address == other.address;
  }
};

class System {
 public:
  virtual ~System() = default;
  // The first IPv4 address the name service gives for the machine's own host
  // name, in dotted decimal; nullopt when there is none. The real system
  // throws console::Interrupted as soon as the interrupt key is pressed
  // (before or during the lookup), leaving the lookup to finish alone.
  virtual std::optional<std::string> HostAddress() = 0;
  // The machine's own host name as the system reports it (no lookup);
  // nullopt when it cannot be read.
  virtual std::optional<std::string> HostName() = 0;
  // The machine's fully qualified name: the canonical name the name service
  // gives for its host name ("myhost.fritz.box"; what "hostname -f" shows),
  // nullopt when there is none. Interrupted as HostAddress is.
  virtual std::optional<std::string> FullName() = 0;
  // The text of the resolver's configuration (/etc/resolv.conf); nullopt
  // when it cannot be read.
  virtual std::optional<std::string> ResolverConfig() = 0;
  // The IPv4 addresses of the interfaces that are up, loopback ones left
  // out, in the system's order; empty when there are none (or no list).
  virtual std::vector<InterfaceAddress> LanAddresses() = 0;
  // Runs a command through the system shell, output to the terminal; returns
  // its wait status, or -1 when the shell cannot be started.
  virtual int RunShell(const std::string& command) = 0;
  // Runs a command through the shell and captures its standard output
  // (standard error goes to the terminal); nullopt when the shell cannot be
  // started or its output not read.
  virtual std::optional<std::string> CaptureShell(const std::string& command) = 0;
  // The system clock.
  virtual timespec Now() = 0;
  // Prints `message` and a line feed, then `aside` (when not empty) on
  // standard error, then the stop prompt, reads one line and ends the program
  // with status 0. Never returns in the real system; a fake may throw
  // instead.
  [[noreturn]] virtual void ConsoleStop(const std::string& message,
                                        const std::string& aside = "") = 0;
};

// The machine itself. Thread-safe. `stopPrompt` is printed, without a line
// break, before a console stop reads its line.
class RealSystem : public System {
 public:
  explicit RealSystem(std::string stopPrompt) : stopPrompt_(std::move(stopPrompt)) {}
  std::optional<std::string> HostAddress() override;
  std::optional<std::string> HostName() override;
  std::optional<std::string> FullName() override;
  std::optional<std::string> ResolverConfig() override;
  std::vector<InterfaceAddress> LanAddresses() override;
  int RunShell(const std::string& command) override;
  std::optional<std::string> CaptureShell(const std::string& command) override;
  timespec Now() override;
  [[noreturn]] void ConsoleStop(const std::string& message, const std::string& aside = "") override;

 private:
  std::string stopPrompt_;
};

// The domains a resolver configuration (the text of resolv.conf) appends to
// short names: the names of its last "domain" or "search" line (the last of
// the two wins, as for the resolver; "domain" names one), in their order,
// lower-cased, a trailing dot removed, the root (".") left out. A keyword
// starts its line; "#" or ";" starts a comment. Empty without either line.
std::vector<std::string> ResolverDomains(std::string_view config);

// The machine's own domains, each once, lower-cased: the domain of its full
// name (what follows the first label), then the resolver's.
std::vector<std::string> OwnDomains(System& system);

#endif  // PLATFORM_SYSTEM_H_
