/*
 * Checks the store's lookup rules through its public calls, with documents given as text and
 * variables held in a map. A test fills some layers, by `Set`, `SetDefault`, a YAML text, an entry
 * in `env_` or a fake flag, and compares what the getters return. The layers stay in place within
 * one test, so later expectations often depend on the earlier steps. Lookups consult `env_` when
 * they run, which lets a test bind a variable first and give it a value afterwards.
 */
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
  // The lambda keeps `this` and searches `env_` at each call. A name that is absent gives nullopt,
  // which is not the same as an entry with empty text: the `AllowEmptyEnv` test needs that
  // difference.
  void SetUp() override {
    v_.SetEnvLookup([this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    });
    v_.SetEnvPrefix("KEL");
    // With this pair and the prefix above, the key "a.b" is looked up as KEL_A_B.
    v_.SetEnvKeyReplacer(Replacer{{".", "_"}});
    // The documents arrive as text without a file name, so their format has to be named here.
    v_.SetConfigType("yaml");
  }

  // A failed ASSERT returns from this helper only: the failure is recorded, but the calling test
  // continues with its next statement.
  void ReadYaml(std::string_view doc) { ASSERT_FALSE(v_.ReadConfig(doc)) << doc; }

  // Declared before `v_` and therefore destroyed after it, because the store holds a lookup that
  // refers to this map.
  std::map<std::string, std::string> env_;
  Cascara v_;
};

// A flag with fixed answers. Its `changed` state decides its rank in a lookup: true puts it above
// the environment, false puts it below the defaults.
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
  v_.SetDefault("k", "default");
  EXPECT_EQ(v_.GetString("k"), "default");
  ReadYaml("k: file\n");
  EXPECT_EQ(v_.GetString("k"), "file");
  ASSERT_FALSE(v_.BindEnv({"k"}));
  env_["KEL_K"] = "env";
  EXPECT_EQ(v_.GetString("k"), "env");
  ASSERT_FALSE(v_.BindFlagValue("k", std::make_shared<FakeFlag>("k", "string", "flag", true)));
  EXPECT_EQ(v_.GetString("k"), "flag");
  v_.Set("k", "explicit");
  EXPECT_EQ(v_.GetString("k"), "explicit");
}

TEST_F(StoreTest, UnchangedFlagIsTheLastLayer) {
  ASSERT_FALSE(v_.BindFlagValue("port", std::make_shared<FakeFlag>("port", "int", "5001", false)));
  EXPECT_TRUE(v_.IsSet("port"));
  // The flag's text "5001" arrives as an integer, because its type is "int".
  EXPECT_EQ(v_.Get("port"), Value(5001));
  v_.SetDefault("port", 6000);
  EXPECT_EQ(v_.Get("port"), Value(6000));
}

// The type name selects how the flag's text is read. Text that does not parse gives the zero value
// of the type, as with "abc" for int32 and "yes" for bool, and a duration stays text.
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
    // Binding the same key again replaces the flag of the previous row, so the rows do not affect
    // each other.
    ASSERT_FALSE(v_.BindFlagValue("f", std::make_shared<FakeFlag>("f", c.type, c.text, true)));
    EXPECT_EQ(v_.GetRaw("f"), c.want) << c.type << " " << c.text;
  }
  EXPECT_EQ(v_.BindFlagValue("f", nullptr).message(), R"(flag for "f" is nil)");
}

TEST_F(StoreTest, KeysAreCaseInsensitive) {
  v_.Set("Foo.BAR", 1);
  EXPECT_EQ(v_.Get("foo.bar"), Value(1));
  EXPECT_EQ(v_.Get("FOO.bar"), Value(1));
  ReadYaml("Top:\n  Inner: x\n");
  EXPECT_EQ(v_.GetString("top.inner"), "x");
  // Keys inside a map value are lower-cased too, at every depth, or "map.upper.deep" would not be
  // found.
  v_.Set("map", Map{{"UPPER", Value(Map{{"Deep", Value(2)}})}});
  EXPECT_EQ(v_.Get("map.upper.deep"), Value(2));
}

