#include "pkg/trace/api/whole_request.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <vector>

#include "pkg/util/ascii.h"

namespace kelvane::trace::api {
namespace {

constexpr std::string_view kCRLF = "\r\n";

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (util::AsciiLower(a[i]) != util::AsciiLower(b[i])) return false;
  }
  return true;
}

// Whether `body` starts with a whole chunked body: chunks, the last (size 0)
// one, and the trailer section up to its empty line.
bool WholeChunkedIn(std::string_view body) {
  for (;;) {
    const size_t eol = body.find(kCRLF);
    if (eol == std::string_view::npos) return false;
    std::string_view line = body.substr(0, eol);
    line = TrimSpace(line.substr(0, line.find(';')));
    uint64_t size = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
    // A size that does not parse is refused by the parser at once.
    if (ec != std::errc() || end != line.data() + line.size() || line.empty()) return true;
    body.remove_prefix(eol + kCRLF.size());
    if (size == 0) {
      // The trailer section: header lines, then an empty one.
      if (body.starts_with(kCRLF)) return true;
      return body.find("\r\n\r\n") != std::string_view::npos;
    }
    // Compared without a sum that a huge size would wrap.
    if (body.size() < kCRLF.size() || body.size() - kCRLF.size() < size) return false;
    body.remove_prefix(size + kCRLF.size());
  }
}

}  // namespace

bool WholeRequestIn(std::string_view seen, size_t unseen) {
  const size_t headEnd = seen.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return false;
  std::string_view head = seen.substr(0, headEnd + kCRLF.size());
  const std::string_view rest = seen.substr(headEnd + 4);
  // Past the request line, one field a line.
  head.remove_prefix(head.find(kCRLF) + kCRLF.size());
  bool chunked = false;
  std::string_view length;
  while (!head.empty()) {
    const size_t eol = head.find(kCRLF);
    const std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + kCRLF.size());
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = TrimSpace(line.substr(0, colon));
    const std::string_view value = TrimSpace(line.substr(colon + 1));
    if (EqualFold(name, "Transfer-Encoding")) {
      // The last coding is the one that frames the body.
      const size_t comma = value.rfind(',');
      chunked = EqualFold(TrimSpace(comma == std::string_view::npos ? value : value.substr(comma + 1)), "chunked");
    } else if (EqualFold(name, "Content-Length")) {
      length = value;
    }
  }
  if (chunked) return WholeChunkedIn(rest);
  if (length.empty()) return true;
  uint64_t declared = 0;
  const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), declared);
  if (ec != std::errc() || end != length.data() + length.size()) return true;
  return rest.size() + unseen >= declared;
}

bool WholeRequestIn(std::string_view buffered, int fd, size_t peekLimit) {
  int queued = 0;
  if (::ioctl(fd, FIONREAD, &queued) != 0 || queued < 0) queued = 0;
  std::string seen(buffered);
  const size_t want = std::min(static_cast<size_t>(queued), peekLimit);
  std::string peek(want, '\0');
  ssize_t n = 0;
  if (want > 0) {
    do {
      n = ::recv(fd, peek.data(), peek.size(), MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
  }
  if (n > 0) seen.append(peek.data(), static_cast<size_t>(n));
  const size_t peeked = n > 0 ? static_cast<size_t>(n) : 0;
  return WholeRequestIn(seen, static_cast<size_t>(queued) > peeked ? static_cast<size_t>(queued) - peeked : 0);
}

}  // namespace kelvane::trace::api
