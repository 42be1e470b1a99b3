#include "pkg/util/profiling/profiling.h"

#include <mutex>
#include <shared_mutex>

#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::profiling {

namespace {

class UnavailableClient final : public ProfilerClient {
 public:
  util::Error Start(const ClientOptions&) override {
    return util::MakeError("continuous profiling is not available on this platform");
  }
  void Stop() override {}
};

struct State {
  std::shared_mutex mu;
  bool running = false;
  int64_t blockRate = 0;
  int64_t mutexFraction = 0;  // what the process samples with now
  std::shared_ptr<ProfilerClient> client = std::make_shared<UnavailableClient>();
  std::shared_ptr<ProfilerClient> started;  // the client that runs
};

State& S() {
  static auto* s = new State();
  return *s;
}

}  // namespace

std::string Settings::String() const {
  return util::Sprintf("[Target:%q][Env:%q][Period:%s][CPU:%s][Mutex:%d][Block:%d][Routines:%v]", Site, Env, Period,
                       CPUDuration, MutexProfileFraction, BlockProfileRate, WithGoroutineProfile);
}

Settings applyDefaults(Settings s) {
  if (s.CPUDuration == util::Duration::zero()) s.CPUDuration = std::chrono::seconds(15);
  if (!s.Tags) s.Tags.emplace();
  return s;
}

std::shared_ptr<ProfilerClient> SetProfilerClient(std::shared_ptr<ProfilerClient> client) {
  if (!client) client = std::make_shared<UnavailableClient>();
  std::unique_lock lock(S().mu);
  std::swap(S().client, client);
  return client;
}

util::Error Start(Settings settings) {
  auto& s = S();
  std::unique_lock lock(s.mu);
  if (s.running) return {};
  settings = applyDefaults(std::move(settings));
  ClientOptions o;
  o.target = settings.Site;
  o.env = settings.Env;
  o.service = settings.Service;
  o.period = settings.Period;
  o.types = {ProfileType::CPU, ProfileType::Heap};
  if (settings.WithGoroutineProfile) o.types.push_back(ProfileType::Tasks);
  o.cpuDuration = settings.CPUDuration;
  o.tags = *settings.Tags;
  if (settings.MutexProfileFraction > 0) o.mutexFraction = settings.MutexProfileFraction;
  if (settings.BlockProfileRate > 0) o.blockRate = settings.BlockProfileRate;
  if (auto err = s.client->Start(o)) return err;
  s.running = true;
  s.started = s.client;
  log::Debugf("Profiling started! Submitting to: %s", settings.Site);
  return {};
}

void Stop() {
  auto& s = S();
  std::unique_lock lock(s.mu);
  if (!s.running) return;
  s.started->Stop();
  s.started.reset();
  s.running = false;
}

bool IsRunning() {
  std::shared_lock lock(S().mu);
  return S().running;
}

void SetBlockProfileRate(int64_t rate) {
  std::unique_lock lock(S().mu);
  S().blockRate = rate;
}

int64_t GetBlockProfileRate() {
  std::shared_lock lock(S().mu);
  return S().blockRate;
}

void SetMutexProfileFraction(int64_t fraction) {
  std::unique_lock lock(S().mu);
  if (fraction >= 0) S().mutexFraction = fraction;
}

int64_t GetMutexProfileFraction() {
  std::shared_lock lock(S().mu);
  return S().mutexFraction;
}

}  // namespace kelvane::profiling
