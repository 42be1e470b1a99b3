/*
 * Exercises the registry codec on literal JSON, then the auditor against real files in a temporary
 * folder, then the auditor that keeps nothing. Some tests call the update and flush methods
 * directly without starting the task, which makes them independent of timing. Others send messages
 * through the channel and rely on Stop to drain the queue and write the file before they look at
 * the result.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/logs/auditor/registry_impl.h"
#include "pkg/util/eventually.h"
#include "pkg/util/rfc3339.h"

namespace kelvane::logs::auditor {
namespace {

namespace fs = std::filesystem;

// Declared before the auditor in each test, so it is destroyed after it: a final flush from the
// auditor's destructor still finds its folder.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kelvane-auditor-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, which is why the template is a mutable local
    // string.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// Dereferences the parse result unchecked, so it is meant for valid literals only.
util::Time At(std::string_view s) { return *util::ParseRFC3339(s); }

TEST(RegistryCodecTest, WritesVersion2Bytes) {
  RegistryMap reg;
  reg["file:/b<&>.log"] = {At("2026-01-02T03:04:05.5Z"), std::chrono::minutes(0), "42", "end", 7};
  reg["docker:abc"] = {At("2026-01-02T03:04:05Z"), std::chrono::minutes(120), "2026-01-01T00:00:00Z", "", 0};
  auto text = MarshalRegistry(reg);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            R"({"Version":2,"Registry":{"docker:abc":{"LastUpdated":"2026-01-02T05:04:05+02:00","Offset":)"
            R"("2026-01-01T00:00:00Z","TailingMode":"","IngestionTimestamp":0},"file:/b\u003c\u0026\u003e.log":)"
            R"({"LastUpdated":"2026-01-02T03:04:05.5Z","Offset":"42","TailingMode":"end","IngestionTimestamp":7}}})");
  EXPECT_EQ(*MarshalRegistry({}), R"({"Version":2,"Registry":{}})");
  // What is written reads back unchanged, zone included.
  auto back = UnmarshalRegistry(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, reg);
}

TEST(RegistryCodecTest, ReadsEveryVersion) {
  struct Case {
    std::string name, text, err;
    RegistryMap want;
  };
  const util::Time t = At("2025-05-06T07:08:09Z");
  // In the version 0 case "/b" has offset 0 and disappears. In the version 1 case "a" falls back
  // on "ts", "b" has neither value and is dropped, and "c" shows that member names match in any
  // letter case. Version 2.9 is cut to 2, and the unknown member "Other" is ignored.
  std::vector<Case> cases = {
      {"v0 keeps positive offsets under file:",
       R"({"Version":0,"Registry":{"C:\\logs\\a.log":{"Path":"x","Timestamp":"2025-05-06T07:08:09Z","Offset":42},)"
       R"("/b":{"Path":"/b","Timestamp":"2025-05-06T07:08:09Z","Offset":0}}})",
       "",
       {{"file:C:\\logs\\a.log", {t, std::chrono::minutes(0), "42", "", 0}}}},
      {"v1 falls back on the timestamp text",
       R"({"Version":1,"Registry":{"a":{"Timestamp":"ts","Offset":0,"LastUpdated":"2025-05-06T07:08:09Z"},)"
       R"("b":{"Timestamp":"","Offset":0,"LastUpdated":"2025-05-06T07:08:09Z"},)"
       R"("c":{"timestamp":"","offset":9,"lastupdated":"2025-05-06T07:08:09Z"}}})",
       "",
       {{"a", {t, std::chrono::minutes(0), "ts", "", 0}}, {"c", {t, std::chrono::minutes(0), "9", "", 0}}}},
      {"v2 as written",
       R"({"Version":2.9,"Registry":{"x":{"LastUpdated":"2025-05-06T07:08:09Z","Offset":"5","TailingMode":"beginning",)"
       R"("IngestionTimestamp":3,"Other":1}}})",
       "",
       {{"x", {t, std::chrono::minutes(0), "5", "beginning", 3}}}},
      {"v2 number offset", R"({"Version":2,"Registry":{"x":{"Offset":5}}})", "cannot unmarshal", {}},
      {"v3", R"({"Version":3,"Registry":{}})", "invalid registry version number", {}},
      {"text version",
       R"({"Version":"2","Registry":{}})",
       "registry retrieved from disk must have a version number",
       {}},
      {"no version", R"({"Registry":{}})", "registry retrieved from disk must have a version number", {}},
      {"malformed", R"({"Version":2,"Registry":{)", "JSON", {}},
      {"bad time", R"({"Version":2,"Registry":{"x":{"LastUpdated":"yesterday"}}})", "parsing time", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = UnmarshalRegistry(c.text);
    // Failing cases name only a fragment of the expected message, so they do not depend on the
    // wording the JSON library or the time parser adds around it.
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message().find(c.err), std::string::npos) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// The auditor is never started, so the updates act on the map alone and no file is written, not
// even by the destructor.
TEST(RegistryAuditorTest, PositionsNeverMoveBackAndEmptyIdentifiersAreIgnored) {
  TempDir dir;
  auto a = New(dir.path, "registry.json", std::chrono::hours(23), {});
  a->UpdateRegistry("id", "200", "", 200);
  a->UpdateRegistry("id", "100", "", 100);
  EXPECT_EQ(a->GetOffset("id"), "200");
  a->UpdateRegistry("id", "200b", "end", 200);  // an equal time replaces
  EXPECT_EQ(a->GetOffset("id"), "200b");
  EXPECT_EQ(a->GetTailingMode("id"), "end");
  // Were the empty identifier stored, the size checked next would be 2.
  a->UpdateRegistry("", "1", "", 1);
  EXPECT_EQ(a->Copy().size(), 1u);
  EXPECT_EQ(a->GetOffset("missing"), "");
}

TEST(RegistryAuditorTest, RecordsDeliveriesAndRewritesOldFilesAsNewFiles) {
  TempDir dir;
  const std::string path = dir.path + "/registry.json";
  // The entry is stamped with the current time because Start expires old ones: a fixed date more
  // than 23 hours past would be erased before the first lookup.
  WriteFile(path, R"({"Version":1,"Registry":{"file:/a":{"Timestamp":"","Offset":12,"LastUpdated":")" +
                      util::FormatRFC3339(util::Now()) + R"("}}})");
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // Held open, the old file keeps its inode number: a later file cannot
  // be given it again and pass for the same file.
  const int keep = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(keep, 0);

  auto a = New(dir.path, "registry.json", std::chrono::hours(23), {});
  a->Start();
  // No waiting is needed: Start reads the file before it returns.
  EXPECT_EQ(a->GetOffset("file:/a"), "12");
  auto src = std::make_shared<config::LogSource>("s", std::make_shared<config::LogsConfig>());
  src->Config->TailingMode = "beginning";
  auto origin = std::make_shared<message::Origin>(src);
  origin->Identifier = "file:/b";
  origin->Offset = "99";
  ASSERT_NE(a->Channel(), nullptr);
  // The 5 is the ingestion timestamp, checked again below after its trip through the file.
  a->Channel()->Send(message::NewMessage("x", origin, "info", 5));
  // Written within about a second, as version 2, through a new file.
  ASSERT_TRUE(util::Eventually([&] { return ReadFile(path).find(R"("file:/b":{"LastUpdated")") != std::string::npos; },
                               std::chrono::seconds(5)));
  a->Stop();
  EXPECT_EQ(a->Channel(), nullptr);
  auto text = ReadFile(path);
  auto back = UnmarshalRegistry(text);
  ASSERT_TRUE(back);
  // "/a" received no delivery, so its offset shows that recovered entries are carried over into
  // the version 2 file.
  EXPECT_EQ((*back)["file:/a"].Offset, "12");
  EXPECT_EQ((*back)["file:/b"].Offset, "99");
  EXPECT_EQ((*back)["file:/b"].TailingMode, "beginning");
  EXPECT_EQ((*back)["file:/b"].IngestionTimestamp, 5);
  EXPECT_TRUE(text.starts_with(R"({"Version":2,"Registry":{)"));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // A different inode shows that the file was replaced by a rename; writing in place would have
  // kept the number.
  EXPECT_NE(before.st_ino, after.st_ino);
  ::close(keep);
  EXPECT_EQ(after.st_mode & 0777, 0644u);
  // Nothing is left beside it.
  int entries = 0;
  // Counts every name other than the registry, so a temporary file left by any of the flushes
  // would make it non-zero.
  for (const auto& e : fs::directory_iterator(dir.path)) entries += e.path().filename() == "registry.json" ? 0 : 1;
  EXPECT_EQ(entries, 0);
}

// Deliveries arrive in bursts: each origin ends at its newest message, and
// one that is older than what came before it never moves a position back,
// inside one burst as across bursts.
TEST(RegistryAuditorTest, BurstsOfDeliveriesKeepTheNewestPositionOfEachOrigin) {
  TempDir dir;
  auto a = New(dir.path, "registry.json", std::chrono::hours(23), {});
  a->Start();
  auto src = std::make_shared<config::LogSource>("s", std::make_shared<config::LogsConfig>());
  // Each message gets an origin object of its own, so runs are recognized by source and identifier
  // and not by a shared pointer.
  auto msg = [&](std::string id, std::string offset, int64_t ingestion) {
    auto origin = std::make_shared<message::Origin>(src);
    origin->Identifier = std::move(id);
    origin->Offset = std::move(offset);
    return message::NewMessage("x", origin, "info", ingestion);
  };
  std::vector<std::unique_ptr<message::Message>> burst;
  // Gives 150 messages for "/a" and 50 for "/b". Every third step puts a "/b" between two "/a"
  // messages, so runs are short: "/a" 1, 2, 3 collapse into 3, then "/b" 3 follows.
  for (int i = 1; i <= 150; i++) {
    burst.push_back(msg("file:/a", std::to_string(i), i));
    if (i % 3 == 0) burst.push_back(msg("file:/b", "b" + std::to_string(i), i));
  }
  // Timestamp 1 is refused because 150 is already stored. For "/c" the 10 comes right before the
  // 5: the pair must not count as one run, or the newer position would be skipped and "c-old"
  // recorded.
  burst.push_back(msg("file:/a", "stale", 1));
  burst.push_back(msg("file:/c", "c-new", 10));
  burst.push_back(msg("file:/c", "c-old", 5));
  ASSERT_NE(a->Channel(), nullptr);
  ASSERT_TRUE(a->Channel()->SendMany(burst));
  // Sent separately, after the burst, so it may land in a later batch; either way 2 is older than
  // the stored 150.
  ASSERT_TRUE(a->Channel()->Send(msg("file:/b", "b-late-but-old", 2)));
  a->Stop();  // records everything queued first
  EXPECT_EQ(a->GetOffset("file:/a"), "150");
  EXPECT_EQ(a->GetOffset("file:/b"), "b150");
  EXPECT_EQ(a->GetOffset("file:/c"), "c-new");
}

// Covers text that is not JSON and a version that is not supported. Each leaves the map empty
// instead of failing Start, and the flush in Stop then replaces the bad file with a valid empty
// registry. The leftover temporary file is removed during recovery.
TEST(RegistryAuditorTest, BadFilesStartEmptyAndAreReplaced) {
  for (std::string bad : {"{not json", R"({"Version":3})", ""}) {
    SCOPED_TRACE(bad);
    TempDir dir;
    const std::string path = dir.path + "/registry.json";
    WriteFile(path, bad);
    WriteFile(dir.path + "/.registry.json.tmp-abcdef", "half");  // a replacement cut short
    auto a = New(dir.path, "registry.json", std::chrono::hours(1), {});
    a->Start();
    EXPECT_TRUE(a->Copy().empty());
    a->Stop();
    EXPECT_EQ(ReadFile(path), R"({"Version":2,"Registry":{}})");
    EXPECT_FALSE(fs::exists(dir.path + "/.registry.json.tmp-abcdef"));
  }
}

// With no lifetime the limit is the current time, so the cleanup in Stop erases whatever was
// stamped earlier. It runs before the last flush, which is why the file on disk is empty too.
TEST(RegistryAuditorTest, ZeroTTLEmptiesTheRegistryAtStop) {
  TempDir dir;
  auto a = New(dir.path, "registry.json", util::Duration::zero(), {});
  a->Start();
  a->UpdateRegistry("id", "1", "", 1);
  a->Stop();
  EXPECT_EQ(ReadFile(dir.path + "/registry.json"), R"({"Version":2,"Registry":{}})");
}

// The auditor does not create its folder, so the temporary file cannot be opened and the flush
// returns an error. The flush works on a copy of the map, and the position remains available to
// the inputs.
TEST(RegistryAuditorTest, MissingFolderFailsTheFlushButKeepsTheRegistry) {
  TempDir dir;
  auto a = New(dir.path + "/missing", "registry.json", std::chrono::hours(1), {});
  a->UpdateRegistry("id", "1", "", 1);
  EXPECT_TRUE(static_cast<bool>(a->FlushRegistry()));
  EXPECT_EQ(a->GetOffset("id"), "1");
}

// The channel has no buffer, so a send completes only when the task takes the message; ten sends
// in a row show that it keeps draining.
TEST(NullAuditorTest, DrainsAndKnowsNothing) {
  auto a = NewNullAuditor();
  a->Start();
  for (int i = 0; i < 10; i++) ASSERT_TRUE(a->Channel()->Send(std::make_unique<message::Message>()));
  EXPECT_EQ(a->GetOffset("x"), "");
  EXPECT_EQ(a->GetTailingMode("x"), "");
  a->Stop();
}

}  // namespace
}  // namespace kelvane::logs::auditor
