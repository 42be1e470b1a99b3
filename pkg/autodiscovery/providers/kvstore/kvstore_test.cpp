/*
 * Drives the Consul, etcd and ZooKeeper config providers through in-memory backends and checks
 * which templates Collect returns and when IsUpToDate asks for a new collection. Each backend
 * keeps its store in a sorted map that a test edits directly, and a `down` flag turns its calls
 * into errors. The provider tests follow the poller's order: a first IsUpToDate answers false,
 * Collect reads the templates, and later polls compare the store with what the last poll saw.
 * Further tests feed raw answer texts to the two parsers, send deeply nested etcd answers through
 * an HTTP server, and check when a factory refuses credentials.
 */
#include "pkg/autodiscovery/providers/kvstore/kvstore.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

#include "pkg/config/keys.h"
#include "pkg/util/cloudproviders/common/fake_server_testutil.h"

namespace kelvane::providers {
namespace {

// One complete template as field and value pairs, so a loop over it can write the three keys under
// any identifier folder. One check name and one instance make exactly one config per folder.
const std::string kRedis[3][2] = {{"check_names", R"(["redis"])"},
                                  {"init_configs", R"([{}])"},
                                  {"instances", R"([{"host": "%%host%%", "port": 6379}])"}};

// ---- Consul ------------------------------------------------------------------

struct FakeConsul : consulKVBackend {
  // Being sorted, the map hands out its keys in alphabetical order whatever the order of the Put
  // calls, which the expected lists rely on.
  std::map<std::string, ConsulKVPair> kv;  // keys without a leading "/"
  bool down = false;
  // Makes "/zephrel/x" and "zephrel/x" name the same pair, so tests may configure the template
  // folder with or without the leading slash. Writes and lookups must both go through it.
  static std::string Strip(std::string k) {
    while (!k.empty() && k.front() == '/') k.erase(0, 1);
    return k;
  }
  // Overwrites an existing pair. The caller picks the index and nothing here makes it grow, so a
  // test that wants a change noticed has to pass a fresh one.
  void Put(const std::string& key, const std::string& value, uint64_t index) {
    kv[Strip(key)] = {Strip(key), value, index};
  }
  std::expected<std::optional<ConsulKVPair>, util::Error> Get(const util::Context&, const std::string& key) override {
    if (down) return std::unexpected(util::Error("connection refused"));
    auto it = kv.find(Strip(key));
    // A missing key is a successful answer that holds nothing; only an outage is an error. The
    // backend interface keeps the two apart.
    if (it == kv.end()) return std::optional<ConsulKVPair>{};
    return std::optional<ConsulKVPair>(it->second);
  }
  // Ignores the separator and returns every full key at any depth. The prefix is compared as plain
  // text, so "zephrel/check_configs" also returns the folder's own key.
  std::expected<std::vector<std::string>, util::Error> Keys(const util::Context&, const std::string& prefix,
                                                            const std::string&) override {
    if (down) return std::unexpected(util::Error("connection refused"));
    std::vector<std::string> out;
    for (const auto& [k, _] : kv) {
      if (k.starts_with(Strip(prefix))) out.push_back(k);
    }
    return out;
  }
  std::expected<std::vector<ConsulKVPair>, util::Error> List(const util::Context& ctx,
                                                             const std::string& prefix) override {
    auto keys = Keys(ctx, prefix, "");
    if (!keys) return std::unexpected(keys.error());
    std::vector<ConsulKVPair> out;
    // The keys have just been read from the same map, so the subscript finds each one and never
    // inserts an empty pair.
    for (const auto& k : *keys) out.push_back(kv[k]);
    return out;
  }
};

class KVStoreTest : public ::testing::Test {
 protected:
  // Sets a default in the process-wide configuration; the fixture does not put an earlier value
  // back.
  void SetUp() override { config::Global().SetDefault("autoconf_template_dir", "/zephrel/check_configs"); }
  // Reduces each config to "source=first identifier", for example "consul:redis=redis", so one
  // comparison checks number, order and origin. With no identifier, at(0) throws and the test
  // fails.
  static std::vector<std::string> Sources(const std::vector<integration::Config>& configs) {
    std::vector<std::string> out;
    for (const auto& c : configs) out.push_back(c.Source + "=" + c.ADIdentifiers.at(0));
    return out;
  }
};

TEST_F(KVStoreTest, ConsulIdentifiersAndTemplates) {
  auto kv = std::make_shared<FakeConsul>();
  uint64_t idx = 1;
  // zeta is written first and gets indexes 1 to 3, redis 4 to 6; the result is still expected with
  // redis first.
  for (const char* id : {"zeta", "redis"}) {
    for (const auto& [field, value] : kRedis) kv->Put(std::string("/zephrel/check_configs/") + id + "/" + field, value, idx++);
  }
  kv->Put("zephrel/check_configs/redis/other", "x", idx++);             // a fourth key changes nothing
  kv->Put("zephrel/check_configs", "", idx++);                          // the folder itself
  kv->Put("zephrel/check_configs/partial/check_names", R"(["a"])", idx++);  // no instances: no identifier
  kv->Put("zephrel/check_configs/partial/init_configs", "[{}]", idx++);
  auto p = NewConsulConfigProviderWith(kv, "/zephrel/check_configs");
  EXPECT_EQ(p->String(), "consul");
  EXPECT_TRUE(p->GetConfigErrors().empty());

  EXPECT_FALSE(p->IsUpToDate(util::Background()).value());  // first poll collects
  auto got = p->Collect(util::Background());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Sources(*got), (std::vector<std::string>{"consul:redis=redis", "consul:zeta=zeta"}));
  EXPECT_EQ((*got)[0].Name, "redis");
  EXPECT_TRUE(p->IsUpToDate(util::Background()).value());

