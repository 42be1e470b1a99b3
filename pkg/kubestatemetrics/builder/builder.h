// The store builder: for every enabled resource kind, one metrics store
// per watched namespace, each kept filled by its own reflector until the
// builder's context ends.
//
//   builder::Builder b;
//   if (auto err = b.WithEnabledResources({"pods", "nodes"})) return err;
//   b.WithAllowLabels({{"pods", {"*"}}, {"nodes", {"*"}}});
//   b.WithNamespaces({""});                       // all namespaces
//   b.WithAllowDenyList(denyList);
//   b.WithKubeClient(client);
//   b.WithContext(ctx);
//   b.WithResync(std::chrono::minutes(5));
//   b.WithGenerateStoresFunc(b.BoundGenerateStores());
//   auto stores = b.BuildStores();                // one list per kind
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/kubestatemetrics/ksm.h"
#include "pkg/kubestatemetrics/reflector.h"
#include "pkg/kubestatemetrics/store/store.h"
#include "pkg/util/context.h"
#include "pkg/util/duration.h"

namespace kelvane::kubestatemetrics::builder {

using StorePtr = std::shared_ptr<store::MetricsStore>;
// A kind's list-watch in one namespace.
using ListWatchFunc = std::function<ListWatch(const std::shared_ptr<apiserver::Client>&, const std::string& ns)>;
// The stores of one kind from its (unfiltered) family generators, its
// expected type and its list-watch.
using GenerateStoresFunc = std::function<std::vector<StorePtr>(const std::vector<FamilyGenerator>& gens,
                                                               const Kind& kind, const ListWatchFunc& lw)>;

// The library's builder: the enabled kinds, their label allowances, and
// the stores made through the function given to it.
class LibraryBuilder {
 public:
  // "resource %s does not exist. Available resources: %s".
  util::Error WithEnabledResources(const std::vector<std::string>& resources);
  void WithAllowLabels(std::map<std::string, std::vector<std::string>> labels) { allowLabels_ = std::move(labels); }
  void WithNamespaces(std::vector<std::string> ns) { namespaces_ = std::move(ns); }
  void WithAllowDenyList(std::shared_ptr<AllowDenyList> l) { allowDeny_ = std::move(l); }
  void WithKubeClient(std::shared_ptr<apiserver::Client> c) { kubeClient_ = std::move(c); }
  void WithVPAClient(std::shared_ptr<apiserver::Client> c) { vpaClient_ = std::move(c); }
  void WithContext(util::Context ctx) { ctx_ = std::move(ctx); }
  void WithGenerateStoresFunc(GenerateStoresFunc f) { generate_ = std::move(f); }
  std::vector<std::vector<StorePtr>> BuildStores();

 private:
  std::vector<std::string> enabled_;
  std::map<std::string, std::vector<std::string>> allowLabels_;
  std::vector<std::string> namespaces_;
  std::shared_ptr<AllowDenyList> allowDeny_;
  std::shared_ptr<apiserver::Client> kubeClient_, vpaClient_;
  util::Context ctx_;
  GenerateStoresFunc generate_;
};

class Builder {
 public:
  Builder() = default;
  ~Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  util::Error WithEnabledResources(const std::vector<std::string>& resources) {
    return ksmBuilder_.WithEnabledResources(resources);
  }
  void WithAllowLabels(std::map<std::string, std::vector<std::string>> labels) {
    ksmBuilder_.WithAllowLabels(std::move(labels));
  }
  void WithNamespaces(std::vector<std::string> ns) {
    namespaces_ = ns;
    ksmBuilder_.WithNamespaces(std::move(ns));
  }
  void WithAllowDenyList(std::shared_ptr<AllowDenyList> l) {
    allowDenyList_ = l;
    ksmBuilder_.WithAllowDenyList(std::move(l));
  }
  void WithKubeClient(std::shared_ptr<apiserver::Client> c) {
    kubeClient_ = c;
    ksmBuilder_.WithKubeClient(std::move(c));
  }
  void WithVPAClient(std::shared_ptr<apiserver::Client> c) {
    vpaClient_ = c;
    ksmBuilder_.WithVPAClient(std::move(c));
  }
  void WithContext(util::Context ctx) {
    ctx_ = ctx;
    ksmBuilder_.WithContext(std::move(ctx));
  }
  void WithResync(util::Duration d) { resync_ = d; }
  void WithGenerateStoresFunc(GenerateStoresFunc f) { ksmBuilder_.WithGenerateStoresFunc(std::move(f)); }
  std::vector<std::vector<StorePtr>> BuildStores() { return ksmBuilder_.BuildStores(); }

  // GenerateStores bound to this builder.
  builder::GenerateStoresFunc BoundGenerateStores();
  std::vector<StorePtr> GenerateStores(const std::vector<FamilyGenerator>& gens, const Kind& kind,
                                       const ListWatchFunc& lw);
  // Stops every reflector (they also end with the context).
  void Stop();

 private:
  void startReflector(const std::string& expectedType, store::MetricsStore* s, ListWatch lw);

  LibraryBuilder ksmBuilder_;
  std::shared_ptr<apiserver::Client> kubeClient_, vpaClient_;
  std::vector<std::string> namespaces_;
  util::Context ctx_;
  std::shared_ptr<AllowDenyList> allowDenyList_;
  util::Duration resync_{};
  std::vector<std::unique_ptr<Reflector>> reflectors_;
};

}  // namespace kelvane::kubestatemetrics::builder
