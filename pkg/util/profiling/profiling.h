// The process-wide switch of continuous self-profiling, and the process's
// block and lock-contention sampling rates.
//
//   profiling::Settings s{.Site = "https://intake.profile.example/v1/input", .Period = 1min};
//   if (auto err = profiling::Start(s)) log::Warnf("cannot start profiling: %v", err);
//   ...
//   profiling::Stop();
//
// The profiles themselves come from a ProfilerClient, installed with
// SetProfilerClient (`agent` and `spanhub` install pprof::NewUploader).
// Until one is, the default client refuses to start with "continuous
// profiling is not available on this platform", so Start reports that
// error and IsRunning stays false.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/util/duration.h"
#include "pkg/util/error.h"

namespace kelvane::profiling {

struct Settings {
  std::string Site;     // full URL of the profiling intake
  std::string Env;
  std::string Service;
  util::Duration Period{};
  util::Duration CPUDuration{};  // 0 means 15 seconds
  int64_t MutexProfileFraction = 0;  // 0 or less: unset
  int64_t BlockProfileRate = 0;      // 0 or less: unset
  bool WithGoroutineProfile = false;
  std::optional<std::vector<std::string>> Tags;  // none means an empty list

  // "[Target:%q][Env:%q][Period:%s][CPU:%s][Mutex:%d][Block:%d][Routines:%v]"
  std::string String() const;
};

// Profile kinds a client is asked to collect.
enum class ProfileType { CPU, Heap, Tasks };

// What Start passes to the client.
struct ClientOptions {
  std::string target;
  std::string env;
  std::string service;
  util::Duration period{};
  std::vector<ProfileType> types;
  util::Duration cpuDuration{};
  std::vector<std::string> tags;
  std::optional<int64_t> mutexFraction;  // only when above 0
  std::optional<int64_t> blockRate;      // only when above 0
};

class ProfilerClient {
 public:
  virtual ~ProfilerClient() = default;
  virtual util::Error Start(const ClientOptions& options) = 0;
  virtual void Stop() = 0;
};

// Installs the client used by later starts; returns the previous one. A
// null client puts the unavailable default back.
std::shared_ptr<ProfilerClient> SetProfilerClient(std::shared_ptr<ProfilerClient> client);

// Starts the profiler; while it runs a new Start changes nothing and
// returns no error.
util::Error Start(Settings settings);
// Stops the profiler when it runs.
void Stop();
bool IsRunning();

// Rates of the process's block and lock-contention sampling. They outlive
// a stop. A negative mutex fraction changes nothing.
void SetBlockProfileRate(int64_t rate);
int64_t GetBlockProfileRate();
void SetMutexProfileFraction(int64_t fraction);
int64_t GetMutexProfileFraction();

// The settings with their defaults filled in.
Settings applyDefaults(Settings s);

}  // namespace kelvane::profiling
