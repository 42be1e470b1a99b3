/*
 * Holds the in-memory state of autodiscovery: a cache of templates by digest and identifier, a
 * store of services and the configurations made for them, and error statistics shown on an expvar
 * page. Each of the three classes guards its maps with its own reader-writer lock. Getters return
 * values by copy, so callers work without the lock; mapOverLoadedConfigs is the exception and runs
 * its callback under it.
 */
#include <algorithm>

#include "pkg/autodiscovery/autoconfig_impl.h"
#include "pkg/expvar/expvar.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::autodiscovery {

// --- template cache ---

util::Error TemplateCache::Set(const integration::Config& tpl) {
  if (tpl.ADIdentifiers.empty()) return util::Error("template has no AD identifiers, unable to store it in the cache");
  // The digest is computed before the lock is taken, which keeps that work out of the locked
  // section.
  const std::string d = tpl.Digest();
  util::WriterLock lock(m_);
  // Storing a known template again succeeds and changes nothing. There is no count of stores, so a
  // single Del removes it.
  if (digestToTemplate_.contains(d)) return {};
  digestToTemplate_[d] = tpl;
  digestToADId_[d] = tpl.ADIdentifiers;
  for (const auto& id : tpl.ADIdentifiers) {
    auto& list = adIDToDigests_[id];
    // The search keeps a digest from being listed twice when a template names the same identifier
    // twice.
    if (std::find(list.begin(), list.end(), d) == list.end()) list.push_back(d);
  }
  return {};
}

std::expected<std::vector<integration::Config>, util::Error> TemplateCache::Get(const std::string& adID) const {
  util::ReaderLock lock(m_);
  auto it = adIDToDigests_.find(adID);
  if (it == adIDToDigests_.end()) return std::unexpected(util::Errorf("AD id %s not found in cache", adID));
  std::vector<integration::Config> out;
  for (const auto& d : it->second) {
    if (auto t = digestToTemplate_.find(d); t != digestToTemplate_.end()) out.push_back(t->second);
  }
  return out;
}

util::Error TemplateCache::Del(const integration::Config& tpl) {
  const std::string d = tpl.Digest();
  util::WriterLock lock(m_);
  if (!digestToTemplate_.contains(d)) return util::Error("template not found in cache");
  digestToADId_.erase(d);
  digestToTemplate_.erase(d);
  for (const auto& id : tpl.ADIdentifiers) {
    auto it = adIDToDigests_.find(id);
    if (it == adIDToDigests_.end()) continue;
    auto& list = it->second;
    // The last digest takes the whole entry with it, so Get reports the identifier as not found
    // instead of returning an empty list. With two digests listed, only the deleted one goes.
    if (list.size() == 1 && list[0] == d) {
      adIDToDigests_.erase(it);
    } else if (auto pos = std::find(list.begin(), list.end(), d); pos != list.end()) {
      list.erase(pos);
    }
  }
  return {};
}

std::map<std::string, std::vector<integration::Config>> TemplateCache::GetUnresolvedTemplates() const {
  util::ReaderLock lock(m_);
  std::map<std::string, std::vector<integration::Config>> out;
  // Walks each cached template, whether or not a service has matched it.
  for (const auto& [d, ids] : digestToADId_) {
    std::string key;
    // The key joins the identifiers in their stored order: "redis" and "db" give "redis,db".
    // Templates with the same list share a key.
    for (size_t i = 0; i < ids.size(); ++i) key += (i ? "," : "") + ids[i];
    // The digest is found here because Set fills and Del erases both maps together under the
    // writer lock.
    out[key].push_back(digestToTemplate_.at(d));
  }
  return out;
}

// --- store ---

void Store::AddUnique(DigestedList& list, const integration::Config& c) {
  std::string d = c.Digest();
  for (auto& [digest, old] : list) {
    if (digest == d) {
      // An equal digest replaces the old entry in place, so the list keeps its order and does not
      // grow; a new digest goes to the end.
      old = c;
      return;
    }
  }
  list.emplace_back(std::move(d), c);
}

void Store::addConfigForService(const std::string& entity, const integration::Config& c) {
  util::WriterLock lock(m_);
  AddUnique(serviceToConfigs_[entity], c);
}

