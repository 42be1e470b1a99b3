// The file input feeding real pipelines: every line of every file reaches
// the destination once, each file's lines in order, and the auditor sees
// the offsets the registry would store.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "pkg/logs/input/file/scanner.h"
#include "pkg/logs/pipeline/pipeline_testutil.h"
#include "pkg/util/eventually.h"

namespace kelvane::logs::input::file {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ScannerPipeline, LinesReachTheDestinationOnceInOrder) {
  char tmpl[] = "/tmp/kelvane-scanpipe-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  auto auditor = std::make_shared<pipeline::testutil::MemoryAuditor>();
  auto dest = std::make_shared<pipeline::testutil::MemoryDestination>();
  pipeline::Options popts;
  popts.MakeSender = pipeline::testutil::StreamSenderFactory(dest);
  auto provider = pipeline::NewProvider(4, auditor, nullptr, nullptr, popts);
  provider->Start();

  config::LogSources sources;
  ScannerOptions opts;
  opts.tailerSleepDuration = 10ms;
  opts.scanPeriod = 50ms;
  Scanner scanner(sources, *provider, *auditor, opts);
  scanner.Start();
  auto cfg = std::make_shared<config::LogsConfig>();
  cfg->Type = "file";
  cfg->Path = dir + "/*.log";
  cfg->TailingMode = "end";
  ASSERT_FALSE(cfg->Validate());
  auto src = config::NewLogSource("wild", cfg);
  sources.AddSource(src);
  // The source matched nothing when it was added; files that come into
  // being later are read from their start.
  ASSERT_TRUE(util::Eventually([&] { return src->Status.IsError(); }));
  for (int f = 0; f < 3; ++f) {
    std::ofstream out(dir + "/f" + std::to_string(f) + ".log");
    for (int i = 0; i < 100; ++i) out << "file" << f << " line" << i << "\n";
  }
  ASSERT_TRUE(util::Eventually([&] { return dest->Payloads().size() >= 300; }))
      << dest->Payloads().size() << " payloads, tailers: " << scanner.TailerKeysForTest().size();
  scanner.Stop();
  provider->Stop();

  std::map<int, int> next;  // per file, the next line number expected
  for (const auto& p : dest->Payloads()) {
    auto at = p.rfind("] file");
    if (at != std::string::npos) at += 2;
    ASSERT_NE(at, std::string::npos) << p;
    int f = p[at + 4] - '0';
    int line = std::stoi(p.substr(p.find("line", at) + 4));
    EXPECT_EQ(line, next[f]) << p;
    next[f] = line + 1;
  }
  EXPECT_EQ(next, (std::map<int, int>{{0, 100}, {1, 100}, {2, 100}}));
  std::map<std::string, std::string> lastOffset;
  for (auto& m : auditor->Drain()) lastOffset[m->Origin->Identifier] = m->Origin->Offset;
  EXPECT_EQ(lastOffset["file:" + dir + "/f1.log"], std::to_string(fs::file_size(dir + "/f1.log")));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelvane::logs::input::file
