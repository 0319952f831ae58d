/*
 * Checks the whole text AddressHint returns for a host name, its resolved IPv4 address if there is
 * one, the machine's LAN addresses and a colour flag. A table of cases compares the output byte
 * for byte, so wording, spacing and line breaks are all fixed here. A second test takes uncoloured
 * output alone and requires that it holds no escape byte.
 */
#include "server/address_hint.h"

#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// One call and its exact result: the four fields between label and expected are the arguments of
// AddressHint, in order. An empty resolved stands for a name with no IPv4 address, which changes
// the opening line and, when a LAN address exists, turns "replace its line" into "add this line".
struct Row {
  const char* label;
  std::string hostName;
  std::optional<std::string> resolved;
  std::vector<InterfaceAddress> lan;
  bool colour;
  std::string expected;
};

TEST(AddressHintTest, NamesTheAddressTheLanAddressesAndTheFix) {
  // Shared by the four rows that have a LAN address. The rows without one end with the advice to
  // connect, and show neither a hosts line nor this check.
  const std::string check = "then check that the name resolves to that address, and start again:\n";
  const Row rows[] = {
      {"loopback, one LAN address", "myhost", "127.0.1.1", {{"wlan0", "192.168.1.20"}}, false,
       "\nThe host name \"myhost\" resolves to 127.0.1.1, a loopback address:\n"
       "other devices cannot reach this machine there.\n"
       "This machine's LAN addresses:\n"
       "    192.168.1.20  wlan0\n"
       "To fix it, replace its 127.0.1.1 line in /etc/hosts (as root) with:\n"
       "    192.168.1.20 myhost\n" +
           check + "    getent ahostsv4 \"$(hostname)\"\n"},
      {"several addresses: aligned, the first one in the fix",
       "myhost",
       "127.0.0.1",
       {{"eth0", "10.0.0.5"}, {"wlan0", "192.168.100.200"}},
       false,
       "\nThe host name \"myhost\" resolves to 127.0.0.1, a loopback address:\n"
       "other devices cannot reach this machine there.\n"
       "This machine's LAN addresses:\n"
       "    10.0.0.5         eth0\n"
       "    192.168.100.200  wlan0\n"
       "To fix it, replace its 127.0.0.1 line in /etc/hosts (as root) with:\n"
       "    10.0.0.5 myhost\n" +
           check + "    getent ahostsv4 \"$(hostname)\"\n"},
      {"no IPv4 address at all", "myhost", std::nullopt, {{"wlan0", "192.168.1.20"}}, false,
       "\nThe host name \"myhost\" has no IPv4 address.\n"
       "This machine's LAN addresses:\n"
       "    192.168.1.20  wlan0\n"
       "To fix it, add this line to /etc/hosts (as root):\n"
       "    192.168.1.20 myhost\n" +
           check + "    getent ahostsv4 \"$(hostname)\"\n"},
      {"no LAN address", "myhost", "127.0.1.1", {}, false,
       "\nThe host name \"myhost\" resolves to 127.0.1.1, a loopback address:\n"
       "other devices cannot reach this machine there.\n"
       "No LAN address was found: no network interface that is up has one.\n"
       "Connect this machine to the network (Wi-Fi, cable or hotspot), then start again.\n"},
      {"a terminal: the lines to copy in yellow", "笔记本", "127.0.1.1",
       {{"wlan0", "192.168.1.20"}}, true,
       "\nThe host name \"笔记本\" resolves to 127.0.1.1, a loopback address:\n"
       "other devices cannot reach this machine there.\n"
       "This machine's LAN addresses:\n"
       "    192.168.1.20  wlan0\n"
       "To fix it, replace its 127.0.1.1 line in /etc/hosts (as root) with:\n"
       "    \x1b[33m192.168.1.20 笔记本\x1b[0m\n" +
           check + "    \x1b[33mgetent ahostsv4 \"$(hostname)\"\x1b[0m\n"},
      {"a host name that cannot be read", "", std::nullopt, {}, false,
       "\nThe host name \"(unknown)\" has no IPv4 address.\n"
       "No LAN address was found: no network interface that is up has one.\n"
       "Connect this machine to the network (Wi-Fi, cable or hotspot), then start again.\n"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(AddressHint(row.hostName, row.resolved, row.lan, row.colour), row.expected)
        << row.label;
  }
}

TEST(AddressHintTest, PlainTextHasNoEscapeSequence) {
  std::string hint = AddressHint("h", "127.0.1.1", {{"eth0", "10.0.0.5"}}, false);
  EXPECT_EQ(hint.find('\x1b'), std::string::npos) << hint;
}

}  // namespace
