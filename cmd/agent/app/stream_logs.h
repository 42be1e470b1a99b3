// POST /agent/stream-logs: one client at a time watches the log lines the
// running logs agent processes, filtered by the request's JSON body
// ({"name": ..., "type": ..., "source": ...}, every member optional).
//
// The logs agent offers its diagnostic receiver through SetLogStreamSource;
// without one the route answers 405 "The logs agent is not running".
//
//   auto source = NewDiagnosticStreamSource(logsAgent->DiagnosticReceiver());
//   SetLogStreamSource([source] { return source; });
//   router.Agent("POST", "/stream-logs", StreamLogs);
//   ...
//   SetLogStreamSource(nullptr);   // before the logs agent goes away
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cmd/agent/api/router.h"

namespace kelvane::logs::diagnostic {
class BufferedMessageReceiver;
}  // namespace kelvane::logs::diagnostic

namespace kelvane::agent::app {

// What a stream is filtered by: an empty member matches every message.
struct LogStreamFilters {
  std::string name;    // the log source's name
  std::string type;    // the log source's type (file, tcp, ...)
  std::string source;  // the origin's source
};

// The part of the logs agent's diagnostic receiver a stream reads from. The
// receiver keeps a bounded queue while enabled and drops (and counts) what
// does not fit, so the pipelines never wait for a client.
class LogStreamSource {
 public:
  virtual ~LogStreamSource() = default;
  // True when the state changed (false: it already was in that state).
  // Switching off drops what is queued.
  virtual bool SetEnabled(bool on) = 0;
  // Appends the formatted lines ("Integration Name: ... | Message: ...\n")
  // of the queued messages that pass `filters`, without waiting; false once
  // the receiver stopped.
  virtual bool ReadLines(const LogStreamFilters& filters, std::string& out) = 0;
  // Called, from any thread, when a message is queued; empty to clear.
  virtual void SetWaker(std::function<void()> wake) = 0;
};

// The logs agent's diagnostic receiver as a stream source: lines are
// formatted as the stream reads them, on the server's thread.
std::shared_ptr<LogStreamSource> NewDiagnosticStreamSource(
    std::shared_ptr<logs::diagnostic::BufferedMessageReceiver> receiver);

// The running logs agent's receiver, or nullptr when none runs.
using LogStreamSourceFn = std::function<std::shared_ptr<LogStreamSource>()>;
void SetLogStreamSource(LogStreamSourceFn fn);

// The route's handler.
api::Response StreamLogs(const api::Request& req);

}  // namespace kelvane::agent::app
