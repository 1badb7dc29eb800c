// Opens COUNT connections to 127.0.0.1:PORT that never send a byte, as any local user can,
// and waits until the server has closed every one. Prints "closed N of COUNT" as they close
// (the last line "closed COUNT of COUNT"), then holds its own ends open until it is ended or
// LIMIT seconds have passed since its start. Exits 1 when the server did not close them all
// within LIMIT seconds.
// Usage: hold_connections PORT COUNT LIMIT
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const int port = std::atoi(argv[1]);
  const std::size_t count = std::strtoul(argv[2], nullptr, 10);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[3]));
  // This side needs more descriptors than the server it starves.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur < count + 16) {
    std::printf("cannot open %zu descriptors\n", count);
    return 2;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<pollfd> fds;
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)) {
      std::printf("connect %zu failed: errno %d\n", i, errno);
      return 2;
    }
    fds.push_back({fd, POLLIN | POLLRDHUP, 0});
  }
  std::printf("opened %zu\n", count);
  std::fflush(stdout);
  std::size_t closed = 0;
  while (closed < count && std::chrono::steady_clock::now() < end) {
    if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
    const std::size_t before = closed;
    for (auto& p : fds) {
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) continue;
      char byte;
      if (::recv(p.fd, &byte, 1, MSG_DONTWAIT) > 0) continue;  // an answer: not ours to read
      p.fd = -p.fd - 1;                                        // kept open, no longer watched
      ++closed;
    }
    if (closed != before) {
      std::printf("closed %zu of %zu\n", closed, count);
      std::fflush(stdout);
    }
  }
  if (closed < count) return 1;
  while (std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}
