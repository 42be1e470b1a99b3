#include "pkg/config/remote/tuf.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "pkg/util/nlohmann/json.h"

namespace kelvane::config::remote::tuf {
namespace {

using json = nlohmann::json;

struct Key {
  EVP_PKEY* pkey = nullptr;
  json pub;
  Key() {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(c);
    EVP_PKEY_keygen(c, &pkey);
    EVP_PKEY_CTX_free(c);
    unsigned char raw[32];
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(pkey, raw, &n);
    pub = {{"keytype", "ed25519"}, {"scheme", "ed25519"},
           {"keyval", {{"public", Hex(std::string(reinterpret_cast<char*>(raw), n))}}}};
  }
  ~Key() { EVP_PKEY_free(pkey); }
  std::string Sign(const json& s) const {
    const std::string msg = *CanonicalJSON(s.dump());
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestSignInit(c, nullptr, nullptr, nullptr, pkey);
    unsigned char sig[64];
    size_t n = 64;
    EVP_DigestSign(c, sig, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(c);
    return Hex(std::string(reinterpret_cast<char*>(sig), n));
  }
};

class NoRemote : public RemoteStore {
 public:
  std::optional<std::string> GetMeta(const std::string&) override { return std::nullopt; }
  std::optional<std::string> GetTarget(const std::string&) override { return std::nullopt; }
};
class NoLocal : public LocalStore {
 public:
  std::expected<std::map<std::string, std::string>, util::Error> GetMeta() override {
    return std::map<std::string, std::string>{};
  }
  util::Error Commit(const std::map<std::string, std::string>&, const std::set<std::string>&) override { return {}; }
};

class MemRemote : public RemoteStore {
 public:
  std::optional<std::string> GetMeta(const std::string& name) override {
    auto it = meta.find(name);
    if (it == meta.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> GetTarget(const std::string&) override { return std::nullopt; }
  std::map<std::string, std::string> meta;
};
class MemLocal : public LocalStore {
 public:
  std::expected<std::map<std::string, std::string>, util::Error> GetMeta() override { return meta; }
  util::Error Commit(const std::map<std::string, std::string>& set, const std::set<std::string>& del) override {
    for (const auto& [k, v] : set) meta[k] = v;
    for (const auto& k : del) meta.erase(k);
    return {};
  }
  std::map<std::string, std::string> meta;
};

// A repository of one key per role (two for the timestamp, to rotate) and
// a delegated role "APM" over "2/APM_SAMPLING/*/*", published into a remote
// store in its plain (not consistent) names.
struct Repo {
  static constexpr const char* kFar = "2099-01-01T00:00:00Z";
  Key root, ts1, ts2, snap, targets, apm;
  MemRemote remote;

  static json Role(const std::string& id) { return {{"keyids", {id}}, {"threshold", 1}}; }
  static std::string Signed(const json& s, const Key& k, const std::string& id) {
    return json{{"signed", s}, {"signatures", {{{"keyid", id}, {"sig", k.Sign(s)}}}}}.dump();
  }
  // The root of `version`; its timestamp key ts1 ("ts1"), else ts2 ("ts2").
  std::string Root(uint64_t version, bool secondTimestampKey = false) const {
    const std::string tsID = secondTimestampKey ? "ts2" : "ts1";
    const json keys = {
        {"root", root.pub}, {tsID, (secondTimestampKey ? ts2 : ts1).pub}, {"snap", snap.pub}, {"targets", targets.pub}};
    const json s = {{"_type", "root"},
                    {"version", version},
                    {"expires", kFar},
                    {"keys", keys},
                    {"roles",
                     {{"root", Role("root")},
                      {"timestamp", Role(tsID)},
                      {"snapshot", Role("snap")},
                      {"targets", Role("targets")}}}};
    return Signed(s, root, "root");
  }
  struct Versions {
    uint64_t timestamp = 1, snapshot = 1, targets = 1, apm = 1;
  };
  // A timestamp over a snapshot over the targets (holding `top`) and APM
  // (holding `delegated`), at the versions given.
  void Publish(Versions v, const json& top = json::object(), const json& delegated = json::object(),
               bool secondTimestampKey = false) {
    const json delegations = {
        {"keys", {{"apm", apm.pub}}},
        {"roles", {{{"name", "APM"}, {"keyids", {"apm"}}, {"threshold", 1}, {"paths", {"2/APM_SAMPLING/*/*"}}}}}};
    remote.meta["targets.json"] = Signed({{"_type", "targets"},
                                          {"version", v.targets},
                                          {"expires", kFar},
                                          {"targets", top},
                                          {"delegations", delegations}},
                                         targets, "targets");
    remote.meta["APM.json"] =
        Signed({{"_type", "targets"}, {"version", v.apm}, {"expires", kFar}, {"targets", delegated}}, apm, "apm");
    remote.meta["snapshot.json"] =
        Signed({{"_type", "snapshot"},
                {"version", v.snapshot},
                {"expires", kFar},
                {"meta", {{"targets.json", {{"version", v.targets}}}, {"APM.json", {{"version", v.apm}}}}}},
               snap, "snap");
    const json ts = {{"_type", "timestamp"},
                     {"version", v.timestamp},
                     {"expires", kFar},
                     {"meta", {{"snapshot.json", {{"version", v.snapshot}}}}}};
    remote.meta["timestamp.json"] = secondTimestampKey ? Signed(ts, ts2, "ts2") : Signed(ts, ts1, "ts1");
  }
};

util::Time Now() { return util::Time(std::chrono::system_clock::now()); }

TEST(TUF, CanonicalJSON) {
  // Sorted keys, no blanks, only '"' and '\' escaped (a line break stays raw).
  EXPECT_EQ(*CanonicalJSON("{ \"b\" : \"x\\ny\", \"a\": [1, {\"d\": true, \"c\": null}], \"e\": \"q\\\"\\\\\" }"),
            "{\"a\":[1,{\"c\":null,\"d\":true}],\"b\":\"x\ny\",\"e\":\"q\\\"\\\\\"}");
  EXPECT_FALSE(CanonicalJSON("{"));
}

TEST(TUF, ThresholdCountsEachPublicKeyOnce) {
  Key a, b;
  auto rootWith = [&](const std::vector<std::pair<std::string, const Key*>>& ids) {
    json keys = json::object(), keyids = json::array();
    for (const auto& [id, k] : ids) {
      keys[id] = k->pub;
      keyids.push_back(id);
    }
    json role = {{"keyids", keyids}, {"threshold", 2}};
    return json{{"_type", "root"}, {"version", 1}, {"expires", "2099-01-01T00:00:00Z"}, {"keys", keys},
                {"roles", {{"root", role}, {"timestamp", role}, {"snapshot", role}, {"targets", role}}}};
  };
  struct Case {
    const char* name;
    json root;
    std::vector<std::pair<std::string, const Key*>> signers;
    const char* want;
  };
  const Case cases[] = {
      // One key under two identifiers: one signature's worth.
      {"same key twice", rootWith({{"id1", &a}, {"id2", &a}}), {{"id1", &a}, {"id2", &a}},
       "root: signature threshold not met (1 of 2)"},
      // The same signature listed twice.
      {"signature twice", rootWith({{"id1", &a}, {"id2", &b}}), {{"id1", &a}, {"id1", &a}},
       "root: signature threshold not met (1 of 2)"},
      // A signature under an identifier the role does not list.
      {"unlisted", rootWith({{"id1", &a}, {"id2", &b}}), {{"id1", &a}, {"id3", &b}},
       "root: signature threshold not met (1 of 2)"},
      // Two keys: the chain goes on to the timestamp, which is missing.
      {"two keys", rootWith({{"id1", &a}, {"id2", &b}}), {{"id1", &a}, {"id2", &b}}, "timestamp: no timestamp metadata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json sigs = json::array();
    for (const auto& [id, k] : c.signers) sigs.push_back({{"keyid", id}, {"sig", k->Sign(c.root)}});
    const std::string doc = json{{"signed", c.root}, {"signatures", sigs}}.dump();
    NoLocal local;
    NoRemote remote;
    Client client("director", local, remote, doc);
    util::Error err = client.Update(util::Time(std::chrono::system_clock::now()));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.want);
  }
}

// Targets are found at the top level and through the delegation whose
// paths match; what verified is kept in the local store.
TEST(TUF, TargetsFoundThroughTheDelegatedRole) {
  Repo repo;
  repo.Publish({}, {{"top/file", {{"length", 4}}}}, {{"2/APM_SAMPLING/x/config", {{"length", 3}}}});
  MemLocal local;
  Client client("director", local, repo.remote, repo.Root(1));
  ASSERT_FALSE(client.Update(Now()));
  EXPECT_EQ(client.Target("top/file")->length, 4u);
  EXPECT_EQ(client.Target("2/APM_SAMPLING/x/config")->length, 3u);
  EXPECT_EQ(client.Target("2/OTHER/x/config").error().message(), "target 2/OTHER/x/config not found");
  for (const char* file : {"timestamp.json", "snapshot.json", "targets.json", "APM.json"}) {
    EXPECT_TRUE(local.meta.contains(file)) << file;
  }
}

// A root rotation that changes the timestamp's keys drops the trusted
// timestamp: the new key's timestamp counts from 1 again. Without a
// rotation, a lower timestamp is refused.
TEST(TUF, RotatedTimestampKeysDropTheTrustedTimestamp) {
  Repo repo;
  repo.Publish({.timestamp = 5});
  MemLocal local;
  {
    Client client("director", local, repo.remote, repo.Root(1));
    ASSERT_FALSE(client.Update(Now()));
  }
  repo.Publish({});
  {
    Client client("director", local, repo.remote, repo.Root(1));
    util::Error err = client.Update(Now());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "timestamp version 1 is older than trusted version 5");
  }
  repo.remote.meta["2.root.json"] = repo.Root(2, /*secondTimestampKey=*/true);
  repo.Publish({}, json::object(), json::object(), /*secondTimestampKey=*/true);
  Client client("director", local, repo.remote, repo.Root(1));
  ASSERT_FALSE(client.Update(Now()));
  EXPECT_EQ(client.RootVersion(), 2u);
  EXPECT_EQ(local.meta["root.json"], repo.Root(2, true));
}

// No role goes below the version the trusted snapshot gave it, even one
// whose document is not sent (a delegated role), and a refused update
// writes nothing.
TEST(TUF, NoRoleBelowTheTrustedSnapshot) {
  struct Case {
    const char* name;
    Repo::Versions before, after;
    bool sendDelegated;
    const char* want;
  } cases[] = {
      {"targets",
       {.targets = 3},
       {.timestamp = 2, .snapshot = 2, .targets = 2},
       true,
       "targets version 2 is older than trusted version 3"},
      {"delegated, not sent",
       {.apm = 3},
       {.timestamp = 2, .snapshot = 2, .apm = 2},
       false,
       "APM version 2 is older than trusted version 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Repo repo;
    repo.Publish(c.before);
    MemLocal local;
    Client client("director", local, repo.remote, repo.Root(1));
    ASSERT_FALSE(client.Update(Now()));
    const auto trusted = local.meta;
    repo.Publish(c.after);
    if (!c.sendDelegated) repo.remote.meta.erase("APM.json");
    util::Error err = client.Update(Now());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(local.meta, trusted);
  }
}

TEST(TUF, PathPatternsMatchSegmentBySegment) {
  struct Case {
    const char* pattern;
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"*/APM_SAMPLING/*/*", "2/APM_SAMPLING/x/config", true},
      {"*/APM_SAMPLING/*/*", "2/APM_SAMPLING/x/y/config", false},  // "*" never crosses a "/"
      {"*/APM_SAMPLING/*", "2/APM_SAMPLING/x/config", false},
      {"2/LIVE_*/?/c*", "2/LIVE_DEBUGGING/a/config", true},
      {"*/APM_SAMPLING/*/*", "2/LIVE_DEBUGGING/x/config", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PathMatches(c.pattern, c.path), c.want) << c.pattern << " " << c.path;
}

}  // namespace
}  // namespace kelvane::config::remote::tuf
