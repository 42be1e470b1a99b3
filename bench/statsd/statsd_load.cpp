// A paced loopback UDP statsd load: `rate` datagrams per second of
// `per` metrics each (names from `names` distinct ones, `tags` tags each),
// for `seconds`; `--tags 0` sends untagged lines. Prints the datagrams
// actually sent, the seconds it took and the sum of the counter values
// sent (what a peer's counters must add up to).
//
//   kelvane-statsd-load --port 8125 --rate 20000 --per 20 --seconds 10
//   kelvane-statsd-load --socket /run/statsd.sock --rate 20000   # a Unix datagram socket
//
// Bursts, as a busy client flushes: `--burst N --gap-ms G` sends N
// datagrams one a call at `rate` a second (0: as fast as it can), then
// sends nothing for G ms, and again. `--count C` ends after C datagrams
// instead of `seconds`; `--line TEXT --variants K` sends TEXT with its "%d"
// replaced by 0 to K-1 in turn instead of the generated names (the value
// after its first ':' is the one summed):
//
//   kelvane-statsd-load --port 8125 --rate 100000 --burst 1000 --gap-ms 20 --count 100000
//                       --line 'bar.burst:1|c|#k:%d' --variants 50
//
// Receivers in turns: `--target PORT=LINE`, given more than once, sends the
// same bursts (C datagrams of LINE each, G ms apart) to every target from
// a thread of its own, the targets' first bursts staggered by a fraction
// of the period (a burst's time at `rate` plus G) so that each takes its
// bursts while the others are idle, during the same seconds. One line per
// target: its port, then the three figures above.
//
//   kelvane-statsd-load --rate 100000 --burst 1000 --gap-ms 20 --count 100000 --variants 50
//                       --target '18135=bar.burst:1|c|#k:%d' --target '18136=bar.burst.%d:1|c'
//
// On a Unix socket a send waits while the receiver's queue is full, so
// nothing is lost there; the rate then falls behind instead.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The datagrams of `line`: its "%d" replaced by 0 to variants-1, each with
// the value after its first ':'.
void lineGrams(const std::string& line, int variants, std::vector<std::string>& grams, std::vector<long long>& values) {
  const size_t colon = line.find(':');
  const long long value = colon == std::string::npos ? 0 : std::atoll(line.c_str() + colon + 1);
  const size_t mark = line.find("%d");
  for (int g = 0; g < variants; ++g) {
    std::string d = line;
    if (mark != std::string::npos) d.replace(mark, 2, std::to_string(g));
    grams.push_back(std::move(d));
    values.push_back(value);
  }
}

// A UDP socket connected to the loopback port, with a large send buffer;
// -1 (and the error printed) when it cannot be made.
int udpSocket(int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    std::perror("connect");
    if (fd >= 0) ::close(fd);
    return -1;
  }
  int sndbuf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
  return fd;
}

// One burst of `n` datagrams, one a call, paced at `rate` a second by a
// spin (a sleep is far coarser than the gap between two; 0: unpaced).
void sendBurst(int fd, const std::vector<std::string>& grams, const std::vector<long long>& values, long long n,
               double rate, size_t& next, long long& sent, long long& failed, long long& valueSum) {
  const auto burstStart = Clock::now();
  for (long long i = 0; i < n; ++i) {
    if (rate > 0) {
      const auto due = burstStart + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(static_cast<double>(i) / rate));
      while (Clock::now() < due) {}
    }
    const std::string& d = grams[next];
    if (::send(fd, d.data(), d.size(), 0) >= 0) {
      valueSum += values[next];
      ++sent;
    } else {
      ++failed;
    }
    next = (next + 1) % grams.size();
  }
}

struct Target {
  int port = 0;
  std::vector<std::string> grams;
  std::vector<long long> values;
  long long sent = 0, failed = 0, valueSum = 0;
  double took = 0;
};

