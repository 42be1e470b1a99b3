// Config providers over key-value stores: Consul, etcd (its v2 keys
// interface) and ZooKeeper. Under the template folder, one folder per AD
// identifier holds the keys "check_names", "init_configs" and "instances"
// (JSON texts); each folder gives one template per check and instance.
//
//   providers::RegisterKVStoreProviders();   // "consul", "etcd", "zookeeper"
//   auto p = providers::NewEtcdConfigProvider(entry);
//
// A store that cannot be read fails Collect (the poller keeps what it has);
// only a malformed template is left out on its own.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/autodiscovery/providers/provider.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::providers {

// The change index and entry count seen at the last IsUpToDate.
struct ProviderCache {
  double LatestTemplateIdx = 0;
  int64_t NumAdTemplates = 0;
};

// autoconf_template_dir and the parts, joined and cleaned as a path.
std::string buildStoreKey(const std::vector<std::string>& parts);

// ---- Consul ------------------------------------------------------------------

struct ConsulKVPair {
  std::string Key;
  std::string Value;
  uint64_t ModifyIndex = 0;
};

class consulKVBackend {
 public:
  virtual ~consulKVBackend() = default;
  // Nothing when the key does not exist.
  virtual std::expected<std::optional<ConsulKVPair>, util::Error> Get(const util::Context& ctx,
                                                                      const std::string& key) = 0;
  virtual std::expected<std::vector<std::string>, util::Error> Keys(const util::Context& ctx, const std::string& prefix,
                                                                    const std::string& separator) = 0;
  virtual std::expected<std::vector<ConsulKVPair>, util::Error> List(const util::Context& ctx,
                                                                     const std::string& prefix) = 0;
};

// The pairs of a KV answer: [{"Key", "Value" (base64 or null), "ModifyIndex"}, ...].
std::expected<std::vector<ConsulKVPair>, util::Error> parseConsulPairs(const std::string& body);

// ---- etcd ---------------------------------------------------------------------

struct EtcdNode {
  std::string Key;
  bool Dir = false;
  std::string Value;
  uint64_t ModifiedIndex = 0;
  std::vector<EtcdNode> Nodes;
};

// The deepest node tree an answer may hold (the root node is level 1). A
// template folder is three levels under the root; the walks over the tree
// recurse, so a deeper answer is refused at parse.
inline constexpr int kMaxEtcdNodeDepth = 1024;

// A v2 keys answer: {"node": {...}} or {"errorCode": ..., "message": ...}.
struct EtcdAnswer {
  bool object = false;  // parsed, and a JSON object
  std::optional<EtcdNode> node;
  std::optional<std::string> message;
  int64_t errorCode = 0;
  util::Error err;  // a refused answer (nodes nested too deep); nothing else is set then
};
EtcdAnswer parseEtcdAnswer(const std::string& body);

class etcdBackend {
 public:
  virtual ~etcdBackend() = default;
  // Nothing when the key does not exist.
  virtual std::expected<std::optional<EtcdNode>, util::Error> Get(const util::Context& ctx, const std::string& key,
                                                                  bool recursive) = 0;
};

// ---- ZooKeeper ------------------------------------------------------------------

class zkBackend {
 public:
  using Listing = std::expected<std::vector<std::string>, util::Error>;
  // The data and the node's modification time in milliseconds.
  using Value = std::expected<std::pair<std::string, int64_t>, util::Error>;

  virtual ~zkBackend() = default;
  virtual Listing Children(const std::string& path) = 0;
  virtual Value Get(const std::string& path) = 0;
  // Many paths at once, the answers in the paths' order. Fails as a whole
  // only when the store cannot be asked at all, its answers do not come in
  // time, or `ctx` ends. By default one call after another; the real client
  // sends them all before it waits.
  // With `watch`, the store tells when what was read changes (see Changes).
  virtual std::expected<std::vector<Listing>, util::Error> ChildrenAll(const util::Context& ctx,
                                                                       const std::vector<std::string>& paths,
                                                                       bool watch = false);
  virtual std::expected<std::vector<Value>, util::Error> GetAll(const util::Context& ctx,
                                                                const std::vector<std::string>& paths,
                                                                bool watch = false);
  // A count that moves on whenever something read with `watch` may have
  // changed (a change, a deletion, the connection lost or regained):
  // unchanged since a read, the same read gives the same answers. Nothing
  // when the client does not watch or is not connected.
  virtual std::optional<uint64_t> Changes() const { return std::nullopt; }
};

// The library's client of the servers in `templateURL` ("host:port,..."),
// connecting in the background; it watches what it reads.
std::expected<std::shared_ptr<zkBackend>, util::Error> NewZookeeperClient(const std::string& templateURL);

// ---- The providers ------------------------------------------------------------------

class KVStoreConfigProvider : public ConfigProvider {
 public:
  std::map<std::string, ErrorMsgSet> GetConfigErrors() override { return {}; }
  std::expected<std::vector<integration::Config>, util::Error> Collect(const util::Context& ctx) final;
  std::expected<bool, util::Error> IsUpToDate(const util::Context& ctx) final;

  ProviderCache cache() const;

 protected:
  // The templates, or the store's error.
  virtual std::expected<std::vector<integration::Config>, util::Error> collect(const util::Context& ctx) = 0;
  // Updates `cache`; true when nothing changed.
  virtual std::expected<bool, util::Error> isUpToDate(const util::Context& ctx, ProviderCache& cache) = 0;

 private:
  mutable util::Mutex mu_;  // IsUpToDate and Collect may come from two tasks
  ProviderCache cache_ GUARDED_BY(mu_);
};

std::shared_ptr<KVStoreConfigProvider> NewConsulConfigProviderWith(std::shared_ptr<consulKVBackend> kv,
                                                                   std::string templateDir);
std::shared_ptr<KVStoreConfigProvider> NewEtcdConfigProviderWith(std::shared_ptr<etcdBackend> client,
                                                                 std::string templateDir);
std::shared_ptr<KVStoreConfigProvider> NewZookeeperConfigProviderWith(std::shared_ptr<zkBackend> client,
                                                                      std::string templateDir);

std::expected<ConfigProviderPtr, util::Error> NewConsulConfigProvider(const config::ConfigurationProviders& p);
std::expected<ConfigProviderPtr, util::Error> NewEtcdConfigProvider(const config::ConfigurationProviders& p);
std::expected<ConfigProviderPtr, util::Error> NewZookeeperConfigProvider(const config::ConfigurationProviders& p);

// "consul", "etcd" and "zookeeper" in the catalog (trusted: the operator
// writes the store).
void RegisterKVStoreProviders();

}  // namespace kelvane::providers
