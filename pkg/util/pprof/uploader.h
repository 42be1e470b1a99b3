// The continuous profiler of `agent` and `spanhub`: a profiling client that,
// once started, takes a CPU profile (gperftools' sampler, as the
// "/debug/pprof/profile" page does and under its lock), the heap page and,
// when asked, the threads page, and posts them together as one
// multipart/form-data request to the intake: part "event" (JSON with
// "service", "env", "tags", "start", "end", "attachments"), then
// "cpu.prof", "heap.txt" and "tasks.txt", with the API key in the header
// "kel-api-key". The first upload goes when the first profile ends, the
// next ones one period after the start of the previous profile.
//
//   profiling::SetProfilerClient(pprof::NewUploader([] { return cfg.GetString("api_key"); },
//                                                   http::CreateHTTPTransport(cfg)));
//   profiling::Start(settings);   // then profiling::Stop(): no post after it
//
// A failed post is logged (once a minute at most) and dropped; the key
// never goes into a URL or a log line.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/duration.h"
#include "pkg/util/profiling/profiling.h"

namespace kelvane::http {
class Transport;
}  // namespace kelvane::http

namespace kelvane::pprof {

std::shared_ptr<profiling::ProfilerClient> NewUploader(std::function<std::string()> apiKey,
                                                       std::shared_ptr<http::Transport> transport);

// One upload's body, for the uploader and its tests.
struct Upload {
  std::string event;  // the JSON of the "event" part
  std::vector<std::pair<std::string, std::string>> files;  // name, bytes
};
std::string MultipartBody(const Upload& u, std::string_view boundary);

// A CPU profile of `d` taken under the profile page's lock; empty when
// stopped first. `waitUntil` waits until the time given or a stop, and
// answers whether it was stopped.
std::string TakeCPUProfileFor(util::Duration d,
                              const std::function<bool(std::chrono::steady_clock::time_point)>& waitUntil);

}  // namespace kelvane::pprof