// The targets' bursts in turns: target i's thread starts its first burst
// i k-ths of a period (a burst's time at `rate` plus the gap) after the
// first target's, then sends as the single-port mode does, a burst and the
// gap. Paced bursts all take the same time, so the turns keep apart.
int sendInTurns(std::vector<Target>& targets, long long count, int burst, double rate, double gapMs) {
  std::vector<int> fds;
  for (const Target& t : targets) {
    fds.push_back(udpSocket(t.port));
    if (fds.back() < 0) return 1;
  }
  const double periodMs = gapMs + (rate > 0 ? 1000.0 * burst / rate : 0);
  const auto start = Clock::now();
  const size_t k = targets.size();
  std::vector<std::thread> threads;
  for (size_t i = 0; i < k; ++i) {
    threads.emplace_back([&, i] {
      Target& t = targets[i];
      ::pthread_setname_np(::pthread_self(), ("load-" + std::to_string(t.port)).substr(0, 15).c_str());
      std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double, std::milli>(periodMs * i / k)));
      size_t next = 0;
      while (t.sent + t.failed < count) {
        sendBurst(fds[i], t.grams, t.values, std::min<long long>(burst, count - t.sent - t.failed), rate, next, t.sent,
                  t.failed, t.valueSum);
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(gapMs));
      }
      t.took = std::chrono::duration<double>(Clock::now() - start).count();
    });
  }
  for (auto& th : threads) th.join();
  for (size_t i = 0; i < k; ++i) {
    std::printf("%d %lld %.3f %lld\n", targets[i].port, targets[i].sent, targets[i].took, targets[i].valueSum);
    ::close(fds[i]);
  }
  return 0;
}

struct Options {
  int port = 8125, per = 1, names = 1000, tags = 10, burst = 0, variants = 1;
  double rate = 10000, seconds = 10, gapMs = 0;
  long long count = 0;
  std::string socketPath, line;
  std::vector<std::string> targetTexts;
};

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--port") o.port = std::atoi(v);
    if (k == "--rate") o.rate = std::atof(v);
    if (k == "--per") o.per = std::atoi(v);
    if (k == "--seconds") o.seconds = std::atof(v);
    if (k == "--names") o.names = std::atoi(v);
    if (k == "--tags") o.tags = std::atoi(v);
    if (k == "--socket") o.socketPath = v;
    if (k == "--burst") o.burst = std::atoi(v);
    if (k == "--gap-ms") o.gapMs = std::atof(v);
    if (k == "--count") o.count = std::atoll(v);
    if (k == "--line") o.line = v;
    if (k == "--variants") o.variants = std::atoi(v);
    if (k == "--target") o.targetTexts.push_back(v);
  }
  return o;
}

// The --target mode: each PORT=LINE parsed, then the turns sent.
int runTargets(const Options& o) {
  if (o.burst <= 0 || o.count <= 0) {
    std::fprintf(stderr, "--target takes --burst and --count\n");
    return 2;
  }
  std::vector<Target> targets(o.targetTexts.size());
  for (size_t i = 0; i < o.targetTexts.size(); ++i) {
    const std::string& text = o.targetTexts[i];
    const size_t eq = text.find('=');
    const auto [end, ec] = std::from_chars(text.data(), text.data() + std::min(eq, text.size()), targets[i].port);
    if (eq == std::string::npos || ec != std::errc() || end != text.data() + eq || targets[i].port <= 0 ||
        targets[i].port > 65535) {
      std::fprintf(stderr, "--target wants PORT=LINE, not %s\n", text.c_str());
      return 2;
    }
    lineGrams(text.substr(eq + 1), o.variants, targets[i].grams, targets[i].values);
  }
  return sendInTurns(targets, o.count, o.burst, o.rate, o.gapMs);
}

// Ready-made datagrams, cycled: every name appears, values vary.
void generatedGrams(const Options& o, std::vector<std::string>& grams, std::vector<long long>& gramValues) {
  constexpr int kGrams = 4096;
  int metric = 0;
  for (int g = 0; g < kGrams; ++g) {
    std::string d;
    long long values = 0;
    for (int m = 0; m < o.per; ++m, ++metric) {
      if (m > 0) d += '\n';
      const int value = 1 + metric % 97;
      values += value;
      d += "bench.metric." + std::to_string(metric % o.names) + ":" + std::to_string(value) + "|c";
      if (o.tags > 0) d += "|#";
      for (int t = 0; t < o.tags; ++t) {
        if (t > 0) d += ',';
        d += "tag" + std::to_string(t) + ":value" + std::to_string((metric + t) % 7);
      }
    }
    grams.push_back(std::move(d));
    gramValues.push_back(values);
  }
}

