/*
 * Finds check templates kept in Consul, etcd or ZooKeeper, turns them into integration configs,
 * and tells whether the store changed since the last look. Each provider picks the identifiers
 * whose folder holds check_names, init_configs and instances, then gives ReadTemplates a getter
 * that fetches those values, and marks the resulting configs with their store and identifier.
 * Change checks compare a count and a newest index or time with a ProviderCache owned by the base
 * class. IsUpToDate lets the provider edit a copy under the lock and keeps it unless the check
 * failed, while a failed Collect resets the cache. ZooKeeper also remembers its last scan and
 * reuses it while the client's change counter stands still.
 */
#include "pkg/autodiscovery/providers/kvstore/kvstore.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "pkg/autodiscovery/providers/templates.h"
#include "pkg/config/keys.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::providers {
namespace {

// Cuts at every occurrence of sep and keeps empty pieces, so "a//b" cut at "/" gives "a", "" and
// "b". The result has at least one element, even for empty input. The pieces are copies, so
// callers may pass temporaries.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would be found at every position without moving start forward, so the loop
  // would never end. The whole text is returned as one piece instead.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t i = s.find(sep, start);
    out.emplace_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) return out;
    start = i + sep.size();
  }
}

// "/conf/redis" gives "redis", a key without a slash comes back whole, and a key ending in a slash
// gives an empty string.
std::string LastPart(std::string_view key) {
  size_t slash = key.rfind('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

// Normalizing is done on the text alone and collapses doubled slashes: "/conf/" and "redis" first
// make "/conf//redis", then "/conf/redis". Trailing slashes are dropped, but a lone "/" is kept.
std::string JoinPath(const std::string& a, const std::string& b) {
  std::string out = std::filesystem::path(a + "/" + b).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string TrimLeadingSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return std::string(s);
}

bool IsTemplateField(std::string_view name) {
  return name == "instances" || name == "check_names" || name == "init_configs";
}

// The three values of one identifier's folder, read with `get` (a missing
// key reads as empty): a store error fails the whole collection; a
// malformed value leaves this identifier out (logged).
template <class Get>
std::expected<std::vector<integration::Config>, util::Error> ReadTemplates(const std::string& id,
                                                                           const std::string& namesKey,
                                                                           const std::string& initsKey,
                                                                           const std::string& instancesKey, Get get) {
  // The flag tells the getter that check names are being read, which changes the wording of its
  // error. Values are fetched and parsed one by one, so a malformed one returns before the getter
  // is called for those after it.
  auto namesText = get(namesKey, true);
  if (!namesText) return std::unexpected(namesText.error());
  auto names = parseCheckNames(*namesText);
  if (!names) {
    // An empty list, not an error, is returned here, so the caller's loop goes on to the next
    // identifier.
    log::Errorf("Failed to retrieve check names at %s. Error: %s", namesKey, names.error());
    return std::vector<integration::Config>{};
  }
  auto initsText = get(initsKey, false);
  if (!initsText) return std::unexpected(initsText.error());
  auto inits = parseJSONValue(*initsText);
  if (!inits) {
    log::Errorf("Failed to retrieve init configs at %s. Error: %s", initsKey, inits.error());
    return std::vector<integration::Config>{};
  }
  auto instancesText = get(instancesKey, false);
  if (!instancesText) return std::unexpected(instancesText.error());
  auto instances = parseJSONValue(*instancesText);
  if (!instances) {
    log::Errorf("Failed to retrieve instances at %s. Error: %s", instancesKey, instances.error());
    return std::vector<integration::Config>{};
  }
  return buildTemplates(id, *names, *inits, *instances);
}

// ---- Consul ------------------------------------------------------------------

class ConsulConfigProvider final : public KVStoreConfigProvider {
 public:
  ConsulConfigProvider(std::shared_ptr<consulKVBackend> kv, std::string dir)
      : kv_(std::move(kv)), TemplateDir(std::move(dir)) {}
  std::string String() const override { return "consul"; }

 protected:
  // Keys are listed first and values read afterwards, one Get per value. One failed Get drops the
  // configs gathered so far and fails the whole call.
  std::expected<std::vector<integration::Config>, util::Error> collect(const util::Context& ctx) override {
    auto ids = getIdentifiers(ctx);
    if (!ids) return std::unexpected(ids.error());
    log::Debugf("identifiers found in backend: %v", *ids);
    std::vector<integration::Config> out;
    for (const auto& id : *ids) {
      auto get = [&](const std::string& key, bool names) -> std::expected<std::string, util::Error> {
        auto pair = kv_->Get(ctx, key);
        if (!pair) {
          return std::unexpected(names ? util::Errorf("couldn't get check names from consul: %s", pair.error())
                                       : util::Errorf("Couldn't get key %s from consul: %s", key, pair.error()));
        }
        // A successful Get may still hold no pair, which stands for a missing key. It reads as
        // empty text, and the parsers decide what that means.
        return *pair ? (*pair)->Value : std::string();
      };
      auto templates = ReadTemplates(id, buildStoreKey({id, "check_names"}), buildStoreKey({id, "init_configs"}),
                                     buildStoreKey({id, "instances"}), get);
      if (!templates) return std::unexpected(templates.error());
      for (auto& t : *templates) {
        t.Source = "consul:" + id;
        out.push_back(std::move(t));
      }
    }
    return out;
  }

  // Returns false when something changed and has by then written the new state to cache, so the
  // same store contents give true next time. With a cached count of 3 and index 40, an edit at
  // index 45 gives false and stores 45.
  std::expected<bool, util::Error> isUpToDate(const util::Context& ctx, ProviderCache& cache) override {
    auto pairs = kv_->List(ctx, Folder());
    if (!pairs) return std::unexpected(pairs.error());
    bool changed = false;
    // The count catches deletions, which leave no key behind with a higher index. Deleting one key
    // and adding another keeps the count, but the added key's ModifyIndex then gives the change
    // away.
    if (static_cast<int64_t>(pairs->size()) != cache.NumAdTemplates) {
      if (cache.NumAdTemplates == 0) log::Infof("Initializing cache for %v", String());
      log::Debugf("List of AD Template was modified, updating cache.");
      cache.NumAdTemplates = static_cast<int64_t>(pairs->size());
      changed = true;
    }
    // Starting from the cached value keeps the index from going down when the newest key is
    // deleted.
    double latest = cache.LatestTemplateIdx;
    for (const auto& p : *pairs) latest = std::max(latest, static_cast<double>(p.ModifyIndex));
    if (latest > cache.LatestTemplateIdx || changed) {
      log::Debugf("Cache Index was %v and is now %v", cache.LatestTemplateIdx, latest);
      cache.LatestTemplateIdx = latest;
      log::Infof("Cache updated for %v", String());
      return false;
    }
    return true;
  }

 private:
  // Consul keys carry no leading "/": the folder is listed and split
  // without it, however it was written.
  std::string Folder() const { return TrimLeadingSlashes(TemplateDir); }

  // Derives the identifiers from key names alone, without reading values. An identifier qualifies
  // when its three template fields have all been seen.
  std::expected<std::vector<std::string>, util::Error> getIdentifiers(const util::Context& ctx) {
    auto keys = kv_->Keys(ctx, Folder(), "");
    if (!keys) {
      log::Errorf("Can't get templates keys from consul: %s", keys.error());
      return std::unexpected(keys.error());
    }
    std::map<std::string, int> counts;
    for (const auto& key : *keys) {
      // With folder "conf/checks", the key "conf/checks/redis/instances" splits into "" and
      // "/redis/instances". A key in which the folder text occurs a second time gives three parts
      // and is skipped.
      auto parts = Split(TrimLeadingSlashes(key), Folder());
      if (parts.size() != 2) continue;
      std::string rest = TrimLeadingSlashes(parts[1]);
      if (rest.empty()) continue;
      auto fields = Split(rest, "/");
      // Exactly two fields are wanted, identifier and field name, so "redis/instances" counts for
      // "redis" while a deeper key such as "redis/old/instances" is ignored.
      if (fields.size() == 2 && IsTemplateField(fields[1])) counts[fields[0]]++;
    }
    std::vector<std::string> ids;
    for (const auto& [id, n] : counts) {
      // Three means one hit for each template field, given that the listing names each key once.
      // Other keys in the folder were not counted and do no harm.
      if (n == 3) ids.push_back(id);
    }
    return ids;  // std::map: ascending byte order
  }

  std::shared_ptr<consulKVBackend> kv_;
  std::string TemplateDir;
};

// ---- etcd ---------------------------------------------------------------------

bool hasTemplateFields(const std::vector<EtcdNode>& nodes) {
  // A cheap early exit, since fewer than three nodes cannot hold three different names. Extra
  // nodes beside the required ones are accepted.
  if (nodes.size() < 3) return false;
  for (std::string_view field : {"instances", "check_names", "init_configs"}) {
    if (std::none_of(nodes.begin(), nodes.end(), [&](const EtcdNode& n) { return LastPart(n.Key) == field; })) {
      return false;
    }
  }
  return true;
}

// Counts folders as well as keys, at any depth: two folders of three keys each give 8, not 2 or 6.
int64_t CountNodes(const std::vector<EtcdNode>& nodes) {
  int64_t n = 0;
  for (const auto& node : nodes) n += 1 + CountNodes(node.Nodes);
  return n;
}

// Reads the template folder as one recursive tree, both to find identifiers and to detect changes.
// Values are then fetched key by key in collect.
class EtcdConfigProvider final : public KVStoreConfigProvider {
 public:
  EtcdConfigProvider(std::shared_ptr<etcdBackend> client, std::string dir)
      : Client(std::move(client)), templateDir(std::move(dir)) {}
  std::string String() const override { return "etcd"; }

 protected:
  std::expected<std::vector<integration::Config>, util::Error> collect(const util::Context& ctx) override {
    auto root = Client->Get(ctx, templateDir, true);
    if (!root) {
      log::Errorf("Can't get templates keys from etcd: %s", root.error());
      return std::unexpected(root.error());
    }
    std::vector<std::string> ids;
    // An empty result from a successful Get means the folder is absent. That yields no identifiers
    // and an empty list rather than an error.
    if (*root) {
      for (const auto& child : (*root)->Nodes) {
        if (child.Dir && hasTemplateFields(child.Nodes)) ids.push_back(LastPart(child.Key));
      }
    }
    std::vector<integration::Config> out;
    for (const auto& id : ids) {
      auto get = [&](const std::string& key, bool names) -> std::expected<std::string, util::Error> {
        auto node = Client->Get(ctx, key, false);
        if (!node) {
          // The store's error is wrapped here and again below, so the final message names both the
          // key and the step that failed.
          util::Error err = util::Errorf("Failed to retrieve %s from etcd: %s", key, node.error());
          return std::unexpected(names ? util::Errorf("Couldn't get check names from etcd: %s", err)
                                       : util::Errorf("Couldn't get key %s from etcd: %s", key, err));
        }
        return *node ? (*node)->Value : std::string();
      };
      auto templates = ReadTemplates(id, buildStoreKey({id, "check_names"}), buildStoreKey({id, "init_configs"}),
                                     buildStoreKey({id, "instances"}), get);
      if (!templates) return std::unexpected(templates.error());
      for (auto& t : *templates) {
        t.Source = "etcd:" + id;
        out.push_back(std::move(t));
      }
    }
    return out;
  }

  std::expected<bool, util::Error> isUpToDate(const util::Context& ctx, ProviderCache& cache) override {
    auto root = Client->Get(ctx, templateDir, true);
    if (!root) return std::unexpected(root.error());
    // The reference below needs an object that outlives the expression when the folder is absent.
    // A static empty list provides it, and the count is then 0.
    static const std::vector<EtcdNode> kNone;
    const std::vector<EtcdNode>& children = *root ? (*root)->Nodes : kNone;
    bool changed = false;
    // Every node under the folder counts: a key deleted inside a template
    // folder changes the count even when the folders stay.
    const int64_t count = CountNodes(children);
    if (count != cache.NumAdTemplates) {
      // A count that moves away from 0 does not by itself mark a change. On such a first fill the
      // answer depends on whether a key's index exceeds the cached one.
      if (cache.NumAdTemplates != 0) {
        log::Debugf("List of AD Template was modified, updating cache.");
        changed = true;
      }
      log::Debugf("Initializing cache for %v", String());
      cache.NumAdTemplates = count;
    }
    double latest = cache.LatestTemplateIdx;
    for (const auto& folder : children) {
      if (folder.Nodes.size() != 3) {
        log::Infof("%v does not have a correct format to be considered in the cache", folder.Key);
        continue;
      }
      // Takes the index of the keys, not of the folder node itself. As latest starts at the cached
      // value, it cannot fall when keys disappear.
      for (const auto& n : folder.Nodes) latest = std::max(latest, static_cast<double>(n.ModifiedIndex));
    }
    if (latest > cache.LatestTemplateIdx || changed) {
      log::Debugf("Idx was %v and is now %v", cache.LatestTemplateIdx, latest);
      cache.LatestTemplateIdx = latest;
      log::Infof("cache updated for %v", String());
      return false;
    }
    log::Infof("cache up to date for %v", String());
    return true;
  }

 private:
  std::shared_ptr<etcdBackend> Client;
  std::string templateDir;
};

// ---- ZooKeeper ------------------------------------------------------------------

class ZookeeperConfigProvider final : public KVStoreConfigProvider {
 public:
  ZookeeperConfigProvider(std::shared_ptr<zkBackend> client, std::string dir)
      : client(std::move(client)), templateDir(std::move(dir)) {}
  std::string String() const override { return "zookeeper"; }

 protected:
  std::expected<std::vector<integration::Config>, util::Error> collect(const util::Context& ctx) override {
    // No watch is requested here, as the parameter defaults to false. Watches are set by scan
    // alone.
    auto got = getIdentifiers(ctx, templateDir);
    if (!got) return std::unexpected(got.error());
    const std::vector<Folder>* ids = &got->folders;
    // Every value asked for at once; read in the order the templates use them.
    static constexpr std::string_view kFields[] = {"check_names", "init_configs", "instances"};
    std::vector<std::string> keys;
    keys.reserve(ids->size() * 3);
    // Identifier i owns keys 3*i to 3*i+2 in the order of kFields. The getter and the
    // ReadTemplates call below rely on this layout, so a change to kFields must be carried through
    // to both.
    for (const auto& id : *ids) {
      for (std::string_view f : kFields) keys.push_back(JoinPath(id.path, std::string(f)));
    }
    // An error here means the batch as a whole failed. A failure of a single key sits in its own
    // entry and surfaces when the getter reads that entry.
    auto values = client->GetAll(ctx, keys);
    if (!values) {
      return std::unexpected(util::Errorf("Couldn't get check names from key '%s' in zookeeper: %s",
                                          ids->empty() ? templateDir : ids->front().path, values.error()));
    }
    std::vector<integration::Config> out;
    for (size_t i = 0; i < ids->size(); i++) {
      const std::string& id = (*ids)[i].path;
      auto get = [&](const std::string& key, bool names) -> std::expected<std::string, util::Error> {
        // The search starts at this identifier's block and has no bound of its own. It ends
        // because ReadTemplates passes back one of the three keys it was given; any other key
        // could run past the end.
        size_t at = 3 * i;
        while (keys[at] != key) at++;
        const auto& v = (*values)[at];
        if (!v) {
          if (names) log::Errorf("Couldn't get check names from key '%s' in zookeeper: %s", id, v.error());
          return std::unexpected(names ? util::Errorf("Couldn't get check names from key '%s' in zookeeper: %s", id,
                                                      v.error())
                                       : util::Errorf("Couldn't get key '%s' from zookeeper: %s", key, v.error()));
        }
        return v->first;
      };
      auto templates = ReadTemplates(id, keys[3 * i], keys[3 * i + 1], keys[3 * i + 2], get);
      if (!templates) return std::unexpected(templates.error());
      for (auto& t : *templates) {
        // Here id is the full path, so the source reads like "zookeeper:/conf/redis", where the
        // other two providers use the bare folder name.
        t.Source = "zookeeper:" + id;
        out.push_back(std::move(t));
      }
    }
    return out;
  }

  // Compares the scan with the cache passed in, even when scan returns a remembered result. A
  // cache reset by a failed Collect is therefore still noticed without a fresh look at the store.
  std::expected<bool, util::Error> isUpToDate(const util::Context& ctx, ProviderCache& cache) override {
    auto seen = scan(ctx);
    if (!seen) return std::unexpected(seen.error());
    bool changed = false;
    // This counts template folders, not keys. Deleting a required key makes its folder stop
    // qualifying, so the count drops and the change is seen.
    if (seen->ids != cache.NumAdTemplates) {
      if (cache.NumAdTemplates == 0) log::Infof("Initializing cache for %v", String());
      log::Debugf("List of AD Template was modified, updating cache.");
      cache.NumAdTemplates = seen->ids;
      changed = true;
    }
    double latest = std::max(cache.LatestTemplateIdx, seen->latest);
    if (latest > cache.LatestTemplateIdx || changed) {
      log::Debugf("Idx was %v and is now %v", cache.LatestTemplateIdx, latest);
      cache.LatestTemplateIdx = latest;
      log::Infof("cache updated for %v", String());
      return false;
    }
    log::Infof("cache up to date for %v", String());
    return true;
  }

 private:
  // What a look over the store found: the template folders and the
  // latest modification time of their keys.
  struct Seen {
    int64_t ids = 0;
    double latest = 0;
  };

  // The store's templates are looked over again unless the client's
  // watches say nothing has changed since the last look (then it gives the
  // same answer), and at least every kRescan.
  static constexpr std::chrono::minutes kRescan{5};

  // Returns the remembered result when it still holds, or else lists all template folders and
  // reads all their keys. Without a change counter from the client, every call does the full work.
  std::expected<Seen, util::Error> scan(const util::Context& ctx) {
    // Both counter and clock are read before the store is. A change that arrives during the scan
    // then leaves the stored counter behind the client's, and the next call scans again; reading
    // it afterwards could hide that change.
    const std::optional<uint64_t> changes = client->Changes();
    const auto now = std::chrono::steady_clock::now();
    if (changes && last_ && *changes == lastChanges_ && now - lastScan_ < kRescan) return *last_;
    // Dropped before the new scan, so an error on the way out leaves no old result to be reused.
    last_.reset();
    auto ids = getIdentifiers(ctx, templateDir, /*watch=*/changes.has_value());
    if (!ids) return std::unexpected(ids.error());
    // Every key of every template folder, all asked for at once.
    std::vector<std::string> keys;
    // Runs parallel to keys: folders with 3 and 4 keys give 0,0,0,1,1,1,1. It lets an error for
    // key j name the folder it came from.
    std::vector<size_t> owner;  // the identifier of each key
    for (size_t i = 0; i < ids->folders.size(); i++) {
      for (const auto& k : ids->folders[i].keys) {
        keys.push_back(JoinPath(ids->folders[i].path, k));
        owner.push_back(i);
      }
    }
    // Covers every key in the folder, including those beyond the three template fields, so an edit
    // to an extra key also raises the latest time.
    auto values = client->GetAll(ctx, keys, /*watch=*/changes.has_value());
    if (!values) {
      return std::unexpected(util::Errorf("couldn't get key '%s' from zookeeper: %s",
                                          ids->folders.empty() ? templateDir : ids->folders.front().path,
                                          values.error()));
    }
    Seen seen{.ids = static_cast<int64_t>(ids->folders.size())};
    for (size_t j = 0; j < values->size(); j++) {
      const auto& v = (*values)[j];
      // One unreadable key fails the scan. IsUpToDate then leaves its cache as it was, and nothing
      // is remembered here.
      if (!v) {
        return std::unexpected(
            util::Errorf("couldn't get key '%s' from zookeeper: %s", ids->folders[owner[j]].path, v.error()));
      }
      seen.latest = std::max(seen.latest, static_cast<double>(v->second));
    }
    // A folder that could not be listed has no watch: look again next time.
    if (changes && ids->complete) {
      last_ = seen;
      lastChanges_ = *changes;
      lastScan_ = now;
    }
    return seen;
  }

  // A template folder: its full path and the names of its keys.
  struct Folder {
    std::string path;
    std::vector<std::string> keys;
  };

  struct Identifiers {
    std::vector<Folder> folders;
    bool complete = true;  // every folder listed
  };

  // Lists the root, then its children in one batch. Failure to list the root is an error, while
  // failure to list a child only leaves that folder out and clears complete.
  std::expected<Identifiers, util::Error> getIdentifiers(const util::Context& ctx, const std::string& key,
                                                         bool watch = false) {
    auto children = client->ChildrenAll(ctx, {key}, watch);
    // Folds the root's own listing error into the batch error, so one check below handles both. It
    // relies on ChildrenAll returning one entry for the one path asked for.
    if (children && !children->front()) children = std::unexpected(children->front().error());
    if (!children) {
      return std::unexpected(
          util::Errorf("Failed to list '%s' to get identifiers from zookeeper: %s", key, children.error()));
    }
    std::vector<std::string> paths;
    for (const auto& child : *children->front()) paths.push_back(JoinPath(key, child));
    // Listings come back in the order of paths, which is why the loop below can pair them by
    // index.
    auto listings = client->ChildrenAll(ctx, paths, watch);
    if (!listings) {
      return std::unexpected(
          util::Errorf("Failed to list '%s' to get identifiers from zookeeper: %s", key, listings.error()));
    }
    Identifiers ids;
    for (size_t i = 0; i < paths.size(); i++) {
      auto& keys = (*listings)[i];
      if (!keys) {
        log::Warnf("could not list keys in '%s': %s", paths[i], keys.error());
        ids.complete = false;
        continue;
      }
      if (keys->size() < 3) continue;
      bool all = true;
      for (std::string_view field : {"instances", "check_names", "init_configs"}) {
        if (std::find(keys->begin(), keys->end(), field) == keys->end()) all = false;
      }
      // Path and key names are moved out, so neither paths[i] nor this listing may be used after
      // this line.
      if (all) ids.folders.push_back(Folder{std::move(paths[i]), std::move(*keys)});
    }
    return ids;
  }

  std::shared_ptr<zkBackend> client;
  std::string templateDir;
  // The last look over the store, while the watches vouch for it. Only
  // IsUpToDate uses these, under its lock.
  std::optional<Seen> last_;
  // Means something only while last_ is set, as does lastScan_; the three are stored together at
  // the end of a full scan.
  uint64_t lastChanges_ = 0;
  std::chrono::steady_clock::time_point lastScan_;
};

}  // namespace

// Reads the template directory setting on each call and appends the parts. With "/conf/" and the
// parts "redis" and "instances", the joined "/conf//redis/instances" is normalized to
// "/conf/redis/instances".
std::string buildStoreKey(const std::vector<std::string>& parts) {
  std::string joined = config::Global().GetString("autoconf_template_dir");
  for (const auto& p : parts) joined += "/" + p;
  std::string out = std::filesystem::path(joined).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Lists the paths one after another and ignores the watch flag. Entry i belongs to paths[i], and a
// path that fails keeps its error in that entry; only an ended context fails the batch and
// discards what was gathered.
std::expected<std::vector<zkBackend::Listing>, util::Error> zkBackend::ChildrenAll(
    const util::Context& ctx, const std::vector<std::string>& paths, bool) {
  std::vector<Listing> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    if (util::Error err = ctx.Err()) return std::unexpected(err);
    out.push_back(Children(p));
  }
  return out;
}

// Follows the same contract as ChildrenAll: one entry per path in the same order, with single
// failures kept in place. Callers index the result by key position, so no entry may be skipped.
std::expected<std::vector<zkBackend::Value>, util::Error> zkBackend::GetAll(const util::Context& ctx,
                                                                            const std::vector<std::string>& paths,
                                                                            bool) {
  std::vector<Value> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    if (util::Error err = ctx.Err()) return std::unexpected(err);
    out.push_back(Get(p));
  }
  return out;
}

