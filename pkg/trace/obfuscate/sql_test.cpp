#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "pkg/trace/obfuscate/obfuscate.h"
#include "pkg/trace/obfuscate/query_cache.h"
#include "pkg/trace/obfuscate/sql_impl.h"
#include "pkg/trace/obfuscate/testutil_test.h"
#include "pkg/util/eventually.h"
#include "pkg/util/mutex.h"

namespace kelvane::obfuscate {
namespace {

// Rows are filled by position, so a row that expects an error spells out empty tables and features
// to reach wantErr.
struct SQLCase {
  std::string in;
  std::string want;  // the query, or the error text when wantErr
  // Compared on each successful row, so leaving it empty asserts that no table names are reported.
  std::string tables = "";
  std::string features = "";
  bool wantErr = false;
};

// Returns void because the ASSERT macros leave the function with a plain return: the first row
// that succeeds or fails unexpectedly ends the table, while a wrong text is only recorded and the
// next row still runs.
void RunCases(const std::vector<SQLCase>& cases) {
  for (const auto& c : cases) {
    ScopedFeatures f(c.features);
    // New for each row, because a text with a backslash can switch the escape mode and so change
    // how later rows are read.
    Obfuscator o;
    auto got = o.ObfuscateSQLString(c.in);
    if (c.wantErr) {
      // Must hold before error() is read, which is valid only when the result has no value.
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.want) << c.in;
      continue;
    }
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->Query, c.want) << c.in << " [" << c.features << "]";
    EXPECT_EQ(got->TablesCSV, c.tables) << c.in << " [" << c.features << "]";
  }
}

// In "id = -5" the tokenizer takes the sign and the digit as one number, so a single "?" replaces
// both. "$1" and "%s" are replaced too, while the bind variable ":name" stays. With
// quantize_sql_tables the query reads users_? but the table list keeps users_2021.
TEST(SQLObfuscationTest, WorkedExamples) {
  RunCases({
      {"SELECT * FROM users WHERE id = 42", "SELECT * FROM users WHERE id = ?"},
      {"SELECT * FROM t WHERE id IN (1, 2, 3)", "SELECT * FROM t WHERE id IN ( ? )"},
      {"INSERT INTO t (a, b) VALUES (1, 'x'), (2, 'y')", "INSERT INTO t ( a, b ) VALUES ( ? )"},
      {"SELECT 1, 2, 3", "SELECT ?"},
      {"UPDATE users SET name = 'x' WHERE id = -5", "UPDATE users SET name = ? WHERE id = ?"},
      {"SELECT COUNT(*) FROM t WHERE a = TRUE AND b IS NULL", "SELECT COUNT ( * ) FROM t WHERE a = ? AND b IS ?"},
      {"SELECT * FROM t LIMIT 10 OFFSET 5", "SELECT * FROM t LIMIT ? OFFSET ?"},
      {"SELECT a::int, b FROM t WHERE c = :name AND d = $1", "SELECT a :: int, b FROM t WHERE c = :name AND d = ?"},
      {"SELECT * FROM t WHERE a = %s AND b = %(name)s", "SELECT * FROM t WHERE a = ? AND b = ?"},
      {"SELECT @v := 1", "SELECT @v := ?"},
      {"SELECT 'x' AS alias FROM t -- c", "SELECT ? FROM t"},
      {"SELECT * FROM t WHERE a = 'x'; SELECT 1", "SELECT * FROM t WHERE a = ? SELECT ?"},
      {"SELECT \"col\" FROM t WHERE a = \"x\"", "SELECT col FROM t WHERE a = ?"},
      {"SAVEPOINT sp1", "SAVEPOINT ?"},
      {"{call p(?, ?)}", "{ call p ( ? ) }"},
      {"SELECT * FROM t WHERE a IN ((SELECT 1), (SELECT 2))",
       "SELECT * FROM t WHERE a IN ( ( SELECT ? ) ( SELECT ? ) )"},
      {"SELECT a AS b FROM t", "SELECT a AS b FROM t", "", "keep_sql_alias"},
      {"SELECT * FROM users_2021 u JOIN orders o ON u.id1 = o.uid WHERE x1 = 5",
       "SELECT * FROM users_? u JOIN orders o ON u.id? = o.uid WHERE x? = ?", "users_2021,orders",
       "table_names,quantize_sql_tables"},
      {"SELECT * FROM users_2021 u WHERE x1 = 5", "SELECT * FROM users_? u WHERE x? = ?", "", "replace_sql_digits"},
      {"SELECT * FROM users_2021 u WHERE x1 = 'a1'", "SELECT * FROM users_2021 u WHERE x1 = ?"},
      {"UPDATE t2 SET a = 1", "UPDATE t2 SET a = ?", "t2", "table_names"},
  });
}

