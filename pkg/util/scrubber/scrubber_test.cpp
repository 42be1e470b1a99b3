#include "pkg/util/scrubber/scrubber.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace kelvane::scrubber {
namespace {

std::string Stars(size_t n) { return std::string(n, '*'); }

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

// Every default rule, through the default scrubber's whole-text pass.
TEST(DefaultRules, Table) {
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  const std::string hex40 = "0123456789abcdef0123456789abcdef01234567";
  const Case cases[] = {
      // API keys.
      {"api_key", "api_key=abcdefghij12345", "api_key=" + Stars(27) + "12345"},
      {"apikey", "apikey=abcdefghij12345", "apikey=" + Stars(27) + "12345"},
      {"api key in a sentence", "using api_key=abcdefghij12345 now", "using api_key=" + Stars(27) + "12345 now"},
      {"api key of six characters", "api_key=abcdef", "api_key=" + Stars(27) + "bcdef"},
      {"api key too short to mask", "api_key=abcde", "api_key=abcde"},
      {"upper-case API_KEY", "API_KEY=abcdefghij12345", "API_KEY=" + Stars(27) + "12345"},
      {"camel-case apiKey", "apiKey=abcdefghij12345", "apiKey=" + Stars(27) + "12345"},
      {"YAML api_key", "api_key: abcdefghij12345", "api_key: " + Stars(27) + "12345"},
      {"YAML quoted api_key", "  api_key: \"abcdefghij12345\"", "  api_key: \"" + Stars(27) + "12345\""},
      {"JSON api_key", R"({"api_key": "abcdefghij12345"})", R"({"api_key": ")" + Stars(27) + R"(12345"})"},
      {"hex key after api_key= masked once", "api_key=" + hex32, "api_key=" + Stars(27) + "bcdef"},
      // Application keys.
      {"app_key", "app_key=abcdefghij12345", "app_key=" + Stars(35) + "12345"},
      {"appkey", "appkey=abcdefghij12345", "appkey=" + Stars(35) + "12345"},
      {"application_key", "application_key=abcdefghij12345", "application_key=" + Stars(35) + "12345"},
      {"applicationkey", "applicationkey=abcdefghij12345", "applicationkey=" + Stars(35) + "12345"},
      {"viz_key", "viz_key=abcdefghij12345", "viz_key=" + Stars(35) + "12345"},
      {"upper-case APP_KEY", "APP_KEY=abcdefghij12345", "APP_KEY=" + Stars(35) + "12345"},
      {"YAML application_key", "application_key: abcdefghij12345", "application_key: " + Stars(35) + "12345"},
      // Free-standing hexadecimal keys.
      {"32-hex key", "key " + hex32 + " end", "key " + Stars(27) + "bcdef end"},
      {"40-hex key", "key " + hex40 + " end", "key " + Stars(35) + "34567 end"},
      {"upper-case hex", "0123456789ABCDEF0123456789ABCDEF", Stars(27) + "BCDEF"},
      {"31 hex digits stay", hex32.substr(1), hex32.substr(1)},
      {"33 hex digits stay", hex32 + "a", hex32 + "a"},
      {"hex inside a word stays", "x" + hex32, "x" + hex32},
      // Credentials in URLs.
      {"URL password", "http://user:password@host:8080/path", "http://user:********@host:8080/path"},
      {"URL password holding @", "https://user:p@ss@host/x", "https://user:********@host/x"},
      {"URL after a YAML key", "proxy: http://user:secret@proxy.example:3128",
       "proxy: http://user:********@proxy.example:3128"},
      {"scheme with + and .", "socks5+h://u:pw@h", "socks5+h://u:********@h"},
      {"user:password@ form", "user:secret@host", "user:********@host"},
      {"non-ASCII password", "http://user:p\xc3\xa4ss@host", "http://user:********@host"},
      {"invalid UTF-8 password", "http://user:pa\xff\xfess@host", "http://user:********@host"},
      // YAML passwords.
      {"YAML password", "password: hunter2", "password: ********"},
      {"YAML password key part", "  db_password_main: hunter2", "  db_password_main: ********"},
      {"YAML pass", "pass: x", "pass: ********"},
      {"YAML pwd", "mysql_pwd: x", "mysql_pwd: ********"},
      {"YAML password with only a blank", "password: ", "password: ********"},
      {"YAML password without value", "password:", "password:"},
      // YAML tokens.
      {"YAML token", "auth_token: abc", "auth_token: ********"},
      {"YAML token indented", "  token: abc", "  token: ********"},
      {"key not ending in token", "tokens: abc", "tokens: abc"},
      {"token key not at the start", "x: my_token: abc", "x: my_token: abc"},
      // SNMP and client secrets.
      {"community_string", "community_string: public", "community_string: ********"},
      {"community_strings inline list", "community_strings: [public, private]", "community_strings: ********"},
      {"authKey", "  authKey: secret", "  authKey: ********"},
      {"privKey", "privKey: secret", "privKey: ********"},
      {"authentication_key", "authentication_key: secret", "authentication_key: ********"},
      {"privacy_key", "privacy_key: secret", "privacy_key: ********"},
      {"community", "community: public", "community: ********"},
      {"client_secret", "  client_secret: s3cr3t", "  client_secret: ********"},
      // Nothing to hide.
      {"plain text", "nothing to see here: 42", "nothing to see here: 42"},
  };
  for (const auto& c : cases) {
    auto got = ScrubBytes(c.in);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.out) << c.name;
    EXPECT_EQ(ScrubLine(c.in), c.out) << c.name << " (ScrubLine)";
  }
}

