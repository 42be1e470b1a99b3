/*
 * Checks file tailing from the choice of files to the scanner that runs many tailers. The provider
 * and position tests call their code directly, and the tailer tests write, rename or truncate a
 * real file in a temporary folder and then run single polls by hand, so no timing is involved. A
 * poll's messages go to a channel that the test empties right afterwards and compares as pairs of
 * content and offset. Only the scanner tests use background threads, and these wait with
 * Eventually. An offset is the position in the file just after the line, which is where reading
 * would resume.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pkg/logs/input/file/file.h"
#include "pkg/logs/input/file/provider.h"
#include "pkg/logs/input/file/scanner.h"
#include "pkg/logs/input/file/tailer.h"
#include "pkg/util/eventually.h"
#include "pkg/util/thread_testutil.h"

namespace kelvane::logs::input::file {

// Drives a tailer's polls by hand.
struct TailerTestPeer {
  static std::expected<size_t, util::Error> Poll(Tailer& t) { return t.poll(); }
  static void Finish(Tailer& t) { t.finish({}); }
};

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FakeRegistry final : public auditor::Registry {
 public:
  // Filled by the tests themselves, as nothing here records the offsets of delivered lines. A
  // missing key gives an empty string from both getters.
  std::map<std::string, std::string, std::less<>> offsets, modes;
  std::string GetOffset(std::string_view id) const override {
    auto it = offsets.find(id);
    return it == offsets.end() ? "" : it->second;
  }
  std::string GetTailingMode(std::string_view id) const override {
    auto it = modes.find(id);
    return it == modes.end() ? "" : it->second;
  }
};

class FakePipelines final : public pipeline::Provider {
 public:
  // Every tailer gets this same channel. Its room for 100000 messages is far more than the tests
  // send, so a tailer does not block on a channel nobody is reading.
  message::MessageChan chan{100000};
  void Flush(const util::Context&) override {}
  message::MessageChan* NextPipelineChan() override { return &chan; }
  void Start() override {}
  void Stop() override {}
};

struct Line {
  std::string content;
  std::string offset;
  bool operator==(const Line&) const = default;
};
// Lets a failed comparison print the lines and offsets instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Line& l) { return os << "{" << l.content << " @" << l.offset << "}"; }

class TempDir {
 public:
  TempDir() {
    // Must be a writable array: mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/kelvane-file-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// With append false the existing file is emptied and kept, not replaced, which is what the
// truncation tests rely on. The stream closes on return, so the data is in the file before the
// next poll.
void Write(const std::string& path, std::string_view data, bool append = true) {
  std::ofstream f(path, append ? std::ios::app | std::ios::binary : std::ios::trunc | std::ios::binary);
  f << data;
}

std::shared_ptr<config::LogSource> FileSource(const std::string& path, std::string startPosition = "beginning") {
  auto cfg = std::make_shared<config::LogsConfig>();
  cfg->Type = "file";
  cfg->Path = path;
  cfg->TailingMode = std::move(startPosition);
  EXPECT_FALSE(cfg->Validate());
  return config::NewLogSource("src", cfg);
}

// Takes what is there without waiting, in the order sent. After a hand-driven poll that is the
// whole result; with a scanner it may be only a part, so those tests collect over several calls.
std::vector<Line> Drain(message::MessageChan& ch) {
  std::vector<Line> out;
  while (auto m = ch.TryRecv()) out.push_back({(*m)->Content, (*m)->Origin->Offset});
  return out;
}

// ---- provider ----

TEST(Provider, WildcardOrderLimitAndExclusions) {
  TempDir d;
  fs::create_directories(d / "a");
  fs::create_directories(d / "b");
  for (auto n : {"web.log.1", "web.log.2", "web.log.10", "skip.log.3"}) Write(d / n, "x\n");
  Write(d / "a/app.log", "");
  Write(d / "b/app.log", "");

  auto src = FileSource(d / "*.log.*", "end");
  // Both patterns match skip.log.3; the file must drop out once and leave the other three.
  src->Config->ExcludePaths = {d / "skip*", d / "skip.log.?"};
  Provider p(100, nullptr);
  auto files = p.CollectFiles(src);
  ASSERT_TRUE(files) << files.error().message();
  std::vector<std::string> got;
  for (auto& f : *files) got.push_back(fs::path(f.Path).filename());
  // The order is descending by text, not by number: "2" sorts above "10", and "10" above its
  // prefix "1".
  EXPECT_EQ(got, (std::vector<std::string>{"web.log.2", "web.log.10", "web.log.1"}));
  EXPECT_TRUE((*files)[0].IsWildcardPath);

  // Same names in two folders: next to each other, reverse expansion order.
  auto same = p.CollectFiles(FileSource(d / "*/app.log", "end"));
  ASSERT_TRUE(same);
  ASSERT_EQ(same->size(), 2u);
  EXPECT_EQ((*same)[0].Path, d / "b/app.log");
  EXPECT_EQ((*same)[1].Path, d / "a/app.log");

  config::Messages warnings;
  Provider limited(2, &warnings);
  auto tail = limited.FilesToTail({src});
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(fs::path(tail[1].Path).filename(), "web.log.10");
  // The total is 3 and not 4, because the excluded file is taken out before the matches are
  // counted.
  EXPECT_EQ(src->Messages.GetMessages(), std::vector<std::string>{"2 files tailed out of 3 files matching"});
  ASSERT_EQ(warnings.GetMessages().size(), 1u);
  EXPECT_NE(warnings.GetMessages()[0].find("(2) has been reached"), std::string::npos);
  // Shares the warnings with the limited provider. Three files stay under its limit of 10, so the
  // run has to remove the warning left by the earlier one.
  Provider roomy(10, &warnings);
  (void)roomy.FilesToTail({src});
  EXPECT_TRUE(warnings.GetMessages().empty());
}