// The store is read without holding the mutex, so a slow collection does not block IsUpToDate or
// cache(). The lock is taken just for the reset after a failure.
std::expected<std::vector<integration::Config>, util::Error> KVStoreConfigProvider::Collect(const util::Context& ctx) {
  auto got = collect(ctx);
  if (!got) {
    // The next poll must collect again, whatever the store's index says.
    util::MutexLock lock(mu_);
    cache_ = ProviderCache{};
  }
  return got;
}

// Holds the mutex during the store calls as well, which keeps two checks from overlapping and
// protects the state scan remembers. A call to cache() waits until the check is done.
std::expected<bool, util::Error> KVStoreConfigProvider::IsUpToDate(const util::Context& ctx) {
  util::MutexLock lock(mu_);
  ProviderCache next = cache_;
  auto r = isUpToDate(ctx, next);
  // Tests for success, not for the answer: both true and false keep the new state. After an error
  // the partly edited copy is dropped, so the next check compares with the old state again.
  if (r) cache_ = next;
  return r;
}

ProviderCache KVStoreConfigProvider::cache() const {
  util::MutexLock lock(mu_);
  return cache_;
}

// This and the two functions below build a provider on a backend the caller supplies, and the
// provider shares ownership of it. The concrete classes are local to this source, so callers see
// just the base type.
std::shared_ptr<KVStoreConfigProvider> NewConsulConfigProviderWith(std::shared_ptr<consulKVBackend> kv,
                                                                   std::string templateDir) {
  return std::make_shared<ConsulConfigProvider>(std::move(kv), std::move(templateDir));
}

std::shared_ptr<KVStoreConfigProvider> NewEtcdConfigProviderWith(std::shared_ptr<etcdBackend> client,
                                                                 std::string templateDir) {
  return std::make_shared<EtcdConfigProvider>(std::move(client), std::move(templateDir));
}

std::shared_ptr<KVStoreConfigProvider> NewZookeeperConfigProviderWith(std::shared_ptr<zkBackend> client,
                                                                      std::string templateDir) {
  return std::make_shared<ZookeeperConfigProvider>(std::move(client), std::move(templateDir));
}

// The names registered here are the same strings that each provider's String() returns, so keep
// the two in step when changing one.
void RegisterKVStoreProviders() {
  RegisterProvider("consul", &NewConsulConfigProvider, /*trusted=*/true);
  RegisterProvider("etcd", &NewEtcdConfigProvider, /*trusted=*/true);
  RegisterProvider("zookeeper", &NewZookeeperConfigProvider, /*trusted=*/true);
}

}  // namespace kelvane::providers