// Positions in the messages tell how far the scan had read, not where the bad token starts: in
// "SELECT \" the backslash is at offset 7, but the character after it has already been read, so
// the message says 8. A text that leaves nothing to print, such as a lone comment, is an error and
// not an empty query.
TEST(SQLObfuscationTest, EdgeCases) {
  RunCases({
      {"", "result is empty", "", "", true},
      {" ", "result is empty", "", "", true},
      {"-- only a comment", "result is empty", "", "", true},
      {"SELECT * FROM t1, t2", "SELECT * FROM t1, t2", "t1", "table_names"},
      {"SELECT * FROM (SELECT 1) x", "SELECT * FROM ( SELECT ? ) x", "", "table_names"},
      {"UPDATE t SET a = 1", "UPDATE t SET a = ?", "t", "table_names"},
      {"SELECT * FROM t JOIN t ON a = b", "SELECT * FROM t JOIN t ON a = b", "t", "table_names"},
      {"SELECT * FROM t1", "SELECT * FROM t1", "", ""},
      {"SELECT * FROM t WHERE (a, b) IN ((1, 2), (3, 4))", "SELECT * FROM t WHERE ( a, b ) IN ( ( ? )"},
      {"SELECT * FROM t AS [x y]", "SELECT * FROM t"},
      {"SELECT a FROM t AS [1]", "expected identifier in bracketed filter, got 57354", "", "", true},
      {"SELECT $func$SELECT 1 FROM t WHERE a = 2$func$", "SELECT $func$SELECT ? FROM t WHERE a = ?$func$", "",
       "dollar_quoted_func"},
      {"CREATE FUNCTION f() RETURNS int AS $func$SELECT 1$func$ LANGUAGE sql",
       "CREATE FUNCTION f ( ) RETURNS int LANGUAGE sql", "", "dollar_quoted_func"},
      {"CREATE FUNCTION f() RETURNS int AS $func$SELECT 1$func$ LANGUAGE sql",
       "CREATE FUNCTION f ( ) RETURNS int AS $func$SELECT ?$func$ LANGUAGE sql", "",
       "dollar_quoted_func,keep_sql_alias"},
      {"SELECT $$x$$", "SELECT ?"},
      {"SELECT 'a' || 'b'", "SELECT ? | | ?"},
      {"SELECT * FROM t WHERE a = 08", "at position 28: invalid number \"08\"", "", "", true},
      {"SELECT \\", "at position 8: unexpected byte 92", "", "", true},
      // A comment after UPDATE or INTO is passed over: the real name is found.
      {"UPDATE /* c */ users SET a = 1", "UPDATE users SET a = ?", "users", "table_names"},
      {"INSERT INTO -- c\n orders VALUES (1)", "INSERT INTO orders VALUES ( ? )", "orders", "table_names"},
      // A bracketed alias kept whole.
      {"SELECT a FROM t AS [x]", "SELECT a FROM t AS [x]", "", "keep_sql_alias"},
      {"SELECT a FROM t AS [x y] WHERE b = 1", "SELECT a FROM t AS [x y] WHERE b = ?", "", "keep_sql_alias"},
  });
}