  // The highest index so far is 10, so 100 counts as a change. The poll that reports it also
  // records it, which is why the next one answers true with no Collect in between.
  kv->Put("zephrel/check_configs/redis/instances", R"([{"port": 1}])", 100);
  EXPECT_FALSE(p->IsUpToDate(util::Background()).value());
  EXPECT_TRUE(p->IsUpToDate(util::Background()).value());
}

TEST_F(KVStoreTest, AnOutageFailsCollectAndTheNextPollCollectsAgain) {
  auto kv = std::make_shared<FakeConsul>();
  for (const auto& [field, value] : kRedis) kv->Put("zephrel/check_configs/redis/" + field, value, 5);
  auto p = NewConsulConfigProviderWith(kv, "zephrel/check_configs");
  EXPECT_FALSE(p->IsUpToDate(util::Background()).value());
  // The store goes down between the poll and the collection.
  kv->down = true;
  EXPECT_FALSE(p->Collect(util::Background()));
  // The first poll had already recorded index 5. A failed Collect must clear that, or the next
  // poll would find 5 again and the templates would never be fetched.
  EXPECT_EQ(p->cache().LatestTemplateIdx, 0);
  // Without .value() this tests for an error, not for the answer false. The lines that call
  // .value() need a successful poll that answers "changed".
  EXPECT_FALSE(p->IsUpToDate(util::Background()));  // an error: the poller collects, which fails again
  kv->down = false;
  // The store still holds index 5, exactly as at the first poll, so the answer false comes from
  // the cleared cache alone.
  EXPECT_FALSE(p->IsUpToDate(util::Background()).value());
  EXPECT_EQ(p->Collect(util::Background())->size(), 1u);

  // A malformed template leaves only itself out.
  kv->Put("zephrel/check_configs/redis/check_names", "", 9);
  for (const auto& [field, value] : kRedis) kv->Put("zephrel/check_configs/other/" + field, value, 10);
  auto got = p->Collect(util::Background());
  ASSERT_TRUE(got);
  EXPECT_EQ(Sources(*got), (std::vector<std::string>{"consul:other=other"}));
}

// ---- etcd ---------------------------------------------------------------------

struct FakeEtcd : etcdBackend {
  // Only leaf keys are stored. Folders are worked out from the paths on each Get, so a folder
  // vanishes with its last key.
  std::map<std::string, std::pair<std::string, uint64_t>> values;  // full key -> value, index
  bool down = false;
  // An exact key gives a leaf, a prefix of stored keys gives a folder node, and anything else
  // gives nothing. The tree has at most two levels below the asked key.
  std::expected<std::optional<EtcdNode>, util::Error> Get(const util::Context&, const std::string& key,
                                                          bool recursive) override {
    if (down) return std::unexpected(util::Error("dial tcp 127.0.0.1:2379: connect: connection refused"));
    if (auto it = values.find(key); it != values.end()) {
      return std::optional<EtcdNode>(EtcdNode{key, false, it->second.first, it->second.second, {}});
    }
    EtcdNode root{key, true, "", 0, {}};
    std::map<std::string, EtcdNode> folders;
    for (const auto& [k, v] : values) {
      // The added slash keeps a sibling such as "/a/bc" out of the folder "/a/b".
      if (!k.starts_with(key + "/")) continue;
      std::string rest = k.substr(key.size() + 1);
      // For the key "/zephrel/check_configs" and a stored ".../kvredis/instances", the rest is
      // "kvredis/instances": the part before the slash names the folder. With no slash, the entry
      // is a leaf directly under the root.
      size_t slash = rest.find('/');
      if (slash == std::string::npos) {
        root.Nodes.push_back({k, false, v.first, v.second, {}});
        continue;
      }
      auto& f = folders[rest.substr(0, slash)];
      f.Key = key + "/" + rest.substr(0, slash);
      f.Dir = true;
      // Without `recursive` the folder is still listed but carries no children, so a caller that
      // needs the values has to ask recursively.
      if (recursive) f.Nodes.push_back({k, false, v.first, v.second, {}});
    }
    if (root.Nodes.empty() && folders.empty()) return std::optional<EtcdNode>{};
    for (auto& [_, f] : folders) root.Nodes.push_back(std::move(f));
    return std::optional<EtcdNode>(std::move(root));
  }
};

TEST_F(KVStoreTest, EtcdFoldersDeletionsAndOutages) {
  auto etcd = std::make_shared<FakeEtcd>();
  uint64_t idx = 1;
  for (const auto& [field, value] : kRedis) etcd->values["/zephrel/check_configs/kvredis/" + field] = {value, idx++};
  // This folder lacks init_configs, so it must not appear among the identifiers. Its keys take
  // indexes 4 and 5, after 1 to 3 for kvredis.
  etcd->values["/zephrel/check_configs/half/check_names"] = {R"(["a"])", idx++};
  etcd->values["/zephrel/check_configs/half/instances"] = {"[{}]", idx++};
  auto p = NewEtcdConfigProviderWith(etcd, "/zephrel/check_configs");
  EXPECT_FALSE(p->IsUpToDate(util::Background()).value());
  auto got = p->Collect(util::Background());
  ASSERT_TRUE(got);
  EXPECT_EQ(Sources(*got), (std::vector<std::string>{"etcd:kvredis=kvredis"}));
  EXPECT_TRUE(p->IsUpToDate(util::Background()).value());

  // A key deleted inside the folder: the index does not move, the count does.
  etcd->values.erase("/zephrel/check_configs/kvredis/instances");
  // The highest index in the store stays 5, on half/instances, so comparing indexes alone would
  // miss the deletion.
  EXPECT_FALSE(p->IsUpToDate(util::Background()).value());
  // An incomplete folder is no error: Collect succeeds with an empty list, unlike the outage
  // below, which has to fail.
  EXPECT_TRUE(p->Collect(util::Background())->empty());

  etcd->down = true;
  auto failed = p->Collect(util::Background());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("connection refused"), std::string::npos);
  EXPECT_FALSE(p->IsUpToDate(util::Background()));
}

