// The IPv4 loopback address at a port, for unit tests that open sockets.
#ifndef TESTS_UNIT_LOOPBACK_H_
#define TESTS_UNIT_LOOPBACK_H_

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

inline sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

#endif  // TESTS_UNIT_LOOPBACK_H_