TEST_F(StoreTest, DefaultOnly) {
  v_.SetDefault("a.b", 3);
  EXPECT_TRUE(v_.IsSet("a.b"));
  EXPECT_EQ(v_.Get("a.b"), Value(3));
  EXPECT_FALSE(v_.IsSet("a.c"));
  EXPECT_TRUE(v_.Get("a.c").IsNone());
}

TEST_F(StoreTest, EmptyVariableCountsAsUnset) {
  v_.SetDefault("log_level", "info");
  ASSERT_FALSE(v_.BindEnv({"log_level"}));
  env_["KEL_LOG_LEVEL"] = "";
  EXPECT_EQ(v_.GetString("log_level"), "info");
  // The variable is still empty. Only the setting changes, and the empty text now wins over the
  // default "info".
  v_.AllowEmptyEnv(true);
  EXPECT_EQ(v_.GetString("log_level"), "");
}

TEST_F(StoreTest, BindingOrderAndNames) {
  ASSERT_FALSE(v_.BindEnv({"key", "FIRST"}));
  // A second binding adds a name after the first one. SECOND supplies the value as long as FIRST
  // does not exist, and FIRST takes over once it is set.
  ASSERT_FALSE(v_.BindEnv({"key", "SECOND"}));
  env_["SECOND"] = "2";
  EXPECT_EQ(v_.GetString("key"), "2");
  env_["FIRST"] = "1";
  EXPECT_EQ(v_.GetString("key"), "1");
  // Explicit names replace the derived one.
  env_["KEL_KEY"] = "derived";
  EXPECT_EQ(v_.GetString("key"), "1");
  EXPECT_EQ(v_.BindEnv({}).message(), "BindEnv missing key to bind to");
}

TEST_F(StoreTest, NestedKeyReadsReplacedVariableName) {
  ASSERT_FALSE(v_.BindEnv({"remote_configuration.enabled"}));
  env_["KEL_REMOTE_CONFIGURATION_ENABLED"] = "true";
  EXPECT_EQ(v_.GetBool("remote_configuration.enabled"), true);
  // Binding a nested key makes its parent known as well.
  EXPECT_TRUE(v_.GetKnownKeys().count("remote_configuration"));
}

TEST_F(StoreTest, Transformer) {
  ASSERT_FALSE(v_.BindEnv({"list"}));
  // The transformer is registered as "LIST" and still applies to the key "list". Its result is
  // returned as a list, not as text.
  v_.SetEnvKeyTransformer("LIST", [](const std::string& text) { return Value(StringList{text, text}); });
  env_["KEL_LIST"] = "x";
  EXPECT_EQ(v_.Get("list"), Value(StringList{"x", "x"}));
}

TEST_F(StoreTest, Shadowing) {
  // A non-map value hides every key below it in lower layers.
  ReadYaml("a: 5\n");
  v_.SetDefault("a.b", 1);
  EXPECT_TRUE(v_.Get("a.b").IsNone());
  EXPECT_FALSE(v_.IsSet("a.b"));

  // The file's "a" is now a map without "b", so the default of "a.b" becomes visible again.
  ReadYaml("a:\n  c: 2\n");
  EXPECT_EQ(v_.Get("a.b"), Value(1));
  EXPECT_EQ(v_.Get("a"), Value(Map{{"c", Value(2)}}));  // taken whole from the file

  // An explicit scalar hides both the file's "a.c" and the default "a.b".
  v_.Set("a", 5);
  EXPECT_TRUE(v_.Get("a.c").IsNone());
  EXPECT_TRUE(v_.Get("a.b").IsNone());
}

// KEL_A has a value and would supply "a", yet the default below it stays visible. The next test
// shows the opposite for `AutomaticEnv`.
TEST_F(StoreTest, BoundVariablesNeverShadow) {
  ASSERT_FALSE(v_.BindEnv({"a"}));
  env_["KEL_A"] = "5";
  v_.SetDefault("a.b", 1);
  EXPECT_EQ(v_.Get("a.b"), Value(1));
}

