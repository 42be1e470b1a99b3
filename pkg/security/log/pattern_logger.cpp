/*
 * Lets a trace message through only when its caller's signature fits a stored pattern.
 * CallerMatches cuts the signature into package, type and function with SplitFunctionName, then
 * Matches compares these parts with each pattern in turn; a name that can't be cut matches
 * nothing, not even "*". The patterns sit behind a shared mutex, so many callers can match at once
 * while SetPatterns waits for exclusive access.
 */
#include "pkg/security/log/pattern_logger.h"

#include <mutex>

namespace kelvane::securitylog {

namespace {

// The qualified name of a signature: without the parameter list (the
// first '(' outside template arguments) and the return type.
std::string_view QualifiedName(std::string_view sig) {
  int depth = 0;
  size_t end = sig.size();
  for (size_t i = 0; i < sig.size(); i++) {
    const char c = sig[i];
    if (c == '<') depth++;
    if (c == '>' && depth > 0) depth--;
    if (c == '(' && depth == 0 && i > 0) {
      end = i;
      break;
    }
  }
  std::string_view name = sig.substr(0, end);
  depth = 0;
  // Scans from the end, so brackets open at '>' and close at '<'. In "int
  // kelvane::x::Cache<std::map<int, int> >::Get" the spaces inside the brackets are at depth 1 or
  // more and are passed over; the cut falls after "int ".
  for (size_t i = name.size(); i > 0; i--) {
    const char c = name[i - 1];
    if (c == '>') depth++;
    if (c == '<' && depth > 0) depth--;
    if (c == ' ' && depth == 0) return name.substr(i);
  }
  return name;
}

std::string DropTemplateArgs(std::string_view s) {
  const size_t lt = s.find('<');
  return std::string(lt == std::string_view::npos ? s : s.substr(0, lt));
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

}  // namespace

bool SplitFunctionName(std::string_view signature, FunctionParts* parts) {
  const std::string_view name = QualifiedName(signature);
  std::vector<std::string_view> pieces;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i + 1 < name.size(); i++) {
    const char c = name[i];
    if (c == '<') depth++;
    if (c == '>' && depth > 0) depth--;
    if (depth == 0 && c == ':' && name[i + 1] == ':') {
      pieces.push_back(name.substr(start, i - start));
      start = i + 2;
      // Steps over the second ':' so that it can't start another separator.
      i++;
    }
  }
  pieces.push_back(name.substr(start));
  // On this return the caller's parts are left untouched.
  if (pieces.size() < 3) return false;
  const size_t n = pieces.size();
  parts->package = DropTemplateArgs(pieces[n - 3]);
  parts->type = DropTemplateArgs(pieces[n - 2]);
  parts->function = DropTemplateArgs(pieces[n - 1]);
  return !parts->function.empty();
}

void PatternLogger::SetPatterns(const std::vector<std::string>& patterns) {
  std::vector<std::vector<std::string>> split;
  split.reserve(patterns.size());
  // Splitting is done before the lock is taken, so matching callers wait only for the move.
  for (const auto& p : patterns) split.push_back(Split(p, '.'));
  std::unique_lock lock(mu_);
  patterns_ = std::move(split);
}

bool PatternLogger::Matches(const FunctionParts& parts) const {
  const std::string* fields[] = {&parts.package, &parts.type, &parts.function};
  std::shared_lock lock(mu_);
  for (const auto& pattern : patterns_) {
    bool ok = true;
    // A shorter pattern ends the loop early and so matches on its own fields; fields after the
    // third are never compared.
    for (size_t i = 0; i < pattern.size() && i < 3 && ok; i++) {
      ok = pattern[i] == "*" || pattern[i] == *fields[i];
    }
    if (ok) return true;
  }
  return false;
}

bool PatternLogger::CallerMatches(const log::Caller& caller) const {
  FunctionParts parts;
  if (!SplitFunctionName(caller.function, &parts)) return false;
  return Matches(parts);
}

PatternLogger& Default() {
  // Never deleted, so code that logs during static destruction still finds a live logger.
  static PatternLogger* logger = new PatternLogger();
  return *logger;
}

}  // namespace kelvane::securitylog