// A Unix datagram socket connected to `path`, or the UDP one; -1 (and the
// error printed) when it cannot be made.
int openSocket(const Options& o) {
  if (o.socketPath.empty()) return udpSocket(o.port);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::strncpy(to.sun_path, o.socketPath.c_str(), sizeof(to.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    std::perror("connect");
    return -1;
  }
  int sndbuf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
  return fd;
}

// What a run sent: the datagrams sent, those the socket refused (counted
// towards --count) and the sum of the values sent.
struct Sent {
  long long sent = 0, failed = 0, valueSum = 0;
  size_t next = 0;
};

// Up to `due` datagrams, in sendmmsg calls of at most 64.
void sendDue(int fd, const std::vector<std::string>& grams, const std::vector<long long>& gramValues, long long due,
             Sent& s) {
  constexpr int kChunk = 64;
  mmsghdr msgs[kChunk];
  iovec iovs[kChunk];
  while (due > 0) {
    const int n = static_cast<int>(due < kChunk ? due : kChunk);
    const size_t first = s.next;
    for (int i = 0; i < n; ++i) {
      const std::string& d = grams[s.next];
      s.next = (s.next + 1) % grams.size();
      iovs[i].iov_base = const_cast<char*>(d.data());
      iovs[i].iov_len = d.size();
      std::memset(&msgs[i], 0, sizeof(msgs[i]));
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int r = ::sendmmsg(fd, msgs, static_cast<unsigned>(n), 0);
    if (r <= 0) {
      s.failed += n;
      return;
    }
    for (int i = 0; i < r; ++i) s.valueSum += gramValues[(first + static_cast<size_t>(i)) % grams.size()];
    s.next = (first + static_cast<size_t>(r)) % grams.size();
    s.sent += r;
    due -= r;
  }
}

// Bursts and gaps, or an even pace of `rate` a second, until --count
// datagrams or --seconds.
Sent sendAll(const Options& o, int fd, const std::vector<std::string>& grams, const std::vector<long long>& values,
             Clock::time_point start) {
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  Sent s;
  const auto over = [&] { return o.count > 0 ? s.sent + s.failed >= o.count : Clock::now() >= end; };
  while (o.burst > 0 && !over()) {
    const long long n = o.count > 0 ? std::min<long long>(o.burst, o.count - s.sent - s.failed) : o.burst;
    sendBurst(fd, grams, values, n, o.rate, s.next, s.sent, s.failed, s.valueSum);
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(o.gapMs));
  }
  while (o.burst <= 0 && !over()) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    long long due = static_cast<long long>(elapsed * o.rate) - s.sent;
    if (o.count > 0) due = std::min(due, o.count - s.sent - s.failed);
    if (due <= 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      continue;
    }
    sendDue(fd, grams, values, due, s);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseOptions(argc, argv);
  if (o.rate < 0 || (o.rate == 0 && o.burst <= 0) || o.variants < 1) {
    std::fprintf(stderr, "--rate must be positive (or 0 with --burst), --variants at least 1\n");
    return 2;
  }
  if (!o.targetTexts.empty()) return runTargets(o);
  std::vector<std::string> grams;
  std::vector<long long> gramValues;
  if (!o.line.empty()) {
    lineGrams(o.line, o.variants, grams, gramValues);
  } else {
    generatedGrams(o, grams, gramValues);
  }
  const int fd = openSocket(o);
  if (fd < 0) return 1;
  const auto start = Clock::now();
  const Sent s = sendAll(o, fd, grams, gramValues, start);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%lld %.3f %lld\n", s.sent, took, s.valueSum);
  return 0;
}