// The result may be longer than the query (a space after each comma and
// around parentheses), and a query may be longer than the tokenizer's own
// buffer.
TEST(SQLObfuscationTest, ResultLongerThanTheQuery) {
  // The 800 pairs make a query of 7 + 1600 + 1 = 1608 bytes and a result of 7 + 2400 + 1 = 2408,
  // so an output buffer sized from the input would be too small.
  std::string in = "SELECT ";
  std::string want = "SELECT ";
  for (int i = 0; i < 800; i++) {
    in += "a,";
    want += "a, ";
  }
  in += "b";
  want += "b";
  std::string nestedIn = "SELECT ";
  // No trailing space here, since each repeated piece brings its own leading one.
  std::string nestedWant = "SELECT";
  for (int i = 0; i < 200; i++) {
    // Five bytes in become ten out. Each piece opens two parentheses and closes one, so 200 stay
    // open at the end; the tokenizer does not require them to balance.
    nestedIn += "(f(x)";
    nestedWant += " ( f ( x )";
  }
  RunCases({
      {in, want},
      {"SELECT (((((1)))))", "SELECT ( ( ( ( ( ? ) ) ) ) )"},
      {nestedIn, nestedWant},
  });
}

TEST(SQLObfuscationTest, SecondAttemptSwitchesEscapeModeForTheProcess) {
  Obfuscator o;
  EXPECT_FALSE(o.SQLLiteralEscapes());
  auto q = o.ObfuscateSQLString(R"(SELECT * FROM t WHERE p = 'C:\path\')");
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(q->Query, "SELECT * FROM t WHERE p = ?");
  EXPECT_TRUE(o.SQLLiteralEscapes());
  // Later texts are read with literal backslashes first; an escaped quote
  // then needs the second attempt again, which switches back.
  auto r = o.ObfuscateSQLString(R"(SELECT 'it\'s')");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Query, "SELECT ?");
  EXPECT_FALSE(o.SQLLiteralEscapes());
  // A failure without a backslash keeps the mode and reports the first error.
  o.SetSQLLiteralEscapes(true);
  auto bad = o.ObfuscateSQLString("SELECT 'x");
  ASSERT_FALSE(bad);
  // The text is 9 bytes long, so the end is met at position 9; the string scan then reads that end
  // once more, which moves the position to 10 before the error is recorded.
  EXPECT_EQ(bad.error().message(), "at position 10: unexpected EOF in string");
  EXPECT_TRUE(o.SQLLiteralEscapes());
}

// Without the query cache a worker reuses its last answer for a repeated
// text: every call in a sequence of repeats, switch changes, option changes
// and escape-mode switches answers as a fresh pass in the same state would,
// and moves the escape mode the same way.
TEST(SQLObfuscationTest, RepeatedTextsAnswerAsAFreshPass) {
  struct Call {
    std::string sql;
    std::string features;
    bool replaceDigits;
  };
  const std::string path = R"(SELECT * FROM t WHERE p = 'C:\path\')";
  const std::string quote = R"(SELECT 'it\'s' FROM t1)";
  // Neighbouring equal rows are the repeats; the others change one thing at a time, so an answer
  // reused under the wrong switches or options would show. From the first path row the mode goes
  // true, stays true, goes false for quote, stays false, and goes true again for path. The
  // unterminated text has no backslash and leaves it alone.
  const std::vector<Call> calls = {
      {"SELECT * FROM users2 WHERE id = 1", "", false},
      {"SELECT * FROM users2 WHERE id = 1", "", false},
      {"SELECT * FROM users2 WHERE id = 1", "", true},
      {"SELECT * FROM users2 WHERE id = 1", "table_names", true},
      {"SELECT * FROM users2 WHERE id = 1", "table_names", true},
      {"SELECT a AS b FROM users2", "", false},
      {"SELECT a AS b FROM users2", "keep_sql_alias", false},
      {path, "", false},
      {path, "", false},
      {quote, "", false},
      {quote, "", false},
      {path, "", false},
      {"SELECT 'x", "", false},
      {"SELECT 'x", "", false},
  };
  Obfuscator o;
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    ScopedFeatures f(c.features);
    Obfuscator fresh;
    // Copied before either call, so both start in the same mode; the fresh object has no earlier
    // answer to reuse.
    fresh.SetSQLLiteralEscapes(o.SQLLiteralEscapes());
    const SQLOptions opts{.ReplaceDigits = c.replaceDigits};
    auto want = fresh.ObfuscateSQLStringUncached(c.sql, opts);
    auto got = o.ObfuscateSQLStringWithOptions(c.sql, opts);
    ASSERT_EQ(bool(got), bool(want)) << i;
    if (want) {
      EXPECT_EQ(got->Query, want->Query) << i;
      EXPECT_EQ(got->TablesCSV, want->TablesCSV) << i;
    } else {
      EXPECT_EQ(got.error().message(), want.error().message()) << i;
    }
    // A reused answer must also leave the mode where a real pass would, or the next text would be
    // read differently.
    EXPECT_EQ(o.SQLLiteralEscapes(), fresh.SQLLiteralEscapes()) << i;
  }
}