// Hex keys are found wherever they stand in the text, whatever comes
// before them (short hex runs included).
TEST(DefaultRules, HexKeysAtEveryOffset) {
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  const std::string hex40 = hex32 + "01234567";
  for (size_t offset = 0; offset < 90; offset++) {
    std::string short_hex_runs;
    while (short_hex_runs.size() < offset) short_hex_runs += "ab12-";
    short_hex_runs.resize(offset);
    for (const std::string& filler : {std::string(offset, 'z'), short_hex_runs}) {
      EXPECT_EQ(ScrubLine(filler + " " + hex32 + " x"), filler + " " + Stars(27) + "bcdef x") << filler;
      EXPECT_EQ(ScrubLine(filler + " " + hex40), filler + " " + Stars(35) + "34567") << filler;
    }
  }
}

TEST(DefaultRules, MultiLine) {
  const Case cases[] = {
      {"key block", "-----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJBAKj34GkxFhD9\n0mRzlw==\n-----END RSA PRIVATE KEY-----",
       "********"},
      {"key block between lines", "cert:\n-----BEGIN CERTIFICATE-----\nMIIB+/9=\n-----END CERTIFICATE-----\nafter: 1",
       "cert:\n********\nafter: 1"},
      {"community_strings block list", "community_strings:\n  - public\n  - private\nother: 1",
       "community_strings:\n  - ********\n  - ********\nother: 1"},
      {"community_strings block list after a blank", "  community_strings: \n  - public",
       "  community_strings: ********\n  - ********"},
  };
  for (const auto& c : cases) {
    auto got = ScrubBytes(c.in);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.out) << c.name;
  }
  // ScrubLine applies no multi-line rule.
  const std::string block = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----";
  EXPECT_EQ(ScrubLine(block), block);
}

TEST(ScrubBytes, LinePass) {
  const Case cases[] = {
      {"only comments and blanks", "# api_key=abcdefghij12345\n\n   \n\t# note\n", ""},
      {"comment keeps nothing", "a: 1\n  # password: x\nb: 2", "a: 1\nb: 2"},
      {"CRLF becomes LF, no final LF", "a\r\nb\r\n", "a\nb"},
      {"blank lines dropped", "line1\n\n \nline2\n", "line1\nline2"},
      {"blank message", "   ", ""},
      {"empty", "", ""},
      {"CR alone on the last line stays", "a\r", "a\r"},
  };
  for (const auto& c : cases) {
    auto got = ScrubBytes(c.in);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.out) << c.name;
  }
}

TEST(ScrubBytes, LineLengthLimit) {
  const std::string max(kMaxLineLength, 'a');
  const std::string over(kMaxLineLength + 1, 'a');
  struct {
    const char* name;
    std::string in;
    bool ok;
  } cases[] = {
      {"65535 bytes", max, true},
      {"65535 bytes and LF", max + "\n", true},
      {"65535 bytes with CR counted", max.substr(1) + "\r\n", true},
      {"65536 bytes", over, false},
      {"65536 bytes and LF", over + "\n", false},
      {"65535 bytes, CR and LF", max + "\r\n", false},
      {"long line after a short one", "short\n" + over, false},
  };
  for (const auto& c : cases) {
    auto got = ScrubBytes(c.in);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
  }
  auto got = ScrubBytes(max + "\n");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, max);
}