// Hands over the entity's configurations and forgets them in one locked step, so a second call
// returns an empty list. Copies filed under a template digest are not touched.
std::vector<integration::Config> Store::removeConfigsForService(const std::string& entity) {
  util::WriterLock lock(m_);
  std::vector<integration::Config> out;
  auto it = serviceToConfigs_.find(entity);
  if (it == serviceToConfigs_.end()) return out;
  for (auto& [d, c] : it->second) out.push_back(std::move(c));
  serviceToConfigs_.erase(it);
  return out;
}

void Store::addConfigForTemplate(const std::string& digest, const integration::Config& c) {
  util::WriterLock lock(m_);
  AddUnique(templateToConfigs_[digest], c);
}

std::vector<integration::Config> Store::removeConfigsForTemplate(const std::string& digest) {
  util::WriterLock lock(m_);
  std::vector<integration::Config> out;
  auto it = templateToConfigs_.find(digest);
  if (it == templateToConfigs_.end()) return out;
  // Moving out is fine because the entry is erased right after, before the lock is released.
  for (auto& [d, c] : it->second) out.push_back(std::move(c));
  templateToConfigs_.erase(it);
  return out;
}

void Store::setTagsHashForService(const std::string& taggerEntity, const std::string& hash) {
  util::WriterLock lock(m_);
  serviceToTagsHash_[taggerEntity] = hash;
}

std::string Store::getTagsHashForService(const std::string& taggerEntity) const {
  util::ReaderLock lock(m_);
  auto it = serviceToTagsHash_.find(taggerEntity);
  // An unknown entity gives an empty text, not an error.
  return it == serviceToTagsHash_.end() ? std::string() : it->second;
}

void Store::removeTagsHashForService(const std::string& taggerEntity) {
  util::WriterLock lock(m_);
  serviceToTagsHash_.erase(taggerEntity);
}

void Store::setLoadedConfig(const integration::Config& c) {
  std::string d = c.Digest();
  util::WriterLock lock(m_);
  loadedConfigs_[std::move(d)] = c;
}

void Store::removeLoadedConfig(const integration::Config& c) {
  const std::string d = c.Digest();
  util::WriterLock lock(m_);
  loadedConfigs_.erase(d);
}

void Store::mapOverLoadedConfigs(
    const std::function<void(const std::map<std::string, integration::Config>&)>& fn) const {
  util::ReaderLock lock(m_);
  // The callback gets the live map under the reader lock. It must not call a method of this store
  // that writes, which would wait for this same lock, and must not keep the reference after
  // returning.
  fn(loadedConfigs_);
}

void Store::setJMXMetricsForConfigName(const std::string& name, const integration::Data& metrics) {
  util::WriterLock lock(m_);
  nameToJMXMetrics_[name] = metrics;
}

std::optional<integration::Data> Store::getJMXMetricsForConfigName(const std::string& name) const {
  util::ReaderLock lock(m_);
  auto it = nameToJMXMetrics_.find(name);
  if (it == nameToJMXMetrics_.end()) return std::nullopt;
  return it->second;
}

void Store::setServiceForEntity(listeners::ServicePtr svc, const std::string& entity) {
  util::WriterLock lock(m_);
  // Replaces the service only; identifiers already linked to the entity stay linked.
  entityToService_[entity] = std::move(svc);
}

listeners::ServicePtr Store::getServiceForEntity(const std::string& entity) const {
  util::ReaderLock lock(m_);
  auto it = entityToService_.find(entity);
  return it == entityToService_.end() ? nullptr : it->second;
}

void Store::removeServiceForEntity(const std::string& entity) {
  util::WriterLock lock(m_);
  entityToService_.erase(entity);
  // The reverse index names the sets that hold this entity, which saves a scan over all
  // identifiers.
  auto ids = entityToADIDs_.find(entity);
  if (ids == entityToADIDs_.end()) return;
  for (const auto& id : ids->second) {
    auto set = adIDToServices_.find(id);
    if (set == adIDToServices_.end()) continue;
    set->second.erase(entity);
    // Empty sets are dropped so the identifier reads as unknown again. If the entity has
    // identifiers a and b and another entity shares a, then a stays with that other entity and b
    // disappears.
    if (set->second.empty()) adIDToServices_.erase(set);
  }
  entityToADIDs_.erase(ids);
}

