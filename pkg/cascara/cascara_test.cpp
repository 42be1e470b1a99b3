#include "pkg/cascara/cascara.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace kelvane::cascara {
namespace {

using namespace std::chrono_literals;

// A store with a private environment, named as the system names it.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    v.SetEnvLookup([this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
    v.SetEnvPrefix("KEL");
    v.SetEnvKeyReplacer(Replacer{{".", "_"}});
    v.SetConfigType("yaml");
  }

  void ReadYaml(std::string_view doc) { ASSERT_FALSE(v.ReadConfig(doc)) << doc; }

  std::map<std::string, std::string> env;
  Cascara v;
};

class FakeFlag : public FlagValue {
 public:
  FakeFlag(std::string name, std::string type, std::string value, bool changed)
      : name_(std::move(name)), type_(std::move(type)), value_(std::move(value)), changed_(changed) {}
  bool HasChanged() const override { return changed_; }
  std::string Name() const override { return name_; }
  std::string ValueString() const override { return value_; }
  std::string ValueType() const override { return type_; }

 private:
  std::string name_, type_, value_;
  bool changed_;
};

TEST_F(StoreTest, LayerOrder) {
  // Each row adds one more layer above the previous ones; the top one wins.
  v.SetDefault("k", "default");
  EXPECT_EQ(v.GetString("k"), "default");
  ReadYaml("k: file\n");
  EXPECT_EQ(v.GetString("k"), "file");
  ASSERT_FALSE(v.BindEnv({"k"}));
  env["KEL_K"] = "env";
  EXPECT_EQ(v.GetString("k"), "env");
  ASSERT_FALSE(v.BindFlagValue("k", std::make_shared<FakeFlag>("k", "string", "flag", true)));
  EXPECT_EQ(v.GetString("k"), "flag");
  v.Set("k", "explicit");
  EXPECT_EQ(v.GetString("k"), "explicit");
}

TEST_F(StoreTest, UnchangedFlagIsTheLastLayer) {
  ASSERT_FALSE(v.BindFlagValue("port", std::make_shared<FakeFlag>("port", "int", "5001", false)));
  EXPECT_TRUE(v.IsSet("port"));
  EXPECT_EQ(v.Get("port"), Value(5001));
  v.SetDefault("port", 6000);
  EXPECT_EQ(v.Get("port"), Value(6000));
}

TEST_F(StoreTest, FlagValuesByType) {
  struct Case {
    const char* type;
    const char* text;
    Value want;
  };
  const Case cases[] = {
      {"int", "0x10", Value(16)},
      {"int32", "abc", Value(0)},
      {"bool", "true", Value(true)},
      {"bool", "yes", Value(false)},
      {"stringSlice", "[x,y]", Value(StringList{"x", "y"})},
      {"stringSlice", R"(["a,b",c])", Value(StringList{"a,b", "c"})},
      {"stringSlice", "[]", Value(StringList{})},
      {"duration", "5s", Value("5s")},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(v.BindFlagValue("f", std::make_shared<FakeFlag>("f", c.type, c.text, true)));
    EXPECT_EQ(v.GetRaw("f"), c.want) << c.type << " " << c.text;
  }
  EXPECT_EQ(v.BindFlagValue("f", nullptr).message(), R"(flag for "f" is nil)");
}

TEST_F(StoreTest, KeysAreCaseInsensitive) {
  v.Set("Foo.BAR", 1);
  EXPECT_EQ(v.Get("foo.bar"), Value(1));
  EXPECT_EQ(v.Get("FOO.bar"), Value(1));
  ReadYaml("Top:\n  Inner: x\n");
  EXPECT_EQ(v.GetString("top.inner"), "x");
  v.Set("map", Map{{"UPPER", Value(Map{{"Deep", Value(2)}})}});
  EXPECT_EQ(v.Get("map.upper.deep"), Value(2));
}

TEST_F(StoreTest, DefaultOnly) {
  v.SetDefault("a.b", 3);
  EXPECT_TRUE(v.IsSet("a.b"));
  EXPECT_EQ(v.Get("a.b"), Value(3));
  EXPECT_FALSE(v.IsSet("a.c"));
  EXPECT_TRUE(v.Get("a.c").IsNone());
}

TEST_F(StoreTest, EmptyVariableCountsAsUnset) {
  v.SetDefault("log_level", "info");
  ASSERT_FALSE(v.BindEnv({"log_level"}));
  env["KEL_LOG_LEVEL"] = "";
  EXPECT_EQ(v.GetString("log_level"), "info");
  v.AllowEmptyEnv(true);
  EXPECT_EQ(v.GetString("log_level"), "");
}

TEST_F(StoreTest, BindingOrderAndNames) {
  ASSERT_FALSE(v.BindEnv({"key", "FIRST"}));
  ASSERT_FALSE(v.BindEnv({"key", "SECOND"}));
  env["SECOND"] = "2";
  EXPECT_EQ(v.GetString("key"), "2");
  env["FIRST"] = "1";
  EXPECT_EQ(v.GetString("key"), "1");
  // Explicit names replace the derived one.
  env["KEL_KEY"] = "derived";
  EXPECT_EQ(v.GetString("key"), "1");
  EXPECT_EQ(v.BindEnv({}).message(), "BindEnv missing key to bind to");
}

