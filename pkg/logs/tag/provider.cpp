/*
 * Supplies the tags for log messages, either a fixed list or a container's tags from a tagger, and
 * adds the host's tags for a limited time after the agent's start. The local provider fetches the
 * host tags once, in its constructor, and sets a timer that drops them. The entity provider holds
 * a local provider with an empty list and appends that one's tags to the tagger's answer.
 * Installed defaults are copied into a Sources when a provider is made, so changing them later
 * leaves existing providers as they are.
 */
#include "pkg/logs/tag/provider.h"

#include <mutex>
#include <shared_mutex>

#include "pkg/config/config.h"
#include "pkg/config/derived.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"

namespace kelvane::logs::tag {

namespace {

// The tag lists of a local provider; shared with the clock's delayed call
// that ends the expected-tags period.
struct LocalState {
  util::SharedMutex mu;
  // Written only in the constructor, before the timer call shares the state, and not changed
  // afterwards; expectedTags does change later and needs mu.
  std::vector<std::string> tags;
  std::optional<std::vector<std::string>> expectedTags GUARDED_BY(mu);
};

class LocalProvider final : public Provider {
 public:
  LocalProvider(const ::kelvane::config::Config& cfg, std::vector<std::string> tags, util::Clock& clock,
                const Sources& sources)
      : state_(std::make_shared<LocalState>()) {
    state_->tags = std::move(tags);
    util::Duration period = cfg.GetDuration("logs_config.expected_tags_duration");
    if (period <= util::Duration::zero()) return;
    // The period counts from the agent's start, not from now: with 10 minutes configured and a
    // start 4 minutes ago, 6 minutes remain.
    util::Duration wait = sources.startTime + period - clock.Now();
    if (wait <= util::Duration::zero()) return;  // the period is over: no host tags
    std::vector<std::string> expected = state_->tags;
    if (sources.hostTags) {
      auto host = sources.hostTags();
      expected.insert(expected.end(), host.begin(), host.end());
    }
    {
      util::WriterLock l(state_->mu);
      state_->expectedTags = std::move(expected);
    }
    // Captures the shared state and not this, so the call has valid data even if it runs after the
    // provider is gone.
    timer_ = clock.AfterFunc(wait, [state = state_] {
      util::WriterLock l(state->mu);
      state->expectedTags.reset();
    });
  }

  std::vector<std::string> GetTags() override {
    util::ReaderLock l(state_->mu);
    return state_->expectedTags ? *state_->expectedTags : state_->tags;
  }

 private:
  std::shared_ptr<LocalState> state_;
  util::Timer timer_;
};

class EntityProvider final : public Provider {
 public:
  EntityProvider(const ::kelvane::config::Config& cfg, std::string entityID, util::Clock& clock, const Sources& sources)
      : entityID_(std::move(entityID)),
        taggerWarmupDuration_(std::chrono::seconds(cfg.GetInt("logs_config.tagger_warmup_duration"))),
        localTagProvider_(cfg, {}, clock, sources),
        clock_(clock),
        tagger_(sources.tagger) {}

  std::vector<std::string> GetTags() override {
    // The first caller sleeps, and concurrent callers wait in call_once until the sleep is over;
    // later calls pass straight through. This has to stay ahead of the tagger query, or the first
    // answer would be taken before the warm-up.
    std::call_once(warmup_, [this] {
      if (taggerWarmupDuration_ > util::Duration::zero()) clock_.Sleep(taggerWarmupDuration_);
    });
    auto tags = tagger_ ? tagger_(entityID_)
                        : std::expected<std::vector<std::string>, util::Error>(
                              std::unexpected(util::Error("no tagger is available")));
    // When the tagger fails or is absent the result is empty; the host tags are not returned on
    // their own.
    if (!tags) {
      log::Warnf("Cannot tag container %s: %v", entityID_, tags.error());
      return {};
    }
    auto local = localTagProvider_.GetTags();
    tags->insert(tags->end(), local.begin(), local.end());
    return std::move(*tags);
  }

 private:
  std::string entityID_;
  util::Duration taggerWarmupDuration_;
  LocalProvider localTagProvider_;
  util::Clock& clock_;
  std::function<std::expected<std::vector<std::string>, util::Error>(std::string_view)> tagger_;
  std::once_flag warmup_;
};

}  // namespace

struct Installed {
  std::mutex mu;
  std::function<std::expected<std::vector<std::string>, util::Error>(std::string_view)> tagger;
  std::function<std::vector<std::string>()> hostTags;
};
Installed& Defaults() {
  static Installed d;
  return d;
}

void SetDefaultTagger(std::function<std::expected<std::vector<std::string>, util::Error>(std::string_view)> tagger) {
  std::lock_guard l(Defaults().mu);
  Defaults().tagger = std::move(tagger);
}

void SetDefaultHostTags(std::function<std::vector<std::string>()> hostTags) {
  std::lock_guard l(Defaults().mu);
  Defaults().hostTags = std::move(hostTags);
}

Sources DefaultSources(const ::kelvane::config::Config& cfg) {
  Sources s;
  // Holds the config by reference, so cfg must outlive the returned Sources and its copies. An
  // installed function replaces this one below.
  s.hostTags = [&cfg] { return cfg.GetStringSlice("tags"); };
  {
    std::lock_guard l(Defaults().mu);
    if (Defaults().hostTags) s.hostTags = Defaults().hostTags;
    if (Defaults().tagger) s.tagger = Defaults().tagger;
  }
  s.startTime = ::kelvane::config::StartTime();
  return s;
}

std::unique_ptr<Provider> NewLocalProvider(const ::kelvane::config::Config& cfg, std::vector<std::string> tags) {
  return NewLocalProviderWithClock(cfg, std::move(tags), util::RealClock(), DefaultSources(cfg));
}

std::unique_ptr<Provider> NewProvider(const ::kelvane::config::Config& cfg, std::string entityID) {
  return NewProviderWithClock(cfg, std::move(entityID), util::RealClock(), DefaultSources(cfg));
}

std::unique_ptr<Provider> NewLocalProviderWithClock(const ::kelvane::config::Config& cfg, std::vector<std::string> tags,
                                                    util::Clock& clock, const Sources& sources) {
  return std::make_unique<LocalProvider>(cfg, std::move(tags), clock, sources);
}

std::unique_ptr<Provider> NewProviderWithClock(const ::kelvane::config::Config& cfg, std::string entityID,
                                               util::Clock& clock, const Sources& sources) {
  return std::make_unique<EntityProvider>(cfg, std::move(entityID), clock, sources);
}

}  // namespace kelvane::logs::tag
