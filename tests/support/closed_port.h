#pragma once

// A loopback port that nothing listens on.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace orrery::test {

// A TCP port on 127.0.0.1 that the system found free and that nothing
// listens on: bound and released at once, so a connection to it is refused.
// Also the port to hand a child process that must listen on a port of its
// own; another process may take it meanwhile, so such a start may have to be
// tried again. Throws std::runtime_error when the system gives no port.
// Safe from any thread.
inline uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("closed_port: socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  const int error = errno;
  ::close(fd);
  if (!bound) throw std::runtime_error(std::string("closed_port: ") + std::strerror(error));
  return ntohs(addr.sin_port);
}

}  // namespace orrery::test
