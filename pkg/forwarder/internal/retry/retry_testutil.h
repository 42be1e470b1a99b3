// Tests only: transactions, a resolver, a fake volume and a temporary
// folder for the retry storage tests.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pkg/config/resolver/resolver.h"
#include "pkg/forwarder/internal/retry/disk_usage_limit.h"
#include "pkg/forwarder/transaction/transaction.h"

namespace kelvane::forwarder::retry::testutil {

// The default for both Resolver and Tx, so objects made without arguments belong to the same
// domain.
inline constexpr const char* kDomain = "https://intake.example";

// The default keys include "key-one", which Tx puts into its header by default.
inline std::shared_ptr<resolver::DomainResolver> Resolver(std::vector<std::string> keys = {"key-one", "key-two"},
                                                          std::string domain = kDomain) {
  return std::make_shared<resolver::SingleDomainResolver>(std::move(domain), std::move(keys));
}

// A transaction of `size` payload bytes created `age_s` seconds before a
// fixed instant.
inline std::shared_ptr<transaction::HTTPTransaction> Tx(
    std::string payload, int64_t age_s = 0, transaction::Priority prio = transaction::kTransactionPriorityNormal,
    std::string key = "key-one", std::string domain = kDomain) {
  auto t = transaction::NewHTTPTransaction();
  t->Domain = std::move(domain);
  t->Endpoint = {"/api/v2/series", "series_v2"};
  t->Payload = std::make_shared<const std::string>(std::move(payload));
  t->Priority = prio;
  // The base is a constant and not the clock, so the order by age is the same on every run. A
  // larger age gives an earlier time: 10 yields 1,699,999,990.
  t->CreatedAt = util::Time(std::chrono::seconds(1'700'000'000 - age_s));
  transaction::SetHeader(t->Headers, "kel-api-key", std::move(key));
  return t;
}

// Gives an empty string for a null pointer, another transaction type or an absent payload, so a
// test can't tell these from an empty payload.
inline std::string PayloadOf(const transaction::TransactionPtr& t) {
  auto* h = dynamic_cast<transaction::HTTPTransaction*>(t.get());
  return h && h->Payload ? *h->Payload : std::string();
}

// Keeps the order of the input, which lets a test compare extraction order with a plain list of
// strings.
inline std::vector<std::string> Payloads(const std::vector<transaction::TransactionPtr>& ts) {
  std::vector<std::string> out;
  for (const auto& t : ts) out.push_back(PayloadOf(t));
  return out;
}

// A volume with fixed figures, or a failing query.
class FakeDisk final : public diskUsageRetriever {
 public:
  FakeDisk(uint64_t total, uint64_t available) : total_(total), available_(available) {}
  // The path is ignored: every folder appears to lie on the same volume. `fail` is looked at first
  // and hides the figures.
  [[nodiscard]] std::expected<filesystem::DiskUsage, util::Error> GetUsage(std::string_view) const override {
    if (fail) return std::unexpected(util::MakeError("disk query failed"));
    return filesystem::DiskUsage{total_, available_.load()};
  }
  // Lets a test fill or free the volume between two queries; the total stays as constructed.
  void SetAvailable(uint64_t v) { available_ = v; }
  // A plain bool, so set it while no other thread is querying.
  bool fail = false;

 private:
  uint64_t total_;
  // Atomic, so it can change while another thread calls GetUsage.
  std::atomic<uint64_t> available_;
};

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  // The process id separates test processes running side by side, and the counter separates
  // objects within one. Process 4321 gets "kel-retry-4321-0" first, then "kel-retry-4321-1".
  TempDir() {
    static std::atomic<int> n{0};
    path_ = std::filesystem::temp_directory_path() /
            ("kel-retry-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    // An earlier process with the same id may have left a folder behind; removing it ensures an
    // empty start.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code does not report failures by throwing, since an exception
    // leaving a destructor would end the program.
    std::filesystem::remove_all(path_, ec);
  }
  std::string path() const { return path_.string(); }
  // Only joins the names; nothing is created on disk.
  std::string sub(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace kelvane::forwarder::retry::testutil