TEST_F(StoreTest, AutomaticEnvShadows) {
  v_.AutomaticEnv();
  env_["KEL_A_B"] = "auto";
  EXPECT_EQ(v_.GetString("a.b"), "auto");
  // No default or binding names "a" itself. With `AutomaticEnv` the mere existence of KEL_A is
  // enough to hide "a.c".
  env_["KEL_A"] = "x";
  v_.SetDefault("a.c", 1);
  EXPECT_TRUE(v_.Get("a.c").IsNone());
}

TEST_F(StoreTest, FlagOnPrefixShadows) {
  // The flag is unchanged and would give its own value only as a last resort, but being bound to
  // "a" already hides "a.b".
  ASSERT_FALSE(v_.BindFlagValue("a", std::make_shared<FakeFlag>("a", "string", "x", false)));
  v_.SetDefault("a.b", 1);
  EXPECT_TRUE(v_.Get("a.b").IsNone());
}

// Keys in a document may contain the delimiter themselves. The lookup has to try joined segments:
// "deep.one.two.three" is found as "deep", then "one.two", then "three".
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
  EXPECT_EQ(v_.GetString("a.b"), "flat");
  EXPECT_EQ(v_.GetString("labels.kubernetes.io/name"), "web");
  EXPECT_EQ(v_.Get("deep.one.two.three"), Value(3));
  EXPECT_TRUE(v_.IsSet("labels.x.y"));

  // The collected settings keep such keys in one piece instead of splitting them into nested maps.
  Map all = v_.AllSettings();
  EXPECT_EQ(all.at("a.b"), Value("flat"));
  const Map* labels = all.at("labels").map();
  ASSERT_NE(labels, nullptr);
  EXPECT_EQ(labels->at("x.y"), Value("z"));
}

TEST_F(StoreTest, WritingThroughAScalarReplacesIt) {
  v_.Set("a", 5);
  v_.Set("a.b", 1);
  EXPECT_EQ(v_.Get("a"), Value(Map{{"b", Value(1)}}));
}

TEST_F(StoreTest, ReadsAreCopies) {
  v_.Set("m.x", 1);
  // The value is taken before the second write and must not show "m.y" afterwards.
  Value before = v_.Get("m");
  v_.Set("m.y", 2);
  EXPECT_EQ(before, Value(Map{{"x", Value(1)}}));
  EXPECT_EQ(v_.Get("m"), Value(Map{{"x", Value(1)}, {"y", Value(2)}}));
}

TEST_F(StoreTest, KnownKeys) {
  v_.SetDefault("a.b.c", 1);
  // `Set` does not make a key known, whereas `SetDefault` registers the key and each of its
  // parents.
  v_.Set("s.t", 1);
  auto known = v_.GetKnownKeys();
  EXPECT_TRUE(known.count("a") && known.count("a.b") && known.count("a.b.c"));
  EXPECT_FALSE(known.count("s.t"));
  EXPECT_FALSE(known.count("s"));
}

TEST_F(StoreTest, AllKeysListsBindingsEvenWithoutValue) {
  ASSERT_FALSE(v_.BindEnv({"bound.only"}));
  // The store lists the key given to the binding, not the flag's own name "x".
  ASSERT_FALSE(v_.BindFlagValue("flag.only", std::make_shared<FakeFlag>("x", "bogus", "", false)));
  v_.SetDefault("d", 1);
  ReadYaml("f:\n  g: 1\n");
  auto keys = v_.AllKeys();
  for (const char* k : {"bound.only", "flag.only", "d", "f.g"}) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), k), keys.end()) << k;
  }
  Map all = v_.AllSettings();
  EXPECT_FALSE(all.count("bound"));
  // An unchanged flag still gives its default; with no value at "flag" the
  // whole key is one nesting level.
  EXPECT_EQ(all.at("flag.only"), Value(""));
  EXPECT_EQ(all.at("f"), Value(Map{{"g", Value(1)}}));
}