TEST(ScrubLine, WholeTextIsOnePiece) {
  EXPECT_EQ(ScrubLine("a\n# password: x\n\n"), "a\n# password: ********\n\n");
}

Replacer Rule(std::string_view pattern, std::string repl, std::vector<std::string> hints = {}) {
  auto re = Compile(pattern);
  EXPECT_TRUE(re.has_value()) << pattern;
  return Replacer{.Regex = *re, .Hints = std::move(hints), .Repl = std::move(repl)};
}

TEST(Scrubber, RulesRunInOrderAndHintsSeeEarlierResults) {
  auto s = New();
  s.AddReplacer(SingleLine, Rule("foo", "bar"));
  s.AddReplacer(SingleLine, Rule("bar", "baz", {"bar"}));
  s.AddReplacer(SingleLine, Rule("qux", "QUX", {"nothere"}));
  EXPECT_EQ(s.ScrubLine("foo qux"), "baz qux");
}

TEST(Scrubber, Templates) {
  struct {
    const char* pattern;
    const char* repl;
    const char* in;
    const char* out;
  } cases[] = {
      {"(a)(b)?c", "[$1|$2]", "ac abc", "[a|] [a|b]"},
      {"(a)", "${1}x", "a", "ax"},
      {"(a)", "$$1", "a", "$1"},
      {"(a)", "$9", "a", ""},
      {"(a)", "cost $", "a", "cost $"},
      {"x*", "-", "abc", "-a-b-c-"},
      {"a|", "-", "baaac", "-b---c-"},
  };
  for (const auto& c : cases) {
    auto s = New();
    s.AddReplacer(SingleLine, Rule(c.pattern, c.repl));
    EXPECT_EQ(s.ScrubLine(c.in), c.out) << c.pattern << " / " << c.repl;
  }
}

TEST(Scrubber, ReplFuncAndKinds) {
  auto s = New();
  Replacer upper = Rule("[a-z]+", "$0 ignored");
  upper.ReplFunc = [](std::string_view m) {
    std::string r(m);
    for (char& ch : r) ch = static_cast<char>(ch - 'a' + 'A');
    return r;
  };
  s.AddReplacer(SingleLine, upper);
  s.AddReplacer(MultiLine, Rule("A\nB", "joined"));
  s.AddReplacer(7, Rule(".*", "never"));
  EXPECT_EQ(s.SingleLineCount(), 1u);
  EXPECT_EQ(s.MultiLineCount(), 1u);
  auto got = s.ScrubBytes("a\n\nb");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "joined");
}

TEST(Scrubber, CaseInsensitiveHints) {
  auto s = New();
  Replacer r = Rule("(?i)secret", "x", {"SECRET"});
  r.hintsIgnoreCase = true;
  s.AddReplacer(SingleLine, r);
  EXPECT_EQ(s.ScrubLine("a SeCrEt b"), "a x b");

  // The hints see what earlier rules made of the text.
  auto t = New();
  t.AddReplacer(SingleLine, Rule("plain", "Clear"));
  Replacer word = Rule("Clear", "gone", {"clear"});
  word.hintsIgnoreCase = true;
  t.AddReplacer(SingleLine, word);
  EXPECT_EQ(t.ScrubLine("in plain text"), "in gone text");
}

TEST(Scrubber, PrecheckSkipsTheRule) {
  auto s = New();
  Replacer r = Rule("a", "b");
  r.precheck = [](std::string_view t) { return t.find('!') != std::string_view::npos; };
  s.AddReplacer(SingleLine, r);
  EXPECT_EQ(s.ScrubLine("aaa"), "aaa");
  EXPECT_EQ(s.ScrubLine("aaa!"), "bbb!");
}

TEST(Scrubber, CopiesShareRules) {
  auto a = New();
  Scrubber b = a;
  b.AddReplacer(SingleLine, Rule("x", "y"));
  EXPECT_EQ(a.ScrubLine("x"), "y");
}

TEST(Compile, RejectsBadPattern) {
  auto re = Compile("(unclosed");
  ASSERT_FALSE(re.has_value());
  EXPECT_NE(re.error().message().find("(unclosed"), std::string::npos);
}