TEST_F(StoreTest, NestedKeyReadsReplacedVariableName) {
  ASSERT_FALSE(v.BindEnv({"remote_configuration.enabled"}));
  env["KEL_REMOTE_CONFIGURATION_ENABLED"] = "true";
  EXPECT_EQ(v.GetBool("remote_configuration.enabled"), true);
  EXPECT_TRUE(v.GetKnownKeys().count("remote_configuration"));
}

TEST_F(StoreTest, Transformer) {
  ASSERT_FALSE(v.BindEnv({"list"}));
  v.SetEnvKeyTransformer("LIST", [](const std::string& text) { return Value(StringList{text, text}); });
  env["KEL_LIST"] = "x";
  EXPECT_EQ(v.Get("list"), Value(StringList{"x", "x"}));
}

TEST_F(StoreTest, Shadowing) {
  // A non-map value hides every key below it in lower layers.
  ReadYaml("a: 5\n");
  v.SetDefault("a.b", 1);
  EXPECT_TRUE(v.Get("a.b").IsNone());
  EXPECT_FALSE(v.IsSet("a.b"));

  ReadYaml("a:\n  c: 2\n");
  EXPECT_EQ(v.Get("a.b"), Value(1));
  EXPECT_EQ(v.Get("a"), Value(Map{{"c", Value(2)}}));  // taken whole from the file

  v.Set("a", 5);
  EXPECT_TRUE(v.Get("a.c").IsNone());
  EXPECT_TRUE(v.Get("a.b").IsNone());
}

TEST_F(StoreTest, BoundVariablesNeverShadow) {
  ASSERT_FALSE(v.BindEnv({"a"}));
  env["KEL_A"] = "5";
  v.SetDefault("a.b", 1);
  EXPECT_EQ(v.Get("a.b"), Value(1));
}

TEST_F(StoreTest, AutomaticEnvShadows) {
  v.AutomaticEnv();
  env["KEL_A_B"] = "auto";
  EXPECT_EQ(v.GetString("a.b"), "auto");
  env["KEL_A"] = "x";
  v.SetDefault("a.c", 1);
  EXPECT_TRUE(v.Get("a.c").IsNone());
}

TEST_F(StoreTest, FlagOnPrefixShadows) {
  ASSERT_FALSE(v.BindFlagValue("a", std::make_shared<FakeFlag>("a", "string", "x", false)));
  v.SetDefault("a.b", 1);
  EXPECT_TRUE(v.Get("a.b").IsNone());
}

TEST_F(StoreTest, PrefixSearchInFile) {
  ReadYaml(R"(
a.b: flat
labels:
  kubernetes.io/name: web
  x.y: z
deep:
  one.two:
    three: 3
)");
  EXPECT_EQ(v.GetString("a.b"), "flat");
  EXPECT_EQ(v.GetString("labels.kubernetes.io/name"), "web");
  EXPECT_EQ(v.Get("deep.one.two.three"), Value(3));
  EXPECT_TRUE(v.IsSet("labels.x.y"));

  Map all = v.AllSettings();
  EXPECT_EQ(all.at("a.b"), Value("flat"));
  const Map* labels = all.at("labels").map();
  ASSERT_NE(labels, nullptr);
  EXPECT_EQ(labels->at("x.y"), Value("z"));
}

TEST_F(StoreTest, WritingThroughAScalarReplacesIt) {
  v.Set("a", 5);
  v.Set("a.b", 1);
  EXPECT_EQ(v.Get("a"), Value(Map{{"b", Value(1)}}));
}

TEST_F(StoreTest, ReadsAreCopies) {
  v.Set("m.x", 1);
  Value before = v.Get("m");
  v.Set("m.y", 2);
  EXPECT_EQ(before, Value(Map{{"x", Value(1)}}));
  EXPECT_EQ(v.Get("m"), Value(Map{{"x", Value(1)}, {"y", Value(2)}}));
}

TEST_F(StoreTest, KnownKeys) {
  v.SetDefault("a.b.c", 1);
  v.Set("s.t", 1);
  auto known = v.GetKnownKeys();
  EXPECT_TRUE(known.count("a") && known.count("a.b") && known.count("a.b.c"));
  EXPECT_FALSE(known.count("s.t"));
  EXPECT_FALSE(known.count("s"));
}

TEST_F(StoreTest, AllKeysListsBindingsEvenWithoutValue) {
  ASSERT_FALSE(v.BindEnv({"bound.only"}));
  ASSERT_FALSE(v.BindFlagValue("flag.only", std::make_shared<FakeFlag>("x", "bogus", "", false)));
  v.SetDefault("d", 1);
  ReadYaml("f:\n  g: 1\n");
  auto keys = v.AllKeys();
  for (const char* k : {"bound.only", "flag.only", "d", "f.g"}) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), k), keys.end()) << k;
  }
  Map all = v.AllSettings();
  EXPECT_FALSE(all.count("bound"));
  // An unchanged flag still gives its default; with no value at "flag" the
  // whole key is one nesting level.
  EXPECT_EQ(all.at("flag.only"), Value(""));
  EXPECT_EQ(all.at("f"), Value(Map{{"g", Value(1)}}));
}

