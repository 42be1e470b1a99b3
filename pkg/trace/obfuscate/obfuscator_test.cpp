#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/util/nlohmann/json.h"

#include "pkg/config/keys.h"
#include "pkg/trace/obfuscate/credit_cards.h"
#include "pkg/trace/obfuscate/obfuscate.h"
#include "pkg/trace/obfuscate/testutil_test.h"

namespace kelvane::obfuscate {
namespace {

TEST(RedisTest, Quantize) {
  // At most three names are listed, and reaching three adds "..." even when no fourth command
  // follows. A command whose name was cut off, as in "GE...", is left out and only the "..."
  // remains. CLIENT and CONFIG take their second word into the name, in upper case with single
  // blanks.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SET key value\nGET key", "SET GET"},
      {"client  kill addr", "CLIENT KILL"},
      {"GET a\nGET b\nGET c\nGET d", "GET GET GET ..."},
      {"GET a\nGET b\nGET c", "GET GET GET ..."},
      {"GET a\nGE...", "GET ..."},
      {"CONFIG SE...", "..."},
      {"", ""},
      {"\n\n  \nping", "PING"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Obfuscator::QuantizeRedisString(in), want) << in;
}

TEST(RedisTest, RawCommand) {
  // What is masked depends on the command. SET hides its value, MSET every second argument and
  // GEOADD every third after the key, while SADD and AUTH fold all their secret arguments into one
  // "?". ZADD steps over NX before pairing scores with members, and BITFIELD masks only the value
  // of its SET part. Blank lines and extra spaces disappear, and an unterminated quote still
  // counts as one argument.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SET key value", "SET key ?"},
      {"set key value", "set key ?"},
      {"HSET key field value", "HSET key field ?"},
      {"MSET a 1 b 2", "MSET a ? b ?"},
      {"SADD key m1 m2 m3", "SADD key ?"},
      {"SADD key", "SADD key"},
      {"GEOADD key 13.36 38.11 place", "GEOADD key 13.36 38.11 ?"},
      {"ZADD key NX 1 m1 2 m2", "ZADD key NX 1 ? 2 ?"},
      {"BITFIELD key GET u8 0 SET u8 100 1", "BITFIELD key GET u8 0 SET u8 100 ?"},
      {"CONFIG SET maxmemory 100", "CONFIG SET maxmemory ?"},
      {"CONFIG GET maxmemory", "CONFIG GET maxmemory"},
      {"SET a 1\nPING", "SET a ?\nPING"},
      {"GET key", "GET key"},
      {"SET key \"a b\"", "SET key ?"},
      {"AUTH user secret", "AUTH ?"},
      {"HMSET h f1 v1 f2 v2", "HMSET h f1 ? f2 ?"},
      {"LINSERT l BEFORE p v", "LINSERT l BEFORE p ?"},
      {"SET a 1\n\nGET b", "SET a ?\nGET b"},
      {"  SET   a   1  ", "SET a ?"},
      {"SET k \"unterminated", "SET k ?"},
      {"SET k v\\", "SET k ?"},
  };
  Obfuscator o({.Redis = {.Enabled = true}});
  for (const auto& [in, want] : cases) {
    // The command serves as resource and as raw command; only the meta entry is compared here,
    // since the resource is quantised as well.
    Span s{"redis", in, MetaMap{{"redis.raw_command", in}}};
    o.Obfuscate(s);
    EXPECT_EQ(s.Meta->at("redis.raw_command"), want) << in;
  }
  // Without the setting the command stays; the resource is quantised anyway.
  Obfuscator off;
  Span s{"redis", "SET k v", MetaMap{{"redis.raw_command", "SET k v"}}};
  off.Obfuscate(s);
  EXPECT_EQ(s.Resource, "SET");
  EXPECT_EQ(s.Meta->at("redis.raw_command"), "SET k v");
  // The type is matched with its case, so "Redis" is unknown and even the resource survives.
  Span other{"Redis", "SET k v", std::nullopt};
  off.Obfuscate(other);
  EXPECT_EQ(other.Resource, "SET k v");
}

TEST(MemcachedTest, CommandLineOnly) {
  Obfuscator o({.Memcached = {.Enabled = true}});
  // The text after the first line break is the stored value, so cutting at the break removes it
  // and keeps the command line.
  Span s{"memcached", "set", MetaMap{{"memcached.command", "set k 0 60 5\r\nvalue"}}};
  o.Obfuscate(s);
  EXPECT_EQ(s.Meta->at("memcached.command"), "set k 0 60 5");
  Obfuscator off;
  Span t{"memcached", "set", MetaMap{{"memcached.command", "set k 0 60 5\r\nvalue"}}};
  off.Obfuscate(t);
  EXPECT_EQ(t.Meta->at("memcached.command"), "set k 0 60 5\r\nvalue");
}

TEST(HTTPTest, URLs) {
  struct Case {
    bool query, digits;
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {true, true, "/users/123/edit?id=5", "/users/?/edit?"},
      {true, false, "/users/123/edit?id=5", "/users/123/edit?"},
      {false, true, "/items/42/detail?id=5", "/items/?/detail?id=5"},
      {true, true, "http://host:8080/a/b1/c?x", "http://host:8080/a/?/c?"},
      {true, true, "http://host/a%20b/1?x=1#frag", "http://host/a%20b/??#frag"},
      {true, true, "/no/digits", "/no/digits"},
      {true, true, "", ""},
      {true, true, "http://[::1", "?"},
      {true, true, "/a%zz", "?"},
      {false, false, "/a%zz", "/a%zz"},
  };
  for (const auto& c : cases) {
    Obfuscator o({.HTTP = {.RemoveQueryString = c.query, .RemovePathDigits = c.digits}});
    for (const char* type : {"http", "web"}) {
      Span s{type, "GET", MetaMap{{"http.url", c.in}}};
      o.Obfuscate(s);
      EXPECT_EQ(s.Meta->at("http.url"), c.want) << c.in;
    }
  }
}

TEST(CreditCardsTest, IsCardNumber) {
  struct Case {
    std::string text;
    bool luhn;
    bool want;
  };
  // Twelve to sixteen digits pass, so the rows with 11 and 17 fail. A leading blank and separators
  // are accepted, but a letter or a non-breaking space rejects the text. Without the checksum a
  // plausible prefix is enough, which is why 4111-1111-1111-1112 passes only with luhn off.
  const std::vector<Case> cases = {
      {"4111 1111 1111 1111", false, true},
      {"4111 1111 1111 1111", true, true},
      {"4111-1111-1111-1112", false, true},
      {"4111-1111-1111-1112", true, false},
      {"5500 0000 0000 0004", true, true},
      {"378282246310005", true, true},
      {"6011111111111117", true, true},
      {"3530111333300000", true, true},
      {"2221000000000009", true, true},
      {" 4111111111111111", true, true},
      {"411111111111", false, true},
      {"41111111111", false, false},
      {"41111111111111111", false, false},
      {"7111111111111111", false, false},
      {"4111 1111 1111 111a", false, false},
      {"a4111111111111111", false, false},
      {"4111\xc2\xa0"
       "1111 1111 1111",
       false, false},
      {"1234567890123", false, true},
      {"2000000000000000", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsCardNumber(c.text, c.luhn), c.want) << c.text << " luhn=" << c.luhn;
}

TEST(CreditCardsTest, Prefixes) {
  struct Case {
    int n;
    bool maybe, yes;
  };
  // Here maybe means that more digits are needed to decide and yes that the prefix is an issuer's;
  // no row has both. Following one range digit by digit, 2, 2720 and 27209 stay maybe and 272099
  // becomes yes, while 2721 and 27210 are already ruled out.
  const std::vector<Case> cases = {
      {1, false, true},      {4, false, true},       {2, true, false},        {7, false, false},
      {34, false, true},     {62, false, true},      {61, true, false},       {21, false, false},
      {309, false, true},    {636, false, true},     {637, true, false},      {310, false, false},
      {3528, false, true},   {6011, false, true},    {2720, true, false},     {2721, false, false},
      {27209, true, false},  {27210, false, false},  {272099, false, true},   {500000, false, true},
      {600000, false, true}, {700000, false, false}, {1000000, false, false},
  };
  for (const auto& c : cases) {
    const CardPrefix p = ValidCardPrefix(c.n);
    EXPECT_EQ(p.maybe, c.maybe) << c.n;
    EXPECT_EQ(p.yes, c.yes) << c.n;
  }
  // Doubling every second digit from the right gives 8 for the 4 and 14 for seven of the ones; the
  // eight others add 8. The sum 30 divides by ten, while a last digit of 2 makes it 31.
  EXPECT_TRUE(LuhnValid("4111111111111111"));
  EXPECT_FALSE(LuhnValid("4111111111111112"));
  EXPECT_FALSE(LuhnValid("41111111111a1111"));
}

TEST(CreditCardsTest, MetaHookWhileTheObfuscatorLives) {
  // Fails if an earlier test in the same process left its hook installed.
  EXPECT_FALSE(HasMetaHook());
  {
    Obfuscator o({.CreditCards = {.Enabled = true, .Luhn = true}});
    ASSERT_TRUE(HasMetaHook());
    EXPECT_EQ(ApplyMetaHook("card", "4111 1111 1111 1111"), "?");
    EXPECT_EQ(ApplyMetaHook("card", "4111 1111 1111 1112"), "4111 1111 1111 1112");
    // Some keys are exempt by name, so a card-like value passes unchanged under "http.method" and
    // "_zr.origin". A leading underscore alone does not exempt a key: "_z" is masked.
    EXPECT_EQ(ApplyMetaHook("http.method", "4111 1111 1111 1111"), "4111 1111 1111 1111");
    EXPECT_EQ(ApplyMetaHook("_zr.origin", "4111 1111 1111 1111"), "4111 1111 1111 1111");
    EXPECT_EQ(ApplyMetaHook("_z", "4111 1111 1111 1111"), "?");
    // Stop runs while the object still lives; the destructor at the end of this block then has
    // nothing left to do. The next block takes the other way out, with no Stop.
    o.Stop();
    EXPECT_FALSE(HasMetaHook());
    EXPECT_EQ(ApplyMetaHook("card", "4111 1111 1111 1111"), "4111 1111 1111 1111");
  }
  {
    Obfuscator o({.CreditCards = {.Enabled = true}});
    EXPECT_TRUE(HasMetaHook());
  }
  // Dropping the obfuscator removes its hook too.
  EXPECT_FALSE(HasMetaHook());
  Obfuscator noCards;
  EXPECT_FALSE(HasMetaHook());
}

TEST(JSONSpansTest, MongoAndElasticsearch) {
  ObfuscationConfig cfg;
  cfg.Mongo = {.Enabled = true, .KeepValues = {}, .ObfuscateSQLValues = {"q"}};
  cfg.ES = {.Enabled = true, .KeepValues = {"size"}};
  Obfuscator o(cfg);
  Span m{"mongodb", "find", MetaMap{{"mongodb.query", R"({"name":"bob","q":"SELECT 1"})"}}};
  o.Obfuscate(m);
  EXPECT_EQ(m.Meta->at("mongodb.query"), R"({"name":"?","q":"SELECT ?"})");
  Span e{"elasticsearch", "GET", MetaMap{{"elasticsearch.body", R"({"size":10,"query":{"match":{"a":"b"}}})"}}};
  o.Obfuscate(e);
  EXPECT_EQ(e.Meta->at("elasticsearch.body"), R"({"size":10,"query":{"match":{"a":"?"}}})");
  // The body ends where a value should begin, so no "?" is written; the partial text with "..."
  // still replaces the original.
  Span cut{"elasticsearch", "GET", MetaMap{{"elasticsearch.body", R"({"a":)"}}};
  o.Obfuscate(cut);
  EXPECT_EQ(cut.Meta->at("elasticsearch.body"), R"({"a":...)");
  Obfuscator off;
  Span m2{"mongodb", "find", MetaMap{{"mongodb.query", R"({"name":"bob"})"}}};
  off.Obfuscate(m2);
  EXPECT_EQ(m2.Meta->at("mongodb.query"), R"({"name":"bob"})");
}

// MetaKeys names every meta entry Obfuscate touches: with all settings on
// or off and for every type, entries outside it come out unchanged and no
// other entry appears; and obfuscating only those entries gives the same
// values as obfuscating the whole map.
TEST(ObfuscatorTest, MetaKeysCoverWhatObfuscateTouches) {
  // The two SQL entries are present but empty, a state in which the SQL pass may fill them.
  // "other" holds SQL text as bait: it would change visibly if a pass reached beyond its own keys.
  const MetaMap meta = {
      {"sql.query", ""},
      {"sql.tables", ""},
      {"redis.raw_command", "SET k v"},
      {"memcached.command", "get k\r\nx"},
      {"http.url", "/u/1?x=1"},
      {"mongodb.query", R"({"a":"b"})"},
      {"elasticsearch.body", R"({"a":"b"})"},
      {"other", "SELECT 1"},
  };
  ObfuscationConfig on;
  on.Redis.Enabled = true;
  on.Memcached.Enabled = true;
  on.HTTP = {.RemoveQueryString = true, .RemovePathDigits = true};
  on.Mongo.Enabled = true;
  on.ES.Enabled = true;
  for (const ObfuscationConfig& cfg : {on, ObfuscationConfig{}}) {
    Obfuscator o(cfg);
    for (const char* type :
         {"sql", "cassandra", "redis", "memcached", "web", "http", "mongodb", "elasticsearch", "custom"}) {
      // The second resource has an unclosed quote and so takes the error path, which writes meta
      // entries of its own.
      for (const char* resource : {"SELECT * FROM t WHERE id = 1", "SELECT '"}) {
        const auto keys = o.MetaKeys(type);
        // The keys come back as string views into static arrays, so they stay valid for the whole
        // loop body.
        auto listed = [&](const std::string& k) { return std::find(keys.begin(), keys.end(), k) != keys.end(); };
        Span whole{type, resource, meta};
        o.Obfuscate(whole);
        // This span starts with an empty map rather than none and gets only the listed entries, as
        // a caller that keeps meta in another form would pass them.
        Span part{type, resource, MetaMap{}};
        for (const auto& [k, v] : meta) {
          if (listed(k)) part.Meta->emplace(k, v);
        }
        o.Obfuscate(part);
        // Absent meta is a third starting state: the pass may create the map, and whatever it adds
        // must still be a listed key.
        Span none{type, resource, std::nullopt};
        o.Obfuscate(none);
        const std::string at = std::string(type) + " " + resource;
        EXPECT_EQ(whole.Resource, part.Resource) << at;
        for (const auto& [k, v] : *whole.Meta) {
          if (!listed(k)) {
            // An added key must end the test here, because the next line looks it up in the
            // original map and at() would throw.
            ASSERT_TRUE(meta.contains(k)) << at << ": added " << k;
            EXPECT_EQ(v, meta.at(k)) << at << ": changed " << k;
          } else {
            EXPECT_EQ(v, part.Meta->at(k)) << at << ": " << k;
          }
        }
        for (const auto& [k, v] : *part.Meta) EXPECT_TRUE(listed(k)) << at << ": added " << k;
        if (none.Meta) {
          for (const auto& [k, v] : *none.Meta) EXPECT_TRUE(listed(k)) << at << ": added " << k;
        }
      }
    }
  }
}

TEST(ExecPlanTest, ObfuscatesOrReportsWhyNot) {
  ObfuscationConfig cfg;
  // "Total Cost" stands in neither list and is masked, "Node Type" is kept, and "Filter" is
  // rewritten as SQL, which also spaces out its parentheses.
  cfg.SQLExecPlan = {.Enabled = true, .KeepValues = {"Node Type"}, .ObfuscateSQLValues = {"Filter"}};
  Obfuscator o(cfg);
  auto r = o.ObfuscateSQLExecPlan(R"j({"Node Type":"Seq Scan","Filter":"(id = 5)","Total Cost":1.5})j", false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, R"j({"Node Type":"Seq Scan","Filter":"( id = ? )","Total Cost":"?"})j");
  // The broken plan yields an error and no partial text, unlike a cut-off Elasticsearch body.
  auto bad = o.ObfuscateSQLExecPlan(R"({"a":)", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unexpected end of JSON input");
  // Only the plain plan setting is enabled, so the normalising variant refuses even a valid plan.
  auto off = o.ObfuscateSQLExecPlan("{}", true);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), "SQL execution plan normalization is not enabled");
}

}  // namespace
}  // namespace kelvane::obfuscate

