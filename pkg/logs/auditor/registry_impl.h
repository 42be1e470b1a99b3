// Implementation of the registry auditor and the null auditor, with the
// file codec exposed for tests.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "pkg/logs/auditor/registry.h"
#include "pkg/util/mutex.h"

namespace kelvane::logs::auditor {

struct RegistryEntry {
  util::Time LastUpdated{};
  // The zone the time was written with (east of UTC); 0 for every entry
  // the auditor records itself.
  std::chrono::minutes Zone{0};
  std::string Offset;
  std::string TailingMode;
  int64_t IngestionTimestamp = 0;
  friend bool operator==(const RegistryEntry&, const RegistryEntry&) = default;
};

using RegistryMap = std::map<std::string, RegistryEntry>;

// The version 2 text: one line, keys in byte order.
[[nodiscard]] std::expected<std::string, util::Error> MarshalRegistry(const RegistryMap& registry);
// Reads version 0, 1 or 2.
[[nodiscard]] std::expected<RegistryMap, util::Error> UnmarshalRegistry(std::string_view text);
// Writes `data` as `path` through a synced file beside it renamed over it,
// mode 0644, then syncs the folder.
util::Error WriteFileAtomic(const std::string& path, std::string_view data);

class RegistryAuditor final : public Auditor {
 public:
  RegistryAuditor(std::string path, util::Duration ttl, health::Handle health, util::Clock& clock = util::RealClock());
  ~RegistryAuditor() override;

  message::MessageChan* Channel() override;
  void Start() override;
  void Stop() override;
  std::string GetOffset(std::string_view identifier) const override;
  std::string GetTailingMode(std::string_view identifier) const override;

  // Test hooks.
  void UpdateRegistry(const std::string& identifier, const std::string& offset, const std::string& tailingMode,
                      int64_t ingestion);
  void CleanupRegistry();
  util::Error FlushRegistry();
  RegistryMap Copy() const;

 private:
  void run(message::MessageChan* input, util::Chan<util::Signal>* done);
  RegistryMap recoverRegistry();

  health::Handle health_;
  util::Mutex chansMu_;
  std::unique_ptr<message::MessageChan> inputChan_ GUARDED_BY(chansMu_);
  std::unique_ptr<util::Chan<util::Signal>> done_ GUARDED_BY(chansMu_);
  std::atomic<message::MessageChan*> channel_{nullptr};
  std::thread task_ GUARDED_BY(chansMu_);
  mutable util::Mutex registryMu_;
  RegistryMap registry_ GUARDED_BY(registryMu_);
  const std::string registryPath_;
  const util::Duration entryTTL_;
  util::Clock& clock_;
};

class NullAuditor final : public Auditor {
 public:
  NullAuditor();
  ~NullAuditor() override;
  message::MessageChan* Channel() override { return &channel_; }
  void Start() override;
  void Stop() override;
  std::string GetOffset(std::string_view) const override { return {}; }
  std::string GetTailingMode(std::string_view) const override { return {}; }

 private:
  message::MessageChan channel_{0};
  util::Chan<util::Signal> stopChannel_{0};
  util::Mutex mu_;
  std::thread task_ GUARDED_BY(mu_);
};

}  // namespace kelvane::logs::auditor
