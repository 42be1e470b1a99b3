// The floor of the statsd comparison: a receiver that binds the UDP port and
// reads datagrams with recvmmsg into fixed buffers, and does nothing else
// with them. On SIGTERM or SIGINT it prints the datagrams and bytes read.
// With --pause-ms P it sleeps P milliseconds after each read that found
// something and then reads everything queued, as a batching listener does:
// the floor of the kernel's receive work alone at that pause.
//
//   kelvane-statsd-null --port 18127 [--pause-ms 10] &
//   kelvane-statsd-null --socket /tmp/null.sock &   # a Unix datagram socket instead
//   ... load ...; kill -TERM $!        # prints "datagrams bytes"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

volatile std::sig_atomic_t stopping = 0;

void OnSignal(int) { stopping = 1; }

}  // namespace

int main(int argc, char** argv) {
  int port = 8125;
  int pauseMs = 0;
  std::string socketPath;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--port") port = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--pause-ms") pauseMs = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--socket") socketPath = argv[i + 1];
  }
  // No SA_RESTART: the signal ends the blocking read.
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  int fd = -1;
  if (!socketPath.empty()) {
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::strncpy(at.sun_path, socketPath.c_str(), sizeof(at.sun_path) - 1);
    ::unlink(socketPath.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0) {
      std::perror("bind");
      return 1;
    }
  } else {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0) {
      std::perror("bind");
      return 1;
    }
  }
  // The same read size and batch as the agent's UDP listener.
  constexpr int kBatch = 64;
  constexpr size_t kBufferSize = 8192;
  std::vector<char> buffers(kBatch * kBufferSize);
  std::array<iovec, kBatch> iovs{};
  std::array<mmsghdr, kBatch> msgs{};
  long long datagrams = 0, bytes = 0;
  while (stopping == 0) {
    for (int i = 0; i < kBatch; ++i) {
      iovs[i].iov_base = buffers.data() + i * kBufferSize;
      iovs[i].iov_len = kBufferSize;
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // Paused: a full batch is read again at once, a short one ends the drain.
    const int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("recvmmsg");
      return 1;
    }
    datagrams += n;
    for (int i = 0; i < n; ++i) bytes += msgs[i].msg_len;
    if (pauseMs > 0 && n < kBatch) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  }
  std::printf("%lld %lld\n", datagrams, bytes);
  ::close(fd);
  if (!socketPath.empty()) ::unlink(socketPath.c_str());
  return 0;
}