namespace kelvane::obfuscate {
namespace {

// The settings read from the configuration drive every kind of span the
// way the trace pipeline will call the obfuscator.
TEST(ObfuscatorTest, SettingsFromTheConfiguration) {
  auto cfg = config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
  config::InitConfig(*cfg);
  cfg->Set("apm_config.obfuscation.credit_cards.enabled", true);
  cfg->Set("apm_config.obfuscation.http.remove_query_string", true);
  cfg->Set("apm_config.obfuscation.http.remove_paths_with_digits", true);
  cfg->Set("apm_config.obfuscation.redis.enabled", true);
  cfg->Set("apm_config.obfuscation.mongodb.enabled", true);
  cfg->Set("apm_config.obfuscation.mongodb.obfuscate_sql_values", cascara::Value(cascara::StringList{"q"}));
  auto settings = ObfuscationConfigFrom(*cfg);
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_TRUE(settings->CreditCards.Enabled);
  // Luhn was not set and must stay off when card filtering is switched on.
  EXPECT_FALSE(settings->CreditCards.Luhn);
  EXPECT_EQ(settings->Mongo.ObfuscateSQLValues, std::vector<std::string>{"q"});
  Obfuscator o(*settings);

  Span sql{"sql", "SELECT * FROM users WHERE id = 42 AND name = 'bob'", std::nullopt};
  Span redis{"redis", "SET key value\nGET key", MetaMap{{"redis.raw_command", "SET key value\nGET key"}}};
  Span http{"http", "GET", MetaMap{{"http.url", "/users/123/edit?id=5"}}};
  Span mongo{"mongodb", "find",
             MetaMap{{"mongodb.query", R"({"q":"SELECT \"a\" FROM t WHERE n = 'bob'","name":"bob"})"}}};
  // The loop goes over pointers so that the spans themselves are rewritten; a list of spans would
  // hold copies.
  for (Span* s : {&sql, &redis, &http, &mongo}) o.Obfuscate(*s);
  EXPECT_EQ(sql.Resource, "SELECT * FROM users WHERE id = ? AND name = ?");
  EXPECT_EQ(redis.Resource, "SET GET");
  EXPECT_EQ(redis.Meta->at("redis.raw_command"), "SET key ?\nGET key");
  EXPECT_EQ(http.Meta->at("http.url"), "/users/?/edit?");
  const std::string& q = mongo.Meta->at("mongodb.query");
  EXPECT_EQ(q, R"({"q":"SELECT a FROM t WHERE n = ?","name":"?"})");
  // With exceptions switched off, the parser reports malformed text as a discarded value, so the
  // check fails cleanly instead of throwing.
  EXPECT_FALSE(nlohmann::json::parse(q, nullptr, false).is_discarded());
  EXPECT_EQ(ApplyMetaHook("payment", "4111 1111 1111 1111"), "?");
  o.Stop();
  EXPECT_FALSE(HasMetaHook());
}

}  // namespace
}  // namespace kelvane::obfuscate