TEST(AddStrippedKeys, MasksKeysAndRejectsBadLists) {
  EXPECT_FALSE(AddStrippedKeys({}));
  size_t before = DefaultScrubber().SingleLineCount();
  EXPECT_TRUE(AddStrippedKeys({"stripped_(bad"}));
  EXPECT_EQ(DefaultScrubber().SingleLineCount(), before);
  EXPECT_EQ(ScrubLine("stripped_(bad: 1"), "stripped_(bad: 1");

  ASSERT_FALSE(AddStrippedKeys({"stripped_one", "stripped_tw[o]"}));
  EXPECT_EQ(DefaultScrubber().SingleLineCount(), before + 1);
  EXPECT_EQ(ScrubLine("stripped_one: abc"), "stripped_one: ********");
  EXPECT_EQ(ScrubLine("  stripped_two: abc"), "  stripped_two: ********");
  EXPECT_EQ(ScrubLine("stripped_three: abc"), "stripped_three: abc");
}

TEST(Scrubber, AddingRulesWhileScrubbing) {
  auto s = New();
  AddDefaultReplacers(s);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; t++) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        auto got = s.ScrubBytes("password: x\nzzz");
        if (!got || got->substr(0, 19) != "password: ********\n") bad++;
      }
    });
  }
  for (int i = 0; i < 200; i++) s.AddReplacer(SingleLine, Rule("zzz", "z"));
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(s.ScrubLine("zzz"), "z");
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/scrubber-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static void Put(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
  }
  std::string dir_;
};

using ScrubFileTest = TempDir;

TEST_F(ScrubFileTest, ScrubsContentAndReportsOpenErrors) {
  Put(Path("conf.yaml"), "# comment\napi_key: abcdefghij12345\r\npassword: x\n");
  auto got = DefaultScrubber().ScrubFile(Path("conf.yaml"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "api_key: " + Stars(27) + "12345\npassword: ********");

  auto missing = DefaultScrubber().ScrubFile(Path("missing.yaml"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("missing.yaml"), std::string::npos);
}

using WriterTest = TempDir;

TEST_F(WriterTest, WritesAreScrubbedSeparatelyAndJoinedWithoutBreak) {
  auto w = NewWriter(Path("out.txt"), 0600);
  ASSERT_TRUE(w.has_value());
  auto n1 = (*w)->Write("password: x\n");
  ASSERT_TRUE(n1.has_value()) << n1.error().message();
  EXPECT_EQ(*n1, 12u);
  auto n2 = (*w)->Write("b: 2\n");
  ASSERT_TRUE(n2.has_value()) << n2.error().message();
  EXPECT_EQ(*n2, 5u);
  ASSERT_FALSE((*w)->Close());
  EXPECT_EQ(Read(Path("out.txt")), "password: ********b: 2");
  struct stat st {};
  ASSERT_EQ(stat(Path("out.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_TRUE((*w)->Close());  // already closed
}

TEST_F(WriterTest, TruncatesAnExistingFile) {
  Put(Path("old.txt"), std::string(100, 'x') + "\npassword: old-secret\n");
  auto w = NewWriter(Path("old.txt"), 0644);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->Write("new").has_value());
  ASSERT_FALSE((*w)->Close());
  EXPECT_EQ(Read(Path("old.txt")), "new");
}

TEST_F(WriterTest, FailedScrubWritesNothing) {
  auto w = NewWriter(Path("out.txt"), 0600);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->Write("kept").has_value());
  auto failed = (*w)->Write(std::string(kMaxLineLength + 1, 'a'));
  EXPECT_FALSE(failed.has_value());
  ASSERT_FALSE((*w)->Close());
  EXPECT_EQ(Read(Path("out.txt")), "kept");
}

TEST_F(WriterTest, LargeWritesAndWriteFromFile) {
  std::string big;
  for (int i = 0; i < 2000; i++) big += "line " + std::to_string(i) + " password: p" + std::to_string(i) + "\n";
  Put(Path("in.txt"), big);
  auto w = NewWriter(Path("out.txt"), 0600);
  ASSERT_TRUE(w.has_value());
  auto n = (*w)->WriteFromFile(Path("in.txt"));
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, big.size());
  EXPECT_FALSE((*w)->WriteFromFile(Path("missing.txt")).has_value());
  ASSERT_FALSE((*w)->Close());
  auto expected = DefaultScrubber().ScrubBytes(big);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(Read(Path("out.txt")), *expected);
  EXPECT_EQ(expected->find("p1999"), std::string::npos);
}

TEST_F(WriterTest, OpenErrorIsReturned) {
  auto w = NewWriter(Path("no/such/dir/out.txt"), 0600);
  EXPECT_FALSE(w.has_value());
}

}  // namespace
}  // namespace kelvane::scrubber
