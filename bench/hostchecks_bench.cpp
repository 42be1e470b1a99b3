// One run of each built-in host check against this host's /proc (io and
// winproc against a generated /proc of 16 disks and 500 processes), with a
// recording sender: BM_HostChecks_Run/<check>.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/bench_util.h"
#include "pkg/aggregator/aggregator.h"
#include "pkg/collector/check/sender_testutil.h"
#include "pkg/collector/corechecks/system/cpu/cpu_impl.h"
#include "pkg/collector/corechecks/system/disk/disk_impl.h"
#include "pkg/collector/corechecks/system/filehandles/filehandles_impl.h"
#include "pkg/collector/corechecks/system/memory/memory_impl.h"
#include "pkg/collector/corechecks/system/uptime/uptime_impl.h"
#include "pkg/collector/corechecks/system/winproc/winproc_impl.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/serializer/serializer_testutil.h"
#include "pkg/util/winutil/pdhutil/pdhutil.h"
#include "platform/pdh/pdh.h"

namespace {

using namespace kelvane;
namespace fs = std::filesystem;
namespace system_checks = collector::corechecks::system;

// A started aggregator (senders need one) and a recording sender per check.
struct Harness {
  // The aggregator gets plain pointers to the configuration and the serializer, so this object
  // must own both for as long as the aggregator may use them.
  std::shared_ptr<config::Config> cfg = config::NewConfig("kelvane", "KEL", std::nullopt);
  serializer::testutil::DiscardSerializer serializer;
  aggregator::BufferedAggregator* agg = nullptr;

  Harness() {
    config::InitConfig(*cfg);
    aggregator::AggregatorOptions opts;
    opts.serializer = &serializer;
    opts.hostname = "bench";
    opts.flushInterval = util::Duration::zero();
    opts.cfg = cfg.get();
    // Runs after InitConfig, since the options carry a pointer to the configuration just filled.
    agg = aggregator::InitAggregatorWithOptions(opts);
  }
};

Harness& H() {
  // A function-local static: the first call starts the aggregator, and later benchmarks in the
  // process share it.
  static Harness h;
  return h;
}

// A /proc with 16 disks and 500 process folders, for the pdh source.
std::string GeneratedProc() {
  // The lambda runs once per process, so the io and winproc benchmarks, and repeated calls of
  // either, read the same tree.
  static const std::string root = [] {
    // The process id in the name keeps two bench processes running at once out of each other's
    // tree.
    std::string dir = (fs::temp_directory_path() / ("kelvane-bench-proc-" + std::to_string(::getpid()))).string();
    fs::create_directories(dir + "/sys/fs");
    std::ofstream disks(dir + "/diskstats");
    for (int i = 0; i < 16; ++i) {
      // Minor numbers step by 16 as letters step by one: i = 0 gives "8 0 sda" and i = 15 gives "8
      // 240 sdp".
      disks << "8 " << i * 16 << " sd" << static_cast<char>('a' + i)
            << " 1000 0 2000 300 500 0 4000 700 1 900 1000 0 0 0 0\n";
    }
    // The unnamed stream closes at the end of this statement. The diskstats stream closes when the
    // lambda returns, so both files are complete before a caller gets the path.
    std::ofstream(dir + "/stat") << "cpu  1 2 3 4 5 6 7 8 0 0\ncpu0 1 2 3 4 5 6 7 8 0 0\nprocs_running 2\n";
    for (int pid = 1; pid <= 500; ++pid) fs::create_directories(dir + "/" + std::to_string(pid));
    return dir;
  }();
  return root;
}

// A template because the checks are used by their concrete types. The sender is registered under
// the check's ID before Configure, so it is in place by the first run.
template <class C>
void RunCheck(benchmark::State& state, C& chk) {
  auto sender = std::make_shared<collector::check::FakeSender>();
  (void)aggregator::SetSender(sender, chk.ID());
  if (auto err = chk.Configure("", "", "bench")) {
    // Returning before the loop reports the benchmark as an error, with no timing of an
    // unconfigured check.
    state.SkipWithError(err.message().c_str());
    return;
  }
  int64_t runs = 0;
  for (auto _ : state) {
    if (auto err = chk.Run()) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    // The recording sender keeps everything: empty it now and then.
    if (++runs % 64 == 0) {
      // Building the new sender and letting go of the old one stay outside the measured time.
      state.PauseTiming();
      sender = std::make_shared<collector::check::FakeSender>();
      (void)aggregator::SetSender(sender, chk.ID());
      state.ResumeTiming();
    }
  }
}

// Each branch makes its own check because the types differ. A name that matches no branch runs
// nothing.
void BM_HostChecks_Run(benchmark::State& state, const std::string& check) {
  bench::QuietLogger();
  (void)H();
  // Stays null for checks that keep the current backend; the restore at the end depends on that.
  std::shared_ptr<platform::pdh::Pdh> previous;
  if (check == "io" || check == "winproc") {
    previous = pdhutil::SetBackend(platform::pdh::NewLinuxPdh({.proc_root = GeneratedProc()}));
    // Reset after each change of backend, here and after the restore, so no index state passes
    // from one backend to the other.
    pdhutil::ResetEnglishNameIndexForTest();
  }
  if (check == "cpu") {
    system_checks::cpu::Check c;
    RunCheck(state, c);
  } else if (check == "memory") {
    system_checks::memory::Check c;
    RunCheck(state, c);
  } else if (check == "io") {
    system_checks::disk::IOCheck c;
    // A fixed answer for every drive, so the result does not depend on what the host knows about
    // the generated names sda to sdp.
    c.SetDriveTypeForTest([](std::string_view) { return platform::hostfacts::DriveType::Fixed; });
    RunCheck(state, c);
  } else if (check == "file_handle") {
    system_checks::filehandles::fhCheck c;
    RunCheck(state, c);
  } else if (check == "uptime") {
    system_checks::uptime::Check c;
    RunCheck(state, c);
  } else if (check == "winproc") {
    system_checks::winproc::processChk c;
    RunCheck(state, c);
  }
  // Reached after a failed check too, since RunCheck returns here in either case. Without the
  // restore, later benchmarks in the process would read the generated tree.
  if (previous) {
    (void)pdhutil::SetBackend(previous);
    pdhutil::ResetEnglishNameIndexForTest();
  }
}

// The second argument becomes the suffix of the reported name; the string is what
// BM_HostChecks_Run compares, so it must match a branch there exactly.
BENCHMARK_CAPTURE(BM_HostChecks_Run, cpu, std::string("cpu"));
BENCHMARK_CAPTURE(BM_HostChecks_Run, memory, std::string("memory"));
BENCHMARK_CAPTURE(BM_HostChecks_Run, io, std::string("io"));
BENCHMARK_CAPTURE(BM_HostChecks_Run, file_handle, std::string("file_handle"));
BENCHMARK_CAPTURE(BM_HostChecks_Run, uptime, std::string("uptime"));
BENCHMARK_CAPTURE(BM_HostChecks_Run, winproc, std::string("winproc"));

}  // namespace
