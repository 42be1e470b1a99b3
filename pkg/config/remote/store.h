// The local remote-configuration database ("remote-config.db" in
// `run_path`), on LMDB: one file (no sub-directory), mode 0600. Named
// databases "<datacenter>/<org>/<bucket>": a product's bucket holds its
// configurations keyed by the director targets version (8 bytes, most
// significant first) as plain JSON; "director" and "config" hold the
// accepted metadata of the two repositories, keyed by file name.
//
//   auto store = Store::Open({.path = p, .writable = true, .maxBucketSize = 10, .bucket = "dc1/2"});
//   (*store)->StoreConfig("APM_SAMPLING", cfg);   // keeps the 10 highest versions
//   auto last = (*store)->GetLastConfig("APM_SAMPLING");   // the lowest version still kept
//
// A writable open of a file LMDB finds invalid, of another version or
// corrupted moves it aside ("remote-config.db.corrupt") and starts empty;
// any other failure (permissions, full disk) fails and deletes nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pkg/config/remote/messages.h"
#include "pkg/util/error.h"
#include "pkg/util/mutex.h"

namespace kelvane::config::remote {

struct StoreOptions {
  std::string path;
  bool writable = true;
  int maxBucketSize = 10;
  std::string bucket;  // "<datacenter>/<org>"
};

// The bucket-not-found error the lookups wrap.
const util::Error& ErrBucketNotFound();

class Store {
 public:
  static std::expected<std::unique_ptr<Store>, util::Error> Open(StoreOptions opts);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  util::Error StoreConfig(const std::string& product, const pbgo::ConfigResponse& config);
  // Oldest version first.
  std::expected<std::vector<pbgo::ConfigResponse>, util::Error> GetConfigs(const std::string& product);
  // The lowest version still kept (what a new subscriber is handed first;
  // the next refresh brings it up to date); "no last configuration found
  // for %s" when there is none.
  std::expected<pbgo::ConfigResponse, util::Error> GetLastConfig(const std::string& product);
  // The buckets under the organisation's, in byte order.
  std::expected<std::vector<std::string>, util::Error> GetProducts();
  std::expected<std::map<std::string, std::string>, util::Error> GetMeta(const std::string& bucket);
  util::Error SetMeta(const std::string& bucket, const std::string& key, const std::string& value);
  util::Error DeleteMeta(const std::string& bucket, const std::string& key);
  // Writes and deletions in one transaction.
  util::Error CommitMeta(const std::string& bucket, const std::map<std::string, std::string>& set,
                         const std::set<std::string>& del);

  const std::string& Path() const { return opts_.path; }
  const std::string& Bucket() const { return opts_.bucket; }

  struct Env;

 private:
  explicit Store(StoreOptions opts);
  std::string BucketName(const std::string& inner) const { return opts_.bucket + "/" + inner; }

  StoreOptions opts_;
  // LMDB wants its database handles opened one transaction at a time.
  util::Mutex mu_;
  std::unique_ptr<Env> env_ PT_GUARDED_BY(mu_);
};

// The 8-byte key of a version.
std::string VersionKey(uint64_t v);

}  // namespace kelvane::config::remote