TEST(SQLObfuscationTest, SpanResource) {
  struct Case {
    std::string resource;
    // nullopt means the span has no map at all. The rows show that one is created when needed,
    // that a non-empty sql.query is kept, that an empty one is filled in, and that an empty
    // resource leaves the span untouched.
    std::optional<MetaMap> meta;
    std::string wantResource;
    std::optional<MetaMap> wantMeta;
    std::string features = "";
  };
  const std::vector<Case> cases = {
      {"SELECT 1", std::nullopt, "SELECT ?", MetaMap{{"sql.query", "SELECT ?"}}},
      {"SELECT 1", MetaMap{{"sql.query", "orig"}}, "SELECT ?", MetaMap{{"sql.query", "orig"}}},
      {"SELECT 1", MetaMap{{"sql.query", ""}}, "SELECT ?", MetaMap{{"sql.query", "SELECT ?"}}},
      {"", std::nullopt, "", std::nullopt},
      {"-- only", std::nullopt, "Non-parsable SQL query", MetaMap{{"sql.query", "Non-parsable SQL query"}}},
      {"SELECT 'x", MetaMap{{"sql.query", "mine"}}, "Non-parsable SQL query", MetaMap{{"sql.query", "mine"}}},
      {"SELECT * FROM t", std::nullopt, "SELECT * FROM t",
       MetaMap{{"sql.query", "SELECT * FROM t"}, {"sql.tables", "t"}}, "table_names"},
  };
  for (const auto& c : cases) {
    ScopedFeatures f(c.features);
    Obfuscator o;
    for (const char* type : {"sql", "cassandra"}) {
      Span s{type, c.resource, c.meta};
      o.Obfuscate(s);
      EXPECT_EQ(s.Resource, c.wantResource) << c.resource;
      EXPECT_EQ(s.Meta, c.wantMeta) << c.resource;
    }
  }
  Obfuscator o;
  // The span type is matched by exact case, so "SQL" is left as it is.
  Span upper{"SQL", "SELECT 1", std::nullopt};
  o.Obfuscate(upper);
  EXPECT_EQ(upper.Resource, "SELECT 1");
}

// The resource is rewritten in place according to the type. Redis text is reduced to its command
// names, one per line of input here, while the memcached and http resources come back unchanged.
TEST(SQLObfuscationTest, StatsGroups) {
  Obfuscator o;
  struct Case {
    std::string type, resource, want;
  };
  const std::vector<Case> cases = {
      {"sql", "SELECT 1", "SELECT ?"},
      {"cassandra", "SELECT * FROM t WHERE a = 'b'", "SELECT * FROM t WHERE a = ?"},
      {"sql", "SELECT 'x", "Non-parsable SQL query"},
      {"redis", "SET k v\nGET k", "SET GET"},
      {"memcached", "set k 0 60 5", "set k 0 60 5"},
      {"http", "/users/1", "/users/1"},
  };
  for (const auto& c : cases) {
    StatsGroup g{c.type, c.resource};
    o.ObfuscateStatsGroup(g);
    EXPECT_EQ(g.Resource, c.want) << c.type << " " << c.resource;
  }
}

