#include "pkg/zepstatsd/replay/capture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pkg/config/keys.h"
#include "pkg/util/eventually.h"
#include "pkg/zepstatsd/packets/packets.h"
#include "pkg/zepstatsd/replay/replay_testutil.h"
#include "zephrel/model/v1/model.kv.h"

namespace kelvane::zepstatsd::replay {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

constexpr auto kWait = 20s;

std::string Header() { return std::string(reinterpret_cast<const char*>(kHeader), sizeof(kHeader)); }
std::string Trailer() { return std::string(8, '\0'); }  // end marker and an empty state

// A controller over a private folder, a packet pool and its manager.
struct Fixture {
  TempDir dir;
  std::shared_ptr<config::Config> cfg = testutil::NewCfg();
  packets::Pool pool{512, false};
  packets::PoolManager mgr{&pool};
  std::unique_ptr<TrafficCapture> tc;

  explicit Fixture(int64_t depth = 0) {
    ::chmod(dir.str().c_str(), 01777);
    cfg->Set("zepstatsd_capture_depth", depth);
    tc = std::make_unique<TrafficCapture>(*cfg);
    EXPECT_FALSE(tc->Writer().RegisterSharedPoolManager(&mgr));
  }

  std::string StartAndWait(util::Duration d, bool compressed) {
    EXPECT_FALSE(tc->Start(dir.str(), d, compressed));
    EXPECT_TRUE(util::Eventually([&] { return tc->IsOngoing(); }, kWait));
    auto p = tc->Path();
    EXPECT_TRUE(p.has_value());
    return p ? *p : "";
  }

  // What the Unix-socket listener does for one datagram while capturing:
  // the packet is held for the writer, the worker releases it too.
  bool HandOver(std::string_view datagram, int64_t ts) {
    packets::Packet* p = mgr.Get();
    std::memcpy(p->Buffer.data(), datagram.data(), datagram.size());
    p->Contents = std::string_view(p->Buffer.data(), datagram.size());
    mgr.Hold(p);
    CaptureBuffer b;
    b.Pb.Timestamp = ts;
    b.Pb.Payload = p->Contents;
    b.Buff = p;
    const bool taken = tc->Writer().Enqueue(std::move(b));
    if (!taken) mgr.Put(p);
    mgr.Put(p);  // the worker is done with it
    return taken;
  }

  bool WaitIdle() {
    return util::Eventually([&] { return !tc->IsOngoing(); }, kWait);
  }
};

TEST(CaptureFileTest, RecordsAreTheLayoutPlainAndCompressed) {
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed);
    Fixture f;
    const std::string path = f.StartAndWait(1h, compressed);
    EXPECT_TRUE(path.starts_with(f.dir.str() + "/zephrel-capture-")) << path;
    const std::vector<std::string> grams = {"a.b:1|c", "x:2|g|#t:v\ny:3|c", std::string(300, 'z')};
    for (size_t i = 0; i < grams.size(); ++i) ASSERT_TRUE(f.HandOver(grams[i], 1000 + static_cast<int64_t>(i)));
    f.tc->Writer().StopCapture();
    ASSERT_TRUE(f.WaitIdle());

    std::string want = Header();
    for (size_t i = 0; i < grams.size(); ++i) {
      AppendRecord(want, {.Timestamp = 1000 + static_cast<int64_t>(i), .Payload = grams[i]});
    }
    want += Trailer();
    std::string got = testutil::ReadAll(path);
    if (compressed) got = testutil::Unzstd(got);
    EXPECT_EQ(got, want);

    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Every packet went back once both holders had released it.
    EXPECT_EQ(f.pool.Made(), f.pool.Idle());
    EXPECT_TRUE(f.mgr.IsPassthru());
  }
}