TEST(Provider, Errors) {
  TempDir d;
  Write(d / "lit[1].log", "x\n");
  struct Case {
    std::string path;
    std::string error;  // empty: one file, taken literally
  };
  std::vector<Case> cases = {
      {d / "lit[1].log", ""},
      {d / "missing.log", "file " + (d / "missing.log") + " does not exist"},
      {d / "nothing*.log", "could not find any file matching pattern " + (d / "nothing*.log") +
                               ", check that all its subdirectories are executable"},
      {d / "bad[.log*", "malformed pattern, could not find any file: " + (d / "bad[.log*")},
  };
  Provider p(10, nullptr);
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto files = p.CollectFiles(FileSource(c.path, "end"));
    if (c.error.empty()) {
      ASSERT_TRUE(files);
      ASSERT_EQ(files->size(), 1u);
      EXPECT_EQ((*files)[0].Path, c.path);
      EXPECT_FALSE((*files)[0].IsWildcardPath);
    } else {
      ASSERT_FALSE(files);
      EXPECT_EQ(files.error().message(), c.error);
    }
  }
  auto src = FileSource(d / "x*.log", "end");
  src->Config->ExcludePaths = {"[bad"};
  // Gives the wildcard a match, so the error comes from the exclusion pattern and not from an
  // empty result.
  Write(d / "x1.log", "");
  auto files = p.CollectFiles(src);
  ASSERT_FALSE(files);
  // A search from position 0 only is a prefix test; the reason after the comma is left open.
  EXPECT_EQ(files.error().message().rfind("malformed exclusion pattern: [bad, ", 0), 0u);
}

TEST(Provider, UntrustedSourcesStayInContainerFolders) {
  TempDir d;
  fs::create_directories(d / "pods/ns_pod");
  Write(d / "pods/ns_pod/0.log", "x\n");
  Write(d / "secret", "x\n");
  fs::create_symlink(d / "secret", d / "pods/ns_pod/link.log");
  Provider p(10, nullptr, {d / "pods"});
  struct Case {
    std::string path;
    bool ok;
  };
  // The second path climbs from pods/ns_pod back to the temporary folder and the third is a link
  // to the same file, so both have to be resolved before they are compared with the permitted
  // folder.
  for (auto c : {Case{d / "pods/ns_pod/0.log", true}, Case{d / "pods/ns_pod/../../secret", false},
                 Case{d / "pods/ns_pod/link.log", false}, Case{d / "secret", false}}) {
    SCOPED_TRACE(c.path);
    auto src = FileSource(c.path, "end");
    src->Config->Untrusted = true;
    auto files = p.CollectFiles(src);
    EXPECT_EQ(files.has_value(), c.ok);
    // The same path is accepted once the flag is off, which shows that the file exists and that
    // the refusals come from the flag.
    src->Config->Untrusted = false;
    EXPECT_TRUE(p.CollectFiles(src));
  }
  // A wildcard that reaches a link out of the folder is refused as a whole.
  auto src = FileSource(d / "pods/ns_pod/*.log", "end");
  src->Config->Untrusted = true;
  EXPECT_FALSE(p.CollectFiles(src));
}