TEST(SQLObfuscationTest, TextHelpers) {
  EXPECT_EQ(ReplaceDigits("a1b22c"), "a?b?c");
  EXPECT_EQ(ReplaceDigits("123"), "?");
  EXPECT_EQ(ReplaceDigits(""), "");
  EXPECT_EQ(CompactWhitespaces("  GET   key  "), "GET key");
  // Tabs and newlines are not collapsed, and the single space is already compact.
  EXPECT_EQ(CompactWhitespaces("a\t\tb\n c"), "a\t\tb\n c");
  EXPECT_EQ(CompactWhitespaces("   "), "");
}

TEST(SQLOptionsTest, EncodeAndDecode) {
  EXPECT_EQ(EncodeSQLOptions({.ReplaceDigits = true}), R"({"replace_digits":true})");
  EXPECT_EQ(EncodeSQLOptions({.ReplaceDigits = false}), R"({"replace_digits":false})");
  struct Case {
    std::string json;
    // The value held before decoding. Rows that start and end with true show that null or a
    // missing key leaves it alone, since a decoder that reset it would give false.
    bool start;
    bool want;
    bool wantErr;
  };
  const std::vector<Case> cases = {
      {R"({"replace_digits":true})", false, true, false},
      {R"( {"replace_digits": false} )", true, false, false},
      {"null", true, true, false},
      {R"({"replace_digits":null})", true, true, false},
      {R"({"other":[1,{"x":2}],"replace_digits":true})", false, true, false},
      {"{}", true, true, false},
      {R"({"replace_digits":"yes"})", false, false, true},
      {R"({"replace_digits":true} x)", false, false, true},
      {"not json", false, false, true},
      {"[true]", false, false, true},
      {"", false, false, true},
  };
  for (const auto& c : cases) {
    SQLOptions o{.ReplaceDigits = c.start};
    util::Error err = DecodeSQLOptions(c.json, o);
    EXPECT_EQ(static_cast<bool>(err), c.wantErr) << c.json << ": " << err.message();
    if (!c.wantErr) {
      EXPECT_EQ(o.ReplaceDigits, c.want) << c.json;
    }
  }
}

TEST(QueryCacheTest, KeyedOnOptionsAndText) {
  ScopedFeatures f("sql_cache");
  Obfuscator o;
  const std::string sql = "SELECT * FROM users_2021 WHERE id1 = 5";
  // The first round misses once for each option value and the second hits once for each, giving
  // the two misses and two hits checked below. A key without the options would hand one query's
  // answer to the other.
  for (int round = 0; round < 2; round++) {
    auto on = o.ObfuscateSQLStringWithOptions(sql, {.ReplaceDigits = true});
    auto off = o.ObfuscateSQLStringWithOptions(sql, {.ReplaceDigits = false});
    ASSERT_TRUE(on && off);
    EXPECT_EQ(on->Query, "SELECT * FROM users_? WHERE id? = ?");
    EXPECT_EQ(off->Query, "SELECT * FROM users_2021 WHERE id1 = ?");
  }
  EXPECT_EQ(o.QueryCacheForTest().Misses(), 2u);
  EXPECT_EQ(o.QueryCacheForTest().Hits(), 2u);
  // Failures are not stored.
  EXPECT_FALSE(o.ObfuscateSQLString("SELECT 'x"));
  // Were the first failure stored, this repeat would raise the hit count to 3.
  EXPECT_FALSE(o.ObfuscateSQLString("SELECT 'x"));
  EXPECT_EQ(o.QueryCacheForTest().Hits(), 2u);
  o.Stop();
}