// The writer's encoding is the message's: the generated decoder reads it
// back field by field, also with a sender and ancillary bytes.
TEST(CaptureFileTest, RecordEncodingDecodesAsTheMessage) {
  const UnixZepstatsdMsgView cases[] = {
      {.Timestamp = 1700000000123456789, .Payload = "m:1|c"},
      {.Timestamp = 0, .Payload = ""},
      {.Timestamp = -5, .Payload = std::string_view("a\0b", 3), .Pid = -1, .Ancillary = "oob"},
  };
  for (const auto& c : cases) {
    std::string rec;
    AppendRecord(rec, c);
    ASSERT_GE(rec.size(), 4u);
    EXPECT_EQ(rec.size() - 4, EncodedSize(c));
    pbgo::UnixZepstatsdMsg m;
    ASSERT_FALSE(m.Unmarshal(std::string_view(rec).substr(4)));
    EXPECT_EQ(m.Timestamp, c.Timestamp);
    EXPECT_EQ(m.PayloadSize, static_cast<int32_t>(c.Payload.size()));
    EXPECT_EQ(m.Payload.value_or(""), c.Payload);
    EXPECT_EQ(m.Pid, c.Pid);
    EXPECT_EQ(m.AncillarySize, static_cast<int32_t>(c.Ancillary.size()));
    EXPECT_EQ(m.Ancillary.value_or(""), c.Ancillary);
    // And the generated encoder writes the same bytes.
    EXPECT_EQ(m.Marshal(), std::string_view(rec).substr(4));
  }
}

TEST(CaptureFileTest, AnEmptyCaptureIsSixteenBytes) {
  for (bool compressed : {false, true}) {
    Fixture f;
    const std::string path = f.StartAndWait(1h, compressed);
    f.tc->Stop();
    std::string got = testutil::ReadAll(path);
    if (compressed) got = testutil::Unzstd(got);
    EXPECT_EQ(got, Header() + Trailer());
  }
}

TEST(CaptureFileTest, TheDurationEndsTheCapture) {
  Fixture f;
  const std::string path = f.StartAndWait(200ms, true);
  ASSERT_TRUE(f.WaitIdle());
  EXPECT_EQ(testutil::Unzstd(testutil::ReadAll(path)), Header() + Trailer());
  // The last file is still reported.
  EXPECT_EQ(f.tc->Path().value_or(""), path);
}

TEST(CaptureTest, PathBeforeAnyCapture) {
  Fixture f;
  auto p = f.tc->Path();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "No file set in writer");
}

TEST(CaptureTest, OneCaptureAtATime) {
  Fixture f;
  f.StartAndWait(1h, false);
  util::Error err = f.tc->Start(f.dir.str(), 1h, false);
  EXPECT_EQ(err.message(), "Ongoing capture in progress");
  f.tc->Stop();
}