// ---- positions ----

TEST(Position, Table) {
  using config::TailingMode;
  struct Case {
    std::string name, storedOffset, storedMode;
    TailingMode requested;
    StartPosition want;
    bool wantErr;
  };
  std::vector<Case> cases = {
      {"beginning, nothing stored", "", "", TailingMode::Beginning, {0, kSeekStart}, false},
      {"end, nothing stored", "", "", TailingMode::End, {0, kSeekEnd}, false},
      {"stored offset", "42", "beginning", TailingMode::Beginning, {42, kSeekStart}, false},
      {"stored offset, end", "42", "end", TailingMode::End, {42, kSeekStart}, false},
      {"beginning to end ignores offset", "42", "beginning", TailingMode::End, {0, kSeekEnd}, false},
      {"end to beginning keeps offset", "42", "end", TailingMode::Beginning, {42, kSeekStart}, false},
      {"force beginning", "42", "end", TailingMode::ForceBeginning, {0, kSeekStart}, false},
      {"bad offset, end", "4x", "end", TailingMode::End, {0, kSeekEnd}, true},
      {"bad offset, beginning", "4x", "beginning", TailingMode::Beginning, {0, kSeekStart}, true},
  };
  // Runs the two steps in the order callers use: the mode is settled first, then the position. For
  // "beginning to end" the first step turns End into forceEnd, and only because of that does the
  // second ignore the stored 42.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRegistry r;
    r.offsets["file:/x"] = c.storedOffset;
    r.modes["file:/x"] = c.storedMode;
    auto mode = TailingModeAfterChange(r, "file:/x", c.requested);
    auto pos = Position(r, "file:/x", mode);
    // The fallback counts only when Position failed. "4x" has to fail as a whole rather than be
    // read as 4, and then the mode decides: the end for End, 0 for Beginning.
    EXPECT_EQ(pos.value_or(FallbackPosition(mode)), c.want);
    EXPECT_EQ(!pos, c.wantErr);
  }
}

// ---- tailer ----

struct TailerFixture : ::testing::Test {
  TempDir dir;
  message::MessageChan out{100000};
  // Members are initialised in the order declared: the path needs the folder and the source needs
  // the path, so this order must stay.
  std::string path = dir / "app.log";
  std::shared_ptr<config::LogSource> source = FileSource(path);

  // Opens the file and sets the position but reads no lines; a test can still write to the file
  // before its first poll.
  std::unique_ptr<Tailer> Make(int64_t offset = 0, int whence = kSeekStart) {
    auto t = std::make_unique<Tailer>(&out, File{path, false, source}, 1s, TailerOptions{});
    EXPECT_FALSE(t->Start(offset, whence));
    return t;
  }
  // Runs one poll and returns the lines it delivered. This requires a poll to have sent all its
  // messages by the time it returns.
  std::vector<Line> Poll(Tailer& t) {
    auto n = TailerTestPeer::Poll(t);
    EXPECT_TRUE(n) << n.error().message();
    return Drain(out);
  }
};

TEST_F(TailerFixture, ReadsLinesWithOffsetsAndTags) {
  Write(path, "one\n\ntwo\nthr");
  auto t = Make();
  // "one" ends at 4, the empty line at 5 and "two" at 9. The empty line is not delivered but still
  // counts in the offsets, and "thr" waits for its line feed.
  EXPECT_EQ(Poll(*t), (std::vector<Line>{{"one", "4"}, {"two", "9"}}));
  Write(path, "ee\n");
  // The two halves come out as one line, ending at 12 + 3 = 15.
  EXPECT_EQ(Poll(*t), (std::vector<Line>{{"three", "15"}}));
  EXPECT_EQ(source->BytesRead.load(), 15);
  EXPECT_EQ(source->GetInputs(), std::vector<std::string>{path});
  Write(path, "four\n");
  (void)TailerTestPeer::Poll(*t);
  auto m = out.TryRecv();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Origin->Identifier, "file:" + path);
  EXPECT_EQ((*m)->Origin->InputTags(), std::vector<std::string>{"filename:app.log"});
  TailerTestPeer::Finish(*t);
  EXPECT_TRUE(source->GetInputs().empty());
}

