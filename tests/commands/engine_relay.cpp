// A stand-in llama-server for the summary tests, installed as `llama-server`: it listens on
// 127.0.0.1 at the --port of the engine's command line and relays every connection, byte
// for byte, to 127.0.0.1:PARLOWEN_RELAY_PORT, where the test's own loopback server answers
// /health and the chat requests (and records them). Without that variable it exits at once
// with status 1, as an engine that cannot load its model does.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/loopback_listener.h"

namespace {

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Copies both ways until the upstream server has answered and closed, or either side fails.
void relay(int client, std::uint16_t upstream_port) {
  const int upstream = connect_to(upstream_port);
  if (upstream >= 0) {
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    char buf[16384];
    for (bool open = true; open;) {
      if (::poll(fds, 2, -1) < 0) break;
      for (int i = 0; i < 2 && open; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
        open = r > 0 && write_all(fds[1 - i].fd, buf, static_cast<std::size_t>(r));
      }
    }
    ::close(upstream);
  }
  ::close(client);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
  }
  const char* upstream = std::getenv("PARLOWEN_RELAY_PORT");
  if (upstream == nullptr) return 1;
  const auto upstream_port = static_cast<std::uint16_t>(std::atoi(upstream));

  const int listener = parlowen::test::listen_on_loopback(static_cast<std::uint16_t>(port));
  if (listener < 0) return 1;
  for (;;) {
    const int conn = ::accept(listener, nullptr, nullptr);
    if (conn >= 0) std::thread(relay, conn, upstream_port).detach();
  }
}