TEST(CaptureTest, RacingStartsStartOneCapture) {
  Fixture f;
  std::atomic<int> ok{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      util::Error err = f.tc->Start(f.dir.str(), 1h, false);
      (err ? refused : ok)++;
      if (err) {
        EXPECT_EQ(err.message(), "Ongoing capture in progress");
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(refused.load(), 7);
  f.tc->Stop();
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(f.dir.path)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);
}

TEST(CaptureTest, StopCompletesTheFile) {
  Fixture f;
  const std::string path = f.StartAndWait(1h, true);
  ASSERT_TRUE(f.HandOver("s:1|c", 7));
  f.tc->Stop();  // as the server's Stop does
  std::string want = Header();
  AppendRecord(want, {.Timestamp = 7, .Payload = "s:1|c"});
  EXPECT_EQ(testutil::Unzstd(testutil::ReadAll(path)), want + Trailer());
}

// A hand-over waits for the capture task or for the stop, never past the
// drain; after the stop nothing is taken and nothing waits.
TEST(CaptureTest, HandOverEndsWithTheCapture) {
  Fixture f;
  f.StartAndWait(1h, false);
  f.tc->Stop();
  EXPECT_FALSE(f.HandOver("late:1|c", 1));
  EXPECT_EQ(f.pool.Made(), f.pool.Idle());
}

TEST(CaptureTest, ADeeperQueueIsDrainedAtTheStop) {
  Fixture f(/*depth=*/64);
  const std::string path = f.StartAndWait(1h, false);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(f.HandOver("q:1|c", i + 1));
  f.tc->Writer().StopCapture();
  ASSERT_TRUE(f.WaitIdle());
  std::string want = Header();
  for (int i = 0; i < 50; ++i) AppendRecord(want, {.Timestamp = i + 1, .Payload = "q:1|c"});
  EXPECT_EQ(testutil::ReadAll(path), want + Trailer());
  EXPECT_EQ(f.pool.Made(), f.pool.Idle());
}

TEST(CaptureTest, SecondRegistrationIsRefused) {
  Fixture f;
  packets::Pool other(8, false);
  packets::PoolManager m(&other);
  EXPECT_EQ(f.tc->Writer().RegisterSharedPoolManager(&m).message(), "OOB Pool Manager already registered with the writer");
  EXPECT_FALSE(f.tc->Writer().RegisterOOBPoolManager(&m));
  EXPECT_EQ(f.tc->Writer().RegisterOOBPoolManager(&m).message(), "OOB Pool Manager already registered with the writer");
}

TEST(CaptureTest, TwoCapturesInOneSecondCannotShareAName) {
  // The second capture finds the first one's file and never runs; tried
  // again (in a fresh folder) when the second fell into the next second.
  for (int attempt = 0; attempt < 5; ++attempt) {
    Fixture f;
    const auto before = std::time(nullptr);
    f.StartAndWait(1h, false);
    f.tc->Stop();
    TrafficCapture second(*f.cfg);
    ASSERT_FALSE(second.Start(f.dir.str(), 1h, false));
    const bool ran = util::Eventually([&] { return second.IsOngoing() || !second.Running(); }, kWait) &&
                     second.IsOngoing();
    second.Stop();
    if (std::time(nullptr) == before) {
      EXPECT_FALSE(ran);
      return;
    }
  }
}

struct LocationCase {
  const char* name;
  // Makes the case under `dir`; returns the path to give ("" for none).
  std::function<std::string(const std::string& dir, config::Config& cfg)> make;
  std::string wantError;  // "" for success; "*" for any text
};

TEST(CaptureTest, LocationRules) {
  const LocationCase cases[] = {
      {"missing given path", [](const std::string& d, config::Config&) { return d + "/nope"; },
       "specified location does not exist: stat DIR/nope: no such file or directory "},
      {"given file",
       [](const std::string& d, config::Config&) {
         testutil::WriteAll(d + "/file", "x");
         return d + "/file";
       },
       "specified location is not a directory: DIR/file "},
      {"given symlink to a folder",
       [](const std::string& d, config::Config&) {
         std::filesystem::create_directory(d + "/real");
         ::chmod((d + "/real").c_str(), 01777);
         std::filesystem::create_directory_symlink(d + "/real", d + "/link");
         return d + "/link";
       },
       "specified location is not a directory: DIR/link "},
      {"given folder others cannot write",
       [](const std::string& d, config::Config&) {
         std::filesystem::create_directory(d + "/closed");
         ::chmod((d + "/closed").c_str(), 0755);
         return d + "/closed";
       },
       "specified location (DIR/closed) is not world writable: drwxr-xr-x"},
      {"given world-writable folder",
       [](const std::string& d, config::Config&) {
         std::filesystem::create_directory(d + "/open");
         ::chmod((d + "/open").c_str(), 01777);
         return d + "/open";
       },
       ""},
      {"configured folder is created",
       [](const std::string& d, config::Config& cfg) {
         cfg.Set("zepstatsd_capture_path", d + "/conf/a/b");
         return std::string();
       },
       ""},
      {"default folder under run_path",
       [](const std::string& d, config::Config& cfg) {
         cfg.Set("run_path", d + "/run");
         return std::string();
       },
       ""},
      {"configured file fails the directory test",
       [](const std::string& d, config::Config& cfg) {
         testutil::WriteAll(d + "/cfile", "x");
         cfg.Set("zepstatsd_capture_path", d + "/cfile");
         return std::string();
       },
       "specified location is not a directory:  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto cfg = testutil::NewCfg();
    TrafficCaptureWriter w(*cfg, 0);
    const std::string path = c.make(dir.str(), *cfg);
    auto loc = w.ValidateLocation(path);
    std::string want = c.wantError;
    for (size_t at; (at = want.find("DIR")) != std::string::npos;) want.replace(at, 3, dir.str());
    if (want.empty()) {
      ASSERT_TRUE(loc.has_value()) << loc.error().message();
      struct stat st;
      ASSERT_EQ(::fstat(loc->dir.get(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    } else {
      ASSERT_FALSE(loc.has_value());
      EXPECT_EQ(loc.error().message(), want);
    }
  }
  TempDir dir;
  auto cfg = testutil::NewCfg();
  cfg->Set("run_path", dir.str() + "/run");
  TrafficCaptureWriter w(*cfg, 0);
  ASSERT_TRUE(w.ValidateLocation(""));
  struct stat st;
  ASSERT_EQ(::stat((dir.str() + "/run/zsd_capture").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// The file is created by name inside the folder opened at the check: a
// folder swapped for a symbolic link afterwards does not redirect it.
TEST(CaptureTest, ASwappedFolderDoesNotRedirectTheFile) {
  TempDir dir;
  auto cfg = testutil::NewCfg();
  const std::string a = dir.str() + "/a";
  const std::string elsewhere = dir.str() + "/elsewhere";
  std::filesystem::create_directory(a);
  std::filesystem::create_directory(elsewhere);
  ::chmod(a.c_str(), 01777);
  TrafficCaptureWriter w(*cfg, 0);
  auto loc = w.ValidateLocation(a);
  ASSERT_TRUE(loc.has_value());
  std::filesystem::rename(a, dir.str() + "/moved");
  std::filesystem::create_directory_symlink(elsewhere, a);
  std::thread t([&] { w.Capture(std::move(*loc), 1h, false); });
  ASSERT_TRUE(util::Eventually([&] { return w.IsOngoing(); }, kWait));
  w.StopCapture();
  t.join();
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  EXPECT_FALSE(std::filesystem::is_empty(dir.str() + "/moved"));
}

// The tag state at the end lists the senders' containers with their tags.
TEST(CaptureTest, StateListsTheSendersContainers) {
  TempDir dir;
  ::chmod(dir.str().c_str(), 01777);
  auto cfg = testutil::NewCfg();
  TrafficCapture tc(*cfg, [](const std::string& c) -> std::expected<tagger::types::Entity, util::Error> {
    if (c == "gone") return std::unexpected(util::Error("not found"));
    tagger::types::Entity e;
    e.ID = "container_id://" + c;
    e.LowCardinalityTags = {"image:x"};
    return e;
  });
  packets::Pool pool(64, false);
  packets::PoolManager mgr(&pool);
  ASSERT_FALSE(tc.Writer().RegisterSharedPoolManager(&mgr));
  ASSERT_FALSE(tc.Start(dir.str(), 1h, false));
  ASSERT_TRUE(util::Eventually([&] { return tc.IsOngoing(); }, kWait));
  for (auto [pid, c] : {std::pair{10, "c1"}, std::pair{11, "gone"}}) {
    packets::Packet* p = mgr.Get();
    mgr.Hold(p);
    CaptureBuffer b;
    b.Pb.Timestamp = 1;
    b.Pb.Payload = "m:1|c";
    b.Pb.Pid = pid;
    b.Pid = pid;
    b.ContainerID = c;
    b.Buff = p;
    ASSERT_TRUE(tc.Writer().Enqueue(std::move(b)));
    mgr.Put(p);
  }
  const std::string path = *tc.Path();
  tc.Stop();
  const std::string got = testutil::ReadAll(path);
  ASSERT_GE(got.size(), 4u);
  const auto* u = reinterpret_cast<const uint8_t*>(got.data() + got.size() - 4);
  const uint32_t s = u[0] | u[1] << 8 | u[2] << 16 | static_cast<uint32_t>(u[3]) << 24;
  ASSERT_GE(got.size(), 8 + s);
  pbgo::TaggerState st;
  ASSERT_FALSE(st.Unmarshal(std::string_view(got).substr(got.size() - 4 - s, s)));
  EXPECT_EQ(st.PidMap.size(), 2u);
  EXPECT_EQ(st.PidMap[10], "c1");
  ASSERT_EQ(st.State.size(), 1u);
  ASSERT_TRUE(st.State["c1"]);
  EXPECT_EQ(st.State["c1"]->Id->Prefix, "container_id");
  EXPECT_EQ(st.State["c1"]->Id->Uid, "c1");
  EXPECT_EQ(st.State["c1"]->LowCardinalityTags, std::vector<std::string>{"image:x"});
  EXPECT_EQ(std::string(got.data() + got.size() - 8 - s, 4), std::string(4, '\0'));
}

}  // namespace
}  // namespace kelvane::zepstatsd::replay
