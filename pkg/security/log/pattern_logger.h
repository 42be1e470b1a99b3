// Trace messages for selected functions only.
//
// A PatternLogger writes a Tracef message when the facade is at trace
// level and the calling function matches one of its patterns. A pattern
// names a package (the innermost namespace), a type and a function,
// written "containers.Filter.IsExcluded"; "*" matches anything, and a
// shorter pattern ("containers.*", "containers") matches on the parts it
// has. The other levels go straight to the facade.
//
//   securitylog::Default().SetPatterns({"containers.Filter.*"});
//   securitylog::Tracef("excluded %s", name);   // in Filter::IsExcluded
//
// The process-wide logger starts with no pattern, so its trace output is
// off until someone sets patterns.
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/log/log.h"

namespace kelvane::securitylog {

// The parts of a function name as the compiler writes it: the innermost
// namespace (package), the type and the function, from the last three
// "::"-separated parts of the qualified name (template arguments of the
// type dropped). A name with fewer than three parts gives false.
struct FunctionParts {
  std::string package;
  std::string type;
  std::string function;
};
bool SplitFunctionName(std::string_view signature, FunctionParts* parts);

class PatternLogger {
 public:
  // Replaces the patterns; each text is split at ".".
  void SetPatterns(const std::vector<std::string>& patterns);
  // Whether some pattern matches the parts.
  bool Matches(const FunctionParts& parts) const;

  template <class... A>
  void Tracef(log::TextAt format, const A&... a) const {
    if (!log::ShouldLog(log::LogLevel::Trace)) return;
    if (!CallerMatches(format.caller)) return;
    log::Tracef(format, a...);
  }
  template <class... A>
  void Debugf(log::TextAt format, const A&... a) const {
    log::Debugf(format, a...);
  }
  template <class... A>
  void Infof(log::TextAt format, const A&... a) const {
    log::Infof(format, a...);
  }
  template <class... A>
  util::Error Warnf(log::TextAt format, const A&... a) const {
    return log::Warnf(format, a...);
  }
  template <class... A>
  util::Error Errorf(log::TextAt format, const A&... a) const {
    return log::Errorf(format, a...);
  }

 private:
  bool CallerMatches(const log::Caller& caller) const;

  mutable std::shared_mutex mu_;
  std::vector<std::vector<std::string>> patterns_;
};

// The process-wide pattern logger.
PatternLogger& Default();

template <class... A>
void Tracef(log::TextAt format, const A&... a) {
  Default().Tracef(format, a...);
}
template <class... A>
void Debugf(log::TextAt format, const A&... a) {
  Default().Debugf(format, a...);
}
template <class... A>
void Infof(log::TextAt format, const A&... a) {
  Default().Infof(format, a...);
}
template <class... A>
util::Error Warnf(log::TextAt format, const A&... a) {
  return Default().Warnf(format, a...);
}
template <class... A>
util::Error Errorf(log::TextAt format, const A&... a) {
  return Default().Errorf(format, a...);
}

}  // namespace kelvane::securitylog