// ---- ZooKeeper ------------------------------------------------------------------

struct FakeZk : zkBackend {
  std::map<std::string, std::pair<std::string, int64_t>> nodes;  // path -> data, mtime
  bool down = false;
  // Left unset, the client reports no watching and the provider has to read the store on each
  // poll. Zero is a valid count and not the same as unset.
  std::optional<uint64_t> changes;  // set: a watching client
  // Paths whose listing fails while the rest of the store still answers, as opposed to `down`,
  // which fails everything.
  std::set<std::string> unlistable;
  // Counts Children and Get, failed calls included. Changes is not counted, so a poll answered
  // from the watch count alone leaves this at zero.
  int calls = 0;
  std::optional<uint64_t> Changes() const override { return down ? std::nullopt : changes; }
  std::expected<std::vector<std::string>, util::Error> Children(const std::string& path) override {
    calls++;
    if (down) return std::unexpected(util::Error("not connected"));
    if (unlistable.contains(path)) return std::unexpected(util::Error("not authorized"));
    std::vector<std::string> out;
    for (const auto& [k, _] : nodes) {
      if (!k.starts_with(path + "/")) continue;
      std::string rest = k.substr(path.size() + 1);
      std::string child = rest.substr(0, rest.find('/'));
      // Keys under one folder are adjacent in the sorted map, so comparing with the last entry is
      // enough to drop repeats: the three kvredis keys give one "kvredis".
      if (out.empty() || out.back() != child) out.push_back(child);
    }
    return out;
  }
  std::expected<std::pair<std::string, int64_t>, util::Error> Get(const std::string& path) override {
    calls++;
    if (down) return std::unexpected(util::Error("not connected"));
    auto it = nodes.find(path);
    // Unlike the Consul and etcd backends, a missing path is an error here, because the value type
    // has no way to say "nothing".
    if (it == nodes.end()) return std::unexpected(util::Error("no node"));
    return it->second;
  }
};