TEST_F(TailerFixture, HeldMessagesKeepTheirOriginWhileLaterLinesAreRead) {
  Write(path, "a\n");
  auto t = Make();
  (void)TailerTestPeer::Poll(*t);
  auto held = out.TryRecv();
  ASSERT_TRUE(held);
  // Lines read while the first message is held, then dropped, then read again.
  for (int round = 0; round < 3; round++) {
    Write(path, "b\n");
    (void)TailerTestPeer::Poll(*t);
    auto m = out.TryRecv();
    ASSERT_TRUE(m);
    // Each round adds two bytes after the first line's two, so the offsets are 4, 6 and 8.
    EXPECT_EQ((*m)->Origin->Offset, std::to_string(4 + 2 * round));
    // The held message still uses its origin, so a later line must get another one; writing into
    // the same object would change the offset checked below. The origin of a message dropped in an
    // earlier round carries no such condition.
    EXPECT_NE((*m)->Origin.get(), (*held)->Origin.get());
  }
  EXPECT_EQ((*held)->Content, "a");
  EXPECT_EQ((*held)->Origin->Offset, "2");
  EXPECT_EQ((*held)->Origin->Identifier, "file:" + path);
  held.reset();
  Write(path, "c\nd\n");
  EXPECT_EQ(Poll(*t), (std::vector<Line>{{"c", "10"}, {"d", "12"}}));
  TailerTestPeer::Finish(*t);
}

// A provider whose tags the test changes between polls.
struct SwitchingProvider : tag::Provider {
  // Shared with the test, which can thus change the tags after the provider itself has been moved
  // into the tailer.
  std::shared_ptr<std::vector<std::string>> tags;
  std::vector<std::string> GetTags() override { return *tags; }
};

TEST_F(TailerFixture, ProviderTagsFollowEachChange) {
  auto tags = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"env:a"});
  auto provider = std::make_unique<SwitchingProvider>();
  provider->tags = tags;
  TailerOptions opts;
  opts.tagProvider = std::move(provider);
  Write(path, "1\n2\n");
  Tailer t(&out, File{path, false, source}, 1s, std::move(opts));
  ASSERT_FALSE(t.Start(0, kSeekStart));
  auto tagsOfPoll = [&] {
    (void)TailerTestPeer::Poll(t);
    std::vector<std::vector<std::string>> got;
    while (auto m = out.TryRecv()) got.push_back((*m)->Origin->InputTags());
    return got;
  };
  using Tags = std::vector<std::string>;
  // The file name tag comes first and is kept through every change; only the provider's tags after
  // it are replaced.
  EXPECT_EQ(tagsOfPoll(), (std::vector<Tags>{{"filename:app.log", "env:a"}, {"filename:app.log", "env:a"}}));
  *tags = {"env:b", "host:x"};
  Write(path, "3\n");
  EXPECT_EQ(tagsOfPoll(), (std::vector<Tags>{{"filename:app.log", "env:b", "host:x"}}));
  tags->clear();
  Write(path, "4\n");
  EXPECT_EQ(tagsOfPoll(), (std::vector<Tags>{{"filename:app.log"}}));
  TailerTestPeer::Finish(t);
}

TEST_F(TailerFixture, StartAtEndAndStoredOffset) {
  Write(path, "old\n");
  auto atEnd = Make(0, kSeekEnd);
  Write(path, "new\n");
  // Offsets count from the start of the file even when reading began at the end: 4 bytes of "old"
  // plus 4 of "new" give 8.
  EXPECT_EQ(Poll(*atEnd), (std::vector<Line>{{"new", "8"}}));
  auto resumed = Make(4, kSeekStart);
  EXPECT_EQ(Poll(*resumed), (std::vector<Line>{{"new", "8"}}));
  // An offset past the end: read again from 0.
  auto beyond = Make(100, kSeekStart);
  EXPECT_EQ(Poll(*beyond), (std::vector<Line>{{"old", "4"}, {"new", "8"}}));
}

