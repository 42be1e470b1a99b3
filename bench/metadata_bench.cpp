// Host metadata: writing the v5 host payload of a large host, and
// gathering the host facts from a cold start (no child process).
//
//   kelvane-bench --benchmark_filter=BM_Metadata
//   goals: BM_Metadata_V5Marshal (64 CPUs, 30 mounts, 20 interfaces) <= 30 us;
//          BM_Metadata_HostFacts <= 5 ms.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "pkg/metadata/v5/v5.h"
#include "pkg/vitalis/vitalis.h"

namespace {

using namespace kelvane;  // NOLINT

std::unique_ptr<metadata::v5::Payload> LargeHostPayload() {
  auto p = std::make_unique<metadata::v5::Payload>();
  p->Common = {"0123456789abcdef0123456789abcdef", "7.50.0", "01234567-89ab-cdef-0123-456789abcdef",
               "bench-host.example.internal"};
  auto& h = p->Host;
  h.Os = "linux";
  h.AgentFlavor = "agent";
  h.PythonVersion = "3.11.2 (main, Mar 13 2023, 12:18:29) [GCC 12.2.0]";
  h.Stats.CpuCores = 64;
  h.Stats.Processor = "Bench CPU @ 2.40GHz";
  h.HostMeta.Hostname = "bench-host.example.internal";
  h.HostMeta.SocketHostname = "bench-host";
  h.HostMeta.Timezones = {"UTC"};
  for (int i = 0; i < 20; ++i) h.HostTags.System.push_back("tag" + std::to_string(i) + ":value");
  h.Install = {std::string("apt"), "2.6", std::string("deb-1")};

  auto info = std::make_shared<vitalis::Info>();
  vitalis::Section cpu;
  for (const char* k :
       {"cache_size_l1", "cache_size_l2", "cache_size_l3", "cpu_cores", "cpu_logical_processors", "cpu_numa_nodes",
        "cpu_pkgs", "family", "mhz", "model", "model_name", "stepping", "vendor_id"}) {
    cpu[k] = "64";
  }
  info->cpu = cpu;
  std::vector<vitalis::Section> fsl;
  for (int i = 0; i < 30; ++i) {
    fsl.push_back({{"kb_size", "1048576000"},
                   {"mounted_on", "/srv/volume" + std::to_string(i)},
                   {"name", "/dev/nvme" + std::to_string(i) + "n1"}});
  }
  info->filesystem = fsl;
  info->memory = vitalis::Section{{"total", "270582939648"}};
  vitalis::Network net;
  net.top = {{"ipaddress", "10.0.0.1"}, {"ipaddressv6", "fe80::1"}, {"macaddress", "02:42:ac:11:00:02"}};
  for (int i = 0; i < 20; ++i) {
    net.interfaces.push_back({{"ipv4", "10.0." + std::to_string(i) + ".1"},
                              {"ipv4-network", "10.0." + std::to_string(i) + ".0/24"},
                              {"ipv6", "fe80::" + std::to_string(i + 1)},
                              {"ipv6-network", "fe80::/64"},
                              {"macaddress", "02:42:ac:11:00:02"},
                              {"name", "eth" + std::to_string(i)}});
  }
  info->network = net;
  info->platform = vitalis::Section{{"GOOARCH", "amd64"},      {"GOOS", "linux"},     {"family", "Unknown"},
                                    {"goV", "12.2.0"},         {"hostname", "bench"}, {"kernel_name", "Linux"},
                                    {"kernel_release", "6.1"}, {"machine", "x86_64"}, {"os", "Debian GNU/Linux 12"}};
  p->Vitalis = info;
  return p;
}

void BM_Metadata_V5Marshal(benchmark::State& state) {
  auto p = LargeHostPayload();
  size_t bytes = 0;
  for (auto _ : state) {
    auto json = p->MarshalJSON();
    bytes = json->size();
    benchmark::DoNotOptimize(json);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Metadata_V5Marshal);

// Processors, mounts, memory, network and platform without `python -V`:
// the arch facts and the four collectors as a payload build reads them.
void BM_Metadata_HostFacts(benchmark::State& state) {
  const platform::sysinfo::Roots roots = platform::sysinfo::RootsFor("/proc");
  for (auto _ : state) {
    vitalis::Info info;
    info.cpu = vitalis::GetCpuInfo(roots).facts;
    info.filesystem = vitalis::GetFileSystemInfo(roots);
    if (auto m = vitalis::GetMemoryInfo(roots)) info.memory = *m;
    if (auto ifs = vitalis::ListInterfaces()) {
      if (auto n = vitalis::CollectNetwork(*ifs)) info.network = *n;
    }
    info.platform = vitalis::GetArchInfo(roots);
    benchmark::DoNotOptimize(vitalis::MarshalInfo(&info));
  }
}
BENCHMARK(BM_Metadata_HostFacts)->Unit(benchmark::kMicrosecond);

}  // namespace