TEST(QueryCacheTest, OffWithoutTheSwitch) {
  std::atomic<int> reports{0};
  // A reporter is supplied on purpose, so that zero reports can only come from the cache being
  // off.
  Obfuscator o({}, [&](std::string_view, double) { reports++; });
  EXPECT_FALSE(o.QueryCacheForTest().Enabled());
  for (int i = 0; i < 2; i++) ASSERT_TRUE(o.ObfuscateSQLString("SELECT 1"));
  // With the cache off, lookups are not counted even as misses.
  EXPECT_EQ(o.QueryCacheForTest().Hits() + o.QueryCacheForTest().Misses(), 0u);
  EXPECT_FALSE(o.QueryCacheForTest().Set({}, "SELECT 1", {"SELECT ?", ""}));
  o.Stop();
  EXPECT_EQ(reports.load(), 0);
}

// One obfuscator serves many workers at once: every answer stays right
// while the cache fills and evicts under them.
TEST(QueryCacheTest, ConcurrentWorkersGetTheirOwnAnswers) {
  ScopedFeatures f("sql_cache");
  Obfuscator o;
  std::vector<std::thread> workers;
  std::atomic<int> wrong{0};
  for (int w = 0; w < 4; w++) {
    // The worker number is captured by value because the loop changes it while the threads run;
    // everything else is shared by reference.
    workers.emplace_back([&, w] {
      for (int i = 0; i < 3000; i++) {
        // Both n and i % 3 repeat after 1500 steps, so each worker asks for every one of its texts
        // twice: worker 0 builds the same text at i = 3 and i = 1503 (n = 21, a = 0). This gives
        // the cache repeats to hit.
        const int n = (i * 7 + w) % 500;
        // Has the same parity as n: even columns are asked for with digits replaced, odd ones
        // without.
        const bool digits = (i + w) % 2 == 0;
        const std::string sql = "SELECT c" + std::to_string(n) + " FROM t WHERE a = " + std::to_string(i % 3);
        auto q = o.ObfuscateSQLStringWithOptions(sql, {.ReplaceDigits = digits});
        const std::string want =
            digits ? "SELECT c? FROM t WHERE a = ?" : "SELECT c" + std::to_string(n) + " FROM t WHERE a = ?";
        if (!q || q->Query != want) wrong++;
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(o.QueryCacheForTest().Misses(), 0u);
  EXPECT_GT(o.QueryCacheForTest().Hits(), 0u);
  o.Stop();
}

TEST(QueryCacheTest, BoundedByTotalCost) {
  MeasuredCache cache(true, {});
  const std::string big(2000, 'q');
  for (int i = 0; i < 20000; i++) {
    const std::string key = "SELECT " + std::to_string(i);
    (void)cache.Set({}, key, ObfuscatedQuery{big + std::to_string(i), ""});
    // Checked after each insertion, so the limit may not be exceeded even briefly between calls.
    ASSERT_LE(cache.TotalCost(), kQueryCacheMaxCost);
  }
  // Shows that eviction makes room without emptying the cache.
  EXPECT_GT(cache.TotalCost(), kQueryCacheMaxCost / 2);
  // The most recent entries are there, the oldest have gone.
  EXPECT_TRUE(cache.Get({}, "SELECT 19999"));
  EXPECT_FALSE(cache.Get({}, "SELECT 0"));
  // An entry costing more than its shard's admission limit is refused.
  EXPECT_FALSE(cache.Set({}, "huge", ObfuscatedQuery{std::string(kQueryCacheMaxCost / 64, 'x'), ""}));
  cache.Close();
  // After Close, a key that was found a moment ago is no longer served.
  EXPECT_FALSE(cache.Get({}, "SELECT 19999"));
}

TEST(QueryCacheTest, ReportsGaugesUntilClosed) {
  util::Mutex mu;
  std::vector<std::pair<std::string, double>> got;
  MeasuredCache cache(
      true,
      [&](std::string_view name, double v) {
        util::MutexLock lock(mu);
        got.emplace_back(std::string(name), v);
      },
      std::chrono::milliseconds(10));
  (void)cache.Set({}, "a", {"a", ""});
  (void)cache.Get({}, "a");
  (void)cache.Get({}, "b");
  // Two values make one complete round: hits, then misses.
  ASSERT_TRUE(util::Eventually([&] {
    util::MutexLock lock(mu);
    return got.size() >= 2;
  }));
  // Called without holding the mutex, because a callback in progress needs it to finish.
  cache.Close();
  util::MutexLock lock(mu);
  EXPECT_EQ(got[0].first, "zephrel.spanhub.ofuscation.sql_cache.hits");
  EXPECT_EQ(got[1].first, "zephrel.spanhub.ofuscation.sql_cache.misses");
  // The last round is checked for values, since an early tick may come before the lookups. "a" was
  // found and "b" was not, so both counters stand at 1.
  EXPECT_EQ(got[got.size() - 2].second, 1.0);
  EXPECT_EQ(got.back().second, 1.0);
}

// The threads of this process, or those named `name`.
int ThreadsNamed(const std::string& name = "") {
  int n = 0;
  // Linux keeps one directory here for each thread of the process.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    // An empty name counts every thread without reading its name. A thread that ends before its
    // name is read is simply not counted.
    if (name.empty() || (std::getline(comm, got) && got == name)) n++;
  }
  return n;
}

// The statistics task runs only with somewhere to report to; without, the
// cache still serves.
TEST(QueryCacheTest, NoStatisticsTaskWithoutAReporter) {
  {
    const int before = ThreadsNamed();
    MeasuredCache quiet(true, {});
    EXPECT_EQ(ThreadsNamed(), before);
    ASSERT_TRUE(quiet.Set({}, "a", {"a", ""}));
    EXPECT_TRUE(quiet.Get({}, "a"));
    quiet.Close();
  }
  MeasuredCache reporting(true, [](std::string_view, double) {});
  // Polled, because a new thread may take a moment to appear under its name. The name is 15 bytes,
  // the longest Linux keeps for a thread; a longer one would be cut and never match.
  EXPECT_TRUE(util::Eventually([] { return ThreadsNamed("sql-cache-stats") == 1; }));
  reporting.Close();
  EXPECT_TRUE(util::Eventually([] { return ThreadsNamed("sql-cache-stats") == 0; }));
}

// Hostile texts give a clear result, never a crash; long ones in linear time.
TEST(SQLObfuscationTest, HostileInputs) {
  Obfuscator o;
  // The text with a NUL is given its length of 10, since building it from a plain C string would
  // stop at the NUL.
  const std::vector<std::string> inputs = {
      "SELECT 'unterminated",
      "SELECT /* open",
      "SELECT $q$ open",
      "SELECT {fn open",
      std::string("SELECT \0 1", 10),
      "SELECT '\xff'",
      "SELECT \xc3\x28",
      std::string(100000, '('),
      std::string(100000, '['),
      std::string(100000, '{'),
      "SELECT " + std::string(100000, '\\'),
  };
  for (const auto& in : inputs) {
    auto r = o.ObfuscateSQLString(in);
    // Either outcome is accepted; a refusal only has to carry a message.
    if (!r) {
      EXPECT_FALSE(r.error().message().empty());
    }
  }
  std::string big = "SELECT * FROM t WHERE a IN (";
  while (big.size() < (1 << 20)) big += "12345, 'abc', ";
  // Ends the list without a trailing comma. By now it holds nearly 150,000 literals in over a
  // mebibyte of text, all of which collapse into one "?".
  big += "1)";
  auto r = o.ObfuscateSQLString(big);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Query, "SELECT * FROM t WHERE a IN ( ? )");
}

}  // namespace
}  // namespace kelvane::obfuscate