TEST_F(TailerFixture, RotationByRenameDrainsOldThenReadsNewFromZero) {
  Write(path, "a1\na2\n");
  auto t = Make();
  EXPECT_EQ(Poll(*t), (std::vector<Line>{{"a1", "3"}, {"a2", "6"}}));
  // Lines written to the old file after the last poll, an unfinished line,
  // then the rename and a new file longer than the old offset.
  Write(path, "a3\npart");
  fs::rename(path, path + ".1");
  Write(path, "b1 is a long line\nb2\n");
  auto got = Poll(*t);
  // The old file is read to its end first: "a3" ends at 9, and "part" goes out at 13 without a
  // line feed because nothing more will complete it. The new file then counts from 0. At 21 bytes
  // it is longer than the old position, so its size alone would not reveal the change.
  std::vector<Line> want = {{"a3", "9"}, {"part", "13"}, {"b1 is a long line", "18"}, {"b2", "21"}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(Poll(*t).empty());
}

TEST_F(TailerFixture, MovedAwayThenRecreated) {
  Write(path, "a\n");
  auto t = Make();
  EXPECT_EQ(Poll(*t).size(), 1u);
  fs::remove(path);
  // A missing file is not an error for the poll; the tailer keeps waiting for the path to come
  // back.
  EXPECT_TRUE(Poll(*t).empty());
  EXPECT_TRUE(Poll(*t).empty());
  Write(path, "b\n");
  // The new file is 2 bytes long, exactly the old position, so a tailer that kept its position
  // would deliver nothing.
  EXPECT_EQ(Poll(*t), (std::vector<Line>{{"b", "2"}}));
}

TEST_F(TailerFixture, TruncationCases) {
  struct Case {
    std::string name;
    std::string rewrite;  // content after truncation, before the next poll
    std::vector<Line> want;
  };
  std::vector<Case> cases = {
      {"emptied", "", {{"tail", "17"}}},
      {"shorter", "n\n", {{"tail", "17"}, {"n", "2"}}},
      {"regrown past the offset",
       "new content, longer than before\n",
       {{"tail", "17"}, {"new content, longer than before", "32"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(path, "first\nsecond\n", false);
    auto t = Make();
    EXPECT_EQ(Poll(*t).size(), 2u);
    // The 13 bytes read before plus these 4 give the 17 in each expected list. The poll that
    // follows must read them before the rewrite removes them from the file.
    Write(path, "tail");  // an unfinished line at the reset goes out alone
    EXPECT_TRUE(Poll(*t).empty());
    Write(path, c.rewrite, false);
    EXPECT_EQ(Poll(*t), c.want);
    TailerTestPeer::Finish(*t);
  }
}

TEST_F(TailerFixture, UTF16File) {
  source->Config->Encoding = "utf-16-le";
  std::string data = "\xFF\xFE";
  // Writes each unit low byte first. The first two characters become 15 0A 00 01, where the middle
  // bytes look like a UTF-16 line feed that is not aligned to a unit; a search that ignores the
  // alignment would cut the line there.
  for (char16_t c : std::u16string(u"\u0A15\u0100 x\nok\n")) {
    data.push_back(static_cast<char>(c & 0xFF));
    data.push_back(static_cast<char>(c >> 8));
  }
  Write(path, data);
  auto t = std::make_unique<Tailer>(&out, File{path, false, source}, 1s, TailerOptions{});
  ASSERT_FALSE(t->Start(0, kSeekStart));
  // The content is UTF-8, but offsets count the bytes of the file: 2 for the byte order mark plus
  // 5 units of 2 give 12, and "ok" with its line feed adds 6.
  EXPECT_EQ(Poll(*t), (std::vector<Line>{{"\xE0\xA8\x95\xC4\x80 x", "12"}, {"ok", "18"}}));
}

// ---- logrotate ----

bool HaveLogrotate() { return ::access("/usr/sbin/logrotate", X_OK) == 0; }

// Forces one rotation with a configuration and a state file kept in the test's folder, so the
// system's own state is untouched. The assertion ends only this helper, not the calling test.
void Logrotate(const TempDir& d, const std::string& path, const std::string& mode) {
  Write(d / "rotate.conf", path + " {\n  rotate 2\n  " + mode + "\n  missingok\n}\n", false);
  std::string cmd = "/usr/sbin/logrotate -f -s " + (d / "state") + " " + (d / "rotate.conf") + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

TEST_F(TailerFixture, LogrotateEachLineOnce) {
  if (!HaveLogrotate()) GTEST_SKIP() << "logrotate not installed";
  for (std::string mode : {"create", "copytruncate"}) {
    SCOPED_TRACE(mode);
    // Removes what the previous mode left behind, so that each mode begins with a file holding
    // just l1 and l2.
    fs::remove(path);
    fs::remove(path + ".1");
    Write(path, "l1\nl2\n");
    auto t = Make();
    std::vector<std::string> got;
    for (auto& l : Poll(*t)) got.push_back(l.content);
    Logrotate(dir, path, mode);
    // The writer goes on in the file at the path (a new one after create).
    Write(path, "l3 after rotation\nl4\n");
    // The lines may arrive spread over several polls; extra polls also catch a line that is
    // delivered twice.
    for (int i = 0; i < 3; ++i) {
      for (auto& l : Poll(*t)) got.push_back(l.content);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"l1", "l2", "l3 after rotation", "l4"}));
    TailerTestPeer::Finish(*t);
  }
}

// ---- scanner ----

int ThreadCount() { return static_cast<int>(util::ThreadNames().size()); }

TEST(Scanner, TailsAddedSourceAndResumes) {
  TempDir d;
  std::string path = d / "s.log";
  Write(path, "a\nb\n");
  config::LogSources sources;
  FakePipelines pipes;
  FakeRegistry registry;
  ScannerOptions opts;
  opts.tailerSleepDuration = 10ms;
  // No periodic scan falls within the test, so the tailer must start because the source was added,
  // and the later removal takes effect through the explicit scan.
  opts.scanPeriod = 1h;
  {
    Scanner s(sources, pipes, registry, opts);
    s.Start();
    sources.AddSource(FileSource(path));
    std::vector<Line> got;
    ASSERT_TRUE(util::Eventually([&] {
      for (auto& l : Drain(pipes.chan)) got.push_back(l);
      return got.size() >= 2;
    }));
    EXPECT_EQ(got, (std::vector<Line>{{"a", "2"}, {"b", "4"}}));
    s.Stop();
    // Stands in for the recording of offsets: the next scanner finds "4", the end of "b", and so
    // delivers only "c", at 6. The stored mode equals the source's, so it does not count as a
    // change of mode.
    registry.offsets["file:" + path] = got.back().offset;
    registry.modes["file:" + path] = "beginning";
  }
  Write(path, "c\n");
  Scanner s(sources, pipes, registry, opts);
  s.Start();
  auto src = FileSource(path);
  sources.AddSource(src);
  std::vector<Line> got;
  ASSERT_TRUE(util::Eventually([&] {
    for (auto& l : Drain(pipes.chan)) got.push_back(l);
    return !got.empty();
  }));
  EXPECT_EQ(got, (std::vector<Line>{{"c", "6"}}));
  // Removing the source stops its tailer at the next scan.
  sources.RemoveSource(src);
  s.ScanForTest();
  EXPECT_TRUE(s.TailerKeysForTest().empty());
  // The tailer leaves the scanner's keys before it has necessarily finished, so the release of its
  // input is waited for.
  EXPECT_TRUE(util::Eventually([&] { return src->GetInputs().empty(); }));
  s.Stop();
}

TEST(Scanner, ManyWildcardFilesFewThreads) {
  TempDir d;
  for (int i = 0; i < 200; ++i) Write(d / ("f" + std::to_string(i) + ".log"), "old\n");
  config::LogSources sources;
  FakePipelines pipes;
  FakeRegistry registry;
  ScannerOptions opts;
  opts.openFilesLimit = 300;
  opts.tailerSleepDuration = 20ms;
  opts.scanPeriod = 1h;
  // Taken before the scanner exists, so the difference below includes its own threads.
  int before = ThreadCount();
  Scanner s(sources, pipes, registry, opts);
  s.Start();
  // Tailed at once from the end: only what is written later arrives.
  sources.AddSource(FileSource(d / "*.log", "end"));
  // Completes a scan before anything is written. A tailer that started from the end after the
  // write would skip its line, and the wait for 200 lines would fail.
  s.ScanForTest();
  EXPECT_EQ(s.TailerKeysForTest().size(), 200u);
  for (int i = 0; i < 200; ++i) Write(d / ("f" + std::to_string(i) + ".log"), "line " + std::to_string(i) + "\n");
  // A set, because the order in which lines of different files arrive is not fixed.
  std::set<std::string> got;
  ASSERT_TRUE(util::Eventually([&] {
    for (auto& l : Drain(pipes.chan)) got.insert(l.content);
    return got.size() == 200;
  }));
  EXPECT_EQ(got.count("old"), 0u);
  // With 200 files tailed, a growth of at most 16 threads rules out one thread per file.
  EXPECT_LE(ThreadCount() - before, 16);
  s.Stop();
}

}  // namespace
}  // namespace kelvane::logs::input::file