TEST_F(KVStoreTest, ZookeeperIdentifiersAreFullPaths) {
  auto zk = std::make_shared<FakeZk>();
  int64_t mtime = 1000;
  for (const auto& [field, value] : kRedis) zk->nodes["/zephrel/check_configs/kvredis/" + field] = {value, mtime++};
  auto p = NewZookeeperConfigProviderWith(zk, "/zephrel/check_configs");
  EXPECT_FALSE(p->IsUpToDate(util::Background()).value());
  auto got = p->Collect(util::Background());
  ASSERT_TRUE(got);
  EXPECT_EQ(Sources(*got), (std::vector<std::string>{"zookeeper:/zephrel/check_configs/kvredis="
                                                     "/zephrel/check_configs/kvredis"}));
  EXPECT_TRUE(p->IsUpToDate(util::Background()).value());
  // The number of nodes stays the same; only the modification time rises, from at most 1002 to
  // 5000, so the time has to reveal the change.
  zk->nodes["/zephrel/check_configs/kvredis/instances"] = {R"([{"port": 2}])", 5000};
  EXPECT_FALSE(p->IsUpToDate(util::Background()).value());
  zk->down = true;
  EXPECT_FALSE(p->Collect(util::Background()));
}

// A watching client: an unchanged store is answered from the last look,
// without a call; any watch event, a failed Collect or a folder that could
// not be listed makes the next poll look again.
TEST_F(KVStoreTest, ZookeeperUpToDateFromWatches) {
  auto zk = std::make_shared<FakeZk>();
  zk->changes = 0;
  for (const auto& [field, value] : kRedis) zk->nodes["/zephrel/check_configs/kvredis/" + field] = {value, 1000};
  auto p = NewZookeeperConfigProviderWith(zk, "/zephrel/check_configs");
  EXPECT_FALSE(p->IsUpToDate(util::Background()).value());
  ASSERT_TRUE(p->Collect(util::Background()));

  // Reset right before the poll, so the count covers that poll alone.
  zk->calls = 0;
  EXPECT_TRUE(p->IsUpToDate(util::Background()).value());
  EXPECT_EQ(zk->calls, 0);

  zk->nodes["/zephrel/check_configs/kvredis/instances"] = {R"([{"port": 2}])", 5000};
  EXPECT_TRUE(p->IsUpToDate(util::Background()).value()) << "no event yet: the last look stands";
  ++*zk->changes;
  // The count has moved, so the store is read again and the time 5000 found. That look becomes the
  // new reference, and the next poll needs no call.
  EXPECT_FALSE(p->IsUpToDate(util::Background()).value());
  zk->calls = 0;
  EXPECT_TRUE(p->IsUpToDate(util::Background()).value());
  EXPECT_EQ(zk->calls, 0);

  // Disconnected: the calls fail, whatever the last look said.
  zk->down = true;
  EXPECT_FALSE(p->IsUpToDate(util::Background()));
  EXPECT_FALSE(p->Collect(util::Background()));
  zk->down = false;
  // Neither the data nor the count has changed since the last successful look, so only the failed
  // Collect can cause this answer.
  EXPECT_FALSE(p->IsUpToDate(util::Background()).value()) << "a failed Collect collects again";

  // A folder that could not be listed has no watch: every poll looks.
  zk->nodes["/zephrel/check_configs/other/instances"] = {"[{}]", 1000};
  zk->unlistable.insert("/zephrel/check_configs/other");
  ++*zk->changes;
  // The moved count forces a new look, but the folder that cannot be listed adds no template, so
  // the result equals the earlier one and the answer is true.
  EXPECT_TRUE(p->IsUpToDate(util::Background()).value());
  zk->calls = 0;
  EXPECT_TRUE(p->IsUpToDate(util::Background()).value());
  // The count did not move between these two polls. The calls show that a look with a failed
  // listing is not reused.
  EXPECT_GT(zk->calls, 0);
}