// The default's type drives the conversion of the variable's text. On failure both results matter:
// `err` is set and the value is the zero of that type, such as 0 for "abc".
TEST_F(StoreTest, TypedReadFollowsTheDefault) {
  v_.SetTypeByDefaultValue(true);
  v_.SetDefault("flag", false);
  v_.SetDefault("count", 0);
  v_.SetDefault("wait", util::Duration(1s));
  v_.SetDefault("names", StringList{});
  v_.SetDefault("size", uint64_t{0});
  for (const char* k : {"flag", "count", "wait", "names", "size"}) ASSERT_FALSE(v_.BindEnv({k}));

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
    // Leaves only this row's variable set.
    env_.clear();
    env_[c.var] = c.text;
    auto [got, err] = v_.GetE(c.key);
    EXPECT_EQ(got, c.want) << c.key << "=" << c.text;
    EXPECT_EQ(static_cast<bool>(err), c.err) << c.key << "=" << c.text;
  }
}

TEST_F(StoreTest, PlainGettersGiveZeroOnFailure) {
  v_.Set("text", "abc");
  EXPECT_EQ(v_.GetInt("text"), 0);
  EXPECT_FALSE(v_.GetBool("text"));
  EXPECT_EQ(v_.GetDuration("text"), 0ns);
  EXPECT_EQ(v_.GetSizeInBytes("text"), 0u);
  EXPECT_TRUE(v_.GetStringMap("text").empty());
  // No value: texts, booleans and integers convert silently, lists fail.
  EXPECT_EQ(*v_.GetStringE("missing"), "");
  EXPECT_EQ(*v_.GetIntE("missing"), 0);
  EXPECT_FALSE(v_.GetStringSliceE("missing").has_value());
  EXPECT_FALSE(v_.GetSizeInBytesE("missing").has_value());
}

TEST_F(StoreTest, GetFloat64ReadsTheRawValue) {
  v_.SetTypeByDefaultValue(true);
  v_.SetDefault("ratio", 1);
  ASSERT_FALSE(v_.BindEnv({"ratio"}));
  // "2.5" does not convert to the integer type of the default, so the typed read behind `GetInt`
  // gives 0, while the raw read keeps the fraction.
  env_["KEL_RATIO"] = "2.5";
  EXPECT_EQ(v_.GetFloat64("ratio"), 2.5);
  EXPECT_EQ(v_.GetInt("ratio"), 0);
}

TEST_F(StoreTest, Aliases) {
  v_.Set("old", "value");
  // The value stored under "old" before the alias existed must be reachable under "new"
  // afterwards.
  v_.RegisterAlias("old", "new");
  EXPECT_EQ(v_.GetString("new"), "value");
  EXPECT_EQ(v_.GetString("old"), "value");
  v_.Set("old", "again");
  EXPECT_EQ(v_.GetString("new"), "again");
  // A nested key whose first segment is an alias has no value.
  v_.SetDefault("old.x", 1);
  EXPECT_TRUE(v_.Get("old.x").IsNone());
  // A circular alias is refused.
  v_.RegisterAlias("new", "old");
  EXPECT_EQ(v_.GetString("new"), "again");
  EXPECT_TRUE(v_.GetKnownKeys().count("old"));
}

TEST_F(StoreTest, Sub) {
  ReadYaml("section:\n  port: 80\n  name: x\nscalar: 1\n");
  auto sub = v_.Sub("section");
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->GetInt("port"), 80);
  // A section that is not a map gives a null pointer, as does a missing one.
  EXPECT_EQ(v_.Sub("scalar"), nullptr);
  EXPECT_EQ(v_.Sub("missing"), nullptr);
}

TEST_F(StoreTest, InConfigIsLiteral) {
  ReadYaml("top: 1\nnest:\n  in: 2\n");
  EXPECT_TRUE(v_.InConfig("top"));
  EXPECT_FALSE(v_.InConfig("nest.in"));
  // The argument is not lower-cased, unlike in the getters.
  EXPECT_FALSE(v_.InConfig("TOP"));
}

TEST(ReplacerTest, FirstMatchingPairAtEachPosition) {
  EXPECT_EQ((Replacer{{".", "_"}}.Replace("a.b.c")), "a_b_c");
  // In "aab" the pair "ab" does not match at the first position, so "a" becomes "2"; at the second
  // position "ab" matches first and becomes "1". The extra parentheses keep the commas inside the
  // braces from splitting the macro's arguments.
  EXPECT_EQ((Replacer{{"ab", "1"}, {"a", "2"}}.Replace("aab")), "21");
}

}  // namespace
}  // namespace kelvane::cascara