TEST_F(StoreTest, TypedReadFollowsTheDefault) {
  v.SetTypeByDefaultValue(true);
  v.SetDefault("flag", false);
  v.SetDefault("count", 0);
  v.SetDefault("wait", util::Duration(1s));
  v.SetDefault("names", StringList{});
  v.SetDefault("size", uint64_t{0});
  for (const char* k : {"flag", "count", "wait", "names", "size"}) ASSERT_FALSE(v.BindEnv({k}));

  struct Case {
    const char* key;
    const char* var;
    const char* text;
    Value want;
    bool err;
  };
  const Case cases[] = {
      {"flag", "KEL_FLAG", "T", Value(true), false},
      {"flag", "KEL_FLAG", "false", Value(false), false},
      {"flag", "KEL_FLAG", "yes", Value(false), true},
      {"count", "KEL_COUNT", "12", Value(12), false},
      {"count", "KEL_COUNT", "abc", Value(0), true},
      {"wait", "KEL_WAIT", "30", Value(util::Duration(30ns)), false},
      {"wait", "KEL_WAIT", "30s", Value(util::Duration(30s)), false},
      {"names", "KEL_NAMES", "x y z", Value(StringList{"x", "y", "z"}), false},
      {"size", "KEL_SIZE", "12", Value("12"), false},  // unsigned defaults leave the value as is
  };
  for (const auto& c : cases) {
    env.clear();
    env[c.var] = c.text;
    auto [got, err] = v.GetE(c.key);
    EXPECT_EQ(got, c.want) << c.key << "=" << c.text;
    EXPECT_EQ(static_cast<bool>(err), c.err) << c.key << "=" << c.text;
  }
}

TEST_F(StoreTest, PlainGettersGiveZeroOnFailure) {
  v.Set("text", "abc");
  EXPECT_EQ(v.GetInt("text"), 0);
  EXPECT_FALSE(v.GetBool("text"));
  EXPECT_EQ(v.GetDuration("text"), 0ns);
  EXPECT_EQ(v.GetSizeInBytes("text"), 0u);
  EXPECT_TRUE(v.GetStringMap("text").empty());
  // No value: texts, booleans and integers convert silently, lists fail.
  EXPECT_EQ(*v.GetStringE("missing"), "");
  EXPECT_EQ(*v.GetIntE("missing"), 0);
  EXPECT_FALSE(v.GetStringSliceE("missing").has_value());
  EXPECT_FALSE(v.GetSizeInBytesE("missing").has_value());
}

TEST_F(StoreTest, GetFloat64ReadsTheRawValue) {
  v.SetTypeByDefaultValue(true);
  v.SetDefault("ratio", 1);
  ASSERT_FALSE(v.BindEnv({"ratio"}));
  env["KEL_RATIO"] = "2.5";
  EXPECT_EQ(v.GetFloat64("ratio"), 2.5);
  EXPECT_EQ(v.GetInt("ratio"), 0);
}

TEST_F(StoreTest, Aliases) {
  v.Set("old", "value");
  v.RegisterAlias("old", "new");
  EXPECT_EQ(v.GetString("new"), "value");
  EXPECT_EQ(v.GetString("old"), "value");
  v.Set("old", "again");
  EXPECT_EQ(v.GetString("new"), "again");
  // A nested key whose first segment is an alias has no value.
  v.SetDefault("old.x", 1);
  EXPECT_TRUE(v.Get("old.x").IsNone());
  // A circular alias is refused.
  v.RegisterAlias("new", "old");
  EXPECT_EQ(v.GetString("new"), "again");
  EXPECT_TRUE(v.GetKnownKeys().count("old"));
}

TEST_F(StoreTest, Sub) {
  ReadYaml("section:\n  port: 80\n  name: x\nscalar: 1\n");
  auto sub = v.Sub("section");
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->GetInt("port"), 80);
  EXPECT_EQ(v.Sub("scalar"), nullptr);
  EXPECT_EQ(v.Sub("missing"), nullptr);
}

TEST_F(StoreTest, InConfigIsLiteral) {
  ReadYaml("top: 1\nnest:\n  in: 2\n");
  EXPECT_TRUE(v.InConfig("top"));
  EXPECT_FALSE(v.InConfig("nest.in"));
  EXPECT_FALSE(v.InConfig("TOP"));
}

TEST(ReplacerTest, FirstMatchingPairAtEachPosition) {
  EXPECT_EQ((Replacer{{".", "_"}}.Replace("a.b.c")), "a_b_c");
  EXPECT_EQ((Replacer{{"ab", "1"}, {"a", "2"}}.Replace("aab")), "21");
}

}  // namespace
}  // namespace kelvane::cascara