// The store answers are read without a document: what the providers use,
// whatever else the answer holds.
TEST(KVStoreAnswers, ConsulPairs) {
  // A row with `error` must fail with a text that starts that way, and its `want` is not looked
  // at; the others must parse to exactly `want`. The rows show that "aGk=" is decoded to "hi",
  // that the "Key" nested in "Session" is not taken for a pair's key, and that list elements which
  // are not objects are skipped.
  struct Case {
    std::string body;
    std::vector<std::tuple<std::string, std::string, uint64_t>> want;
    std::optional<std::string> error;  // the start of the error
  } cases[] = {
      {R"([{"LockIndex":0,"Key":"a/b","Flags":0,"Value":"aGk=","CreateIndex":3,"ModifyIndex":7},)"
       R"({"Key":"a/c","Value":null,"ModifyIndex":9,"Session":{"x":[1,{"Key":"no"}]}}])",
       {{"a/b", "hi", 7}, {"a/c", "", 9}}},
      {"[]", {}},
      {R"([1, "x", {"Key":"k","ModifyIndex":2}])", {{"k", "", 2}}},
      {R"({"Key":"k"})", {}, "invalid answer: not a list of pairs"},
      {R"([{"Key":"k","Value":"***"}])", {}, ""},
      {R"([{"Key":)", {}, "invalid answer: "},
  };
  for (const auto& c : cases) {
    auto got = parseConsulPairs(c.body);
    if (c.error) {
      ASSERT_FALSE(got) << c.body;
      EXPECT_TRUE(got.error().message().starts_with(*c.error)) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << c.body << ": " << got.error().message();
    // ConsulKVPair has no equality operator, so the pairs are copied into tuples that can be
    // compared and printed.
    std::vector<std::tuple<std::string, std::string, uint64_t>> pairs;
    for (const auto& p : *got) pairs.emplace_back(p.Key, p.Value, p.ModifyIndex);
    EXPECT_EQ(pairs, c.want) << c.body;
  }
}

TEST(KVStoreAnswers, EtcdNodes) {
  // The answer mixes in things to be passed over: "createdIndex", an "extra" object with its own
  // "key" and "nodes", and a "prevNode" beside the real node.
  auto a = parseEtcdAnswer(
      R"({"action":"get","node":{"key":"/t","dir":true,"nodes":[)"
      R"({"key":"/t/redis","dir":true,"nodes":[{"key":"/t/redis/instances","value":"[{}]","modifiedIndex":12,)"
      R"("createdIndex":4},{"key":"/t/redis/check_names","value":"[\"redis\"]","modifiedIndex":5}],"modifiedIndex":3},)"
      R"({"key":"/t/x","value":"v","extra":{"key":"no","nodes":[{"key":"no"}]},"modifiedIndex":20}],)"
      R"("modifiedIndex":2},"prevNode":{"key":"/old"}})");
  ASSERT_TRUE(a.object);
  ASSERT_TRUE(a.node);
  EXPECT_EQ(a.node->Key, "/t");
  EXPECT_TRUE(a.node->Dir);
  ASSERT_EQ(a.node->Nodes.size(), 2u);
  const EtcdNode& redis = a.node->Nodes[0];
  EXPECT_EQ(redis.Key, "/t/redis");
  EXPECT_TRUE(redis.Dir);
  ASSERT_EQ(redis.Nodes.size(), 2u);
  EXPECT_EQ(redis.Nodes[0].Key, "/t/redis/instances");
  EXPECT_EQ(redis.Nodes[0].Value, "[{}]");
  EXPECT_EQ(redis.Nodes[0].ModifiedIndex, 12u);
  EXPECT_EQ(redis.Nodes[1].Value, R"(["redis"])");
  const EtcdNode& x = a.node->Nodes[1];
  EXPECT_EQ(x.Key, "/t/x");
  EXPECT_FALSE(x.Dir);
  // This index comes after the "extra" object in the text, so the parser has to return to the
  // right node once it has skipped that object.
  EXPECT_EQ(x.ModifiedIndex, 20u);
  EXPECT_TRUE(x.Nodes.empty());

  // An error answer is still a JSON object: `object` is true, `node` stays empty, and the code and
  // message tell what happened.
  auto missing = parseEtcdAnswer(R"({"errorCode":100,"message":"Key not found","cause":"/t","index":40})");
  EXPECT_TRUE(missing.object);
  EXPECT_FALSE(missing.node);
  EXPECT_EQ(missing.errorCode, 100);
  EXPECT_EQ(missing.message, "Key not found");

  // Valid JSON that is no object, a truncated object and plain text all leave `object` false.
  EXPECT_FALSE(parseEtcdAnswer("[]").object);
  EXPECT_FALSE(parseEtcdAnswer(R"({"node":)").object);
  EXPECT_FALSE(parseEtcdAnswer("404 page not found").object);
}

