// The import of a previous major version's INI file: read, [Main] with its
// references, the twelve trace sections, and the conversion onto a
// converter made once beforehand.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/config/converter.h"
#include "pkg/config/legacy/legacy.h"

namespace {

// Writes a file that gives every known main option a value and returns its path; the caller
// removes it.
std::string LegacyFile() {
  namespace legacy = kelvane::config::legacy;
  std::ostringstream ini;
  ini << "[DEFAULT]\nbase = app.example.org\n\n[Main]\n";
  // Exact names are tested first, then the _port suffix, and all others get "yes". An option that
  // needs a special form must come before the suffix test if its name ends in _port.
  for (auto option : legacy::kMainOptions) {
    std::string o(option);
    if (o == "kel_url") ini << o << " = https://%(base)s,https://eu.example.org\n";
    else if (o == "api_key") ini << o << " = key-one, key-two\n";
    else if (o == "tags") ini << o << " = role:db, env:prod, team:core\n";
    else if (o == "histogram_percentiles") ini << o << " = 0.95, 0.99, 0.5\n";
    else if (o == "proxy_host") ini << o << " = proxy.local\n";
    else if (o.ends_with("_port")) ini << o << " = 3128\n";
    else ini << o << " = yes\n";
  }
  for (auto section : legacy::kTraceSections) {
    ini << "\n[" << section << "]\n";
    for (int i = 0; i < 4; i++) ini << "option_" << i << " = value-" << i << "\n";
  }
  // The process id keeps runs going on at the same time from sharing a file.
  auto path = std::filesystem::temp_directory_path() / ("legacy-bench-" + std::to_string(::getpid()) + ".conf");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path is handed out.
  std::ofstream(path) << ini.str();
  return path.string();
}

void BM_Legacy_ImportINI(benchmark::State& state) {
  const std::string path = LegacyFile();
  auto converter = kelvane::config::NewConfigConverter();
  std::ostringstream out;
  for (auto _ : state) {
    auto c = kelvane::config::legacy::GetAgentConfig(path);
    if (!c) {
      state.SkipWithError(c.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(kelvane::config::legacy::FromAgentConfig(*c, converter, out));
    // Empties the collected output, so that it does not grow from one iteration to the next.
    out.str("");
  }
  // Also reached after a failed import, since the break leaves only the loop.
  std::filesystem::remove(path);
}
BENCHMARK(BM_Legacy_ImportINI)->Unit(benchmark::kMicrosecond);

}  // namespace
