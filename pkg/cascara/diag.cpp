/*
 * Both entry points go through one function that builds the whole line, then writes and flushes it
 * under a single mutex, so threads logging at once cannot interleave text, even across the two
 * streams.
 */
#include "pkg/cascara/diag.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace kelvane::cascara::diag {
namespace {

std::mutex mu;

std::string Stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

void Write(std::FILE* f, std::string_view prefix, std::string_view line) {
  std::string text(prefix);
  text += Stamp();
  text += ' ';
  text += line;
  // A line that already ends in a newline, like the YAML warning, gets no second one.
  if (text.empty() || text.back() != '\n') text += '\n';
  std::lock_guard lock(mu);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

void Error(std::string_view line) { Write(stdout, "ERROR ", line); }

void StdLog(std::string_view line) { Write(stderr, "", line); }

}  // namespace kelvane::cascara::diag