// A hostile store nests its nodes without end: the answer is refused with
// an error, never a crash (the tree's walks and destructor recurse).
TEST(KVStoreAnswers, EtcdNodesNestedTooDeepAreRefused) {
  // The limit itself is allowed: 1024 levels pass and 1025 are refused. The last row has 1048576
  // levels, far beyond what recursion could be expected to survive.
  struct Case {
    int levels;  // of nodes, the root node included
    bool refused;
  } cases[] = {{3, false}, {kMaxEtcdNodeDepth, false}, {kMaxEtcdNodeDepth + 1, true}, {1 << 20, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.levels);
    std::string body = R"({"action":"get","node":)";
    // Each level takes 12 bytes, 10 to open and 2 to close, plus one for the final brace. The
    // largest row comes to about 12 MB, so the space is set aside once.
    body.reserve(body.size() + 12 * static_cast<size_t>(c.levels) + 1);
    for (int i = 0; i < c.levels; ++i) body += R"({"nodes":[)";
    for (int i = 0; i < c.levels; ++i) body += "]}";
    body += "}";
    // The handler refers to `body` instead of copying it. That works because `body` is declared
    // first and so outlives the server.
    testutil::FakeServer etcd([&](const testutil::FakeRequest&) { return testutil::FakeReply{200, body}; });
    // Uses the real factory and a server, so the depth limit is tested along the whole way from
    // the HTTP answer to the provider's result.
    auto p = NewEtcdConfigProvider({.Name = "etcd", .TemplateURL = etcd.URL(), .TemplateDir = "/t"});
    ASSERT_TRUE(p) << p.error().message();
    auto got = (*p)->Collect(util::Background());
    auto upToDate = (*p)->IsUpToDate(util::Background());
    if (!c.refused) {
      ASSERT_TRUE(got) << got.error().message();
      // The nodes carry no keys or values, so an accepted tree gives no template.
      EXPECT_TRUE(got->empty());
      // Checks only that the poll succeeded, not that it answered true.
      EXPECT_TRUE(upToDate);
      continue;
    }
    // The number is written out, so changing kMaxEtcdNodeDepth means changing this text too.
    const std::string want = "invalid answer: nodes nested deeper than 1024 levels";
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), want);
    ASSERT_FALSE(upToDate);
    EXPECT_EQ(upToDate.error().message(), want);
  }
}

TEST(KVStoreCreation, CredentialsNeverTravelInTheClear) {
  struct Case {
    ConfigProviderFactory factory;
    config::ConfigurationProviders entry;
    bool refused;
  } cases[] = {
      {NewConsulConfigProvider, {.Name = "consul", .TemplateURL = "http://consul.example:8500", .Token = "t"}, true},
      {NewConsulConfigProvider, {.Name = "consul", .TemplateURL = "http://127.0.0.1:8500", .Token = "t"}, false},
      {NewConsulConfigProvider, {.Name = "consul", .TemplateURL = "https://consul.example:8500", .Token = "t"}, false},
      {NewConsulConfigProvider, {.Name = "consul", .TemplateURL = "http://consul.example:8500"}, false},
      {NewEtcdConfigProvider,
       {.Name = "etcd", .TemplateURL = "http://etcd.example:2379", .Username = "u", .Password = "p"},
       true},
      {NewEtcdConfigProvider, {.Name = "etcd", .TemplateURL = "http://localhost:2379", .Username = "u", .Password = "p"},
       false},
  };
  for (const auto& c : cases) {
    auto p = c.factory(c.entry);
    if (c.refused) {
      ASSERT_FALSE(p) << c.entry.TemplateURL;
      // The compared text stops before the address, so the same check fits both the Consul and the
      // etcd row.
      EXPECT_TRUE(p.error().message().starts_with("refusing to send credentials over http to ")) << p.error().message();
    } else {
      EXPECT_TRUE(p) << c.entry.TemplateURL << ": " << p.error().message();
    }
  }
}

}  // namespace
}  // namespace kelvane::providers