std::vector<listeners::ServicePtr> Store::getServices() const {
  util::ReaderLock lock(m_);
  std::vector<listeners::ServicePtr> out;
  out.reserve(entityToService_.size());
  for (const auto& [e, s] : entityToService_) out.push_back(s);
  return out;
}

void Store::setADIDForServices(const std::string& adID, const std::string& entity) {
  util::WriterLock lock(m_);
  // Both directions are written under one lock; removeServiceForEntity relies on the second to
  // clean up the first.
  adIDToServices_[adID].insert(entity);
  entityToADIDs_[entity].insert(adID);
}

std::pair<std::set<std::string>, bool> Store::getServiceEntitiesForADID(const std::string& adID) const {
  util::ReaderLock lock(m_);
  auto it = adIDToServices_.find(adID);
  if (it == adIDToServices_.end()) return {{}, false};
  // A true result comes with at least one entity, since emptied sets are erased.
  return {it->second, true};
}

void Store::setScheduledForDelivered(const std::string& deliveredDigest, const integration::Config& scheduled) {
  util::WriterLock lock(m_);
  deliveredToScheduled_[deliveredDigest] = scheduled;
}

std::optional<integration::Config> Store::takeScheduledForDelivered(const std::string& deliveredDigest) {
  util::WriterLock lock(m_);
  auto it = deliveredToScheduled_.find(deliveredDigest);
  if (it == deliveredToScheduled_.end()) return std::nullopt;
  // Read and erased under one writer lock, so two callers cannot both take the same configuration.
  integration::Config c = std::move(it->second);
  deliveredToScheduled_.erase(it);
  return c;
}

size_t Store::ADIDCountForTest() const {
  util::ReaderLock lock(m_);
  return adIDToServices_.size();
}

size_t Store::ConfigsForServiceCountForTest(const std::string& entity) const {
  util::ReaderLock lock(m_);
  auto it = serviceToConfigs_.find(entity);
  return it == serviceToConfigs_.end() ? 0 : it->second.size();
}

// --- error statistics ---

void ErrorStats::setConfigError(const std::string& name, const std::string& err) {
  util::WriterLock lock(m_);
  // Keeps the latest error per name, while resolve warnings below add up until they are removed.
  config_[name] = err;
}

void ErrorStats::removeConfigError(const std::string& name) {
  util::WriterLock lock(m_);
  config_.erase(name);
}

std::map<std::string, std::string> ErrorStats::getConfigErrors() const {
  util::ReaderLock lock(m_);
  return config_;
}

void ErrorStats::setResolveWarning(const std::string& name, const std::string& warning) {
  util::WriterLock lock(m_);
  resolve_[name].push_back(warning);
}

void ErrorStats::removeResolveWarnings(const std::string& name) {
  util::WriterLock lock(m_);
  resolve_.erase(name);
}

std::map<std::string, std::vector<std::string>> ErrorStats::getResolveWarnings() const {
  util::ReaderLock lock(m_);
  return resolve_;
}

ErrorStats& Errors() {
  // Built once on first use and never deleted, so the page functions that hold the pointer stay
  // valid until the process ends.
  static ErrorStats* const stats = [] {
    auto* s = new ErrorStats();
    auto page = std::make_shared<expvar::Map>();
    page->Set("ConfigErrors", std::make_shared<expvar::Func>([s] {
                std::string out;
                util::JsonWriter w(out);
                w.Map(s->getConfigErrors());
                // If Finish reports an error, the partial text is dropped for an empty object,
                // which keeps the page valid JSON.
                return w.Finish() ? std::string("{}") : out;
              }));
    page->Set("ResolveWarnings", std::make_shared<expvar::Func>([s] {
                std::string out;
                util::JsonWriter w(out);
                w.Map(s->getResolveWarnings());
                return w.Finish() ? std::string("{}") : out;
              }));
    // A failed publish is only logged; the statistics are still collected and returned.
    if (auto err = expvar::Publish("autoconfig", page)) log::Warnf("%v", err);
    return s;
  }();
  return *stats;
}

std::map<std::string, std::string> GetConfigErrors() { return Errors().getConfigErrors(); }
std::map<std::string, std::vector<std::string>> GetResolveWarnings() { return Errors().getResolveWarnings(); }

}  // namespace kelvane::autodiscovery
