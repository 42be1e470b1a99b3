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
