// Entry of the `agent` program. The full command tree arrives with the
// agent's start-up; for now it answers `version`.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "pkg/util/strfmt.h"
#include "pkg/version/version.h"

int main(int argc, char** argv) {
  CLI::App app{"Kelvane Agent"};
  app.require_subcommand(0, 1);
  auto* version_cmd = app.add_subcommand("version", "Print the version info");
  version_cmd->callback([] {
    std::string text = kelvane::util::Sprintf("Agent %s - Commit: %s", kelvane::version::BuildVersion,
                                              kelvane::version::BuildCommit);
    std::puts(text.c_str());
  });
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (app.get_subcommands().empty()) {
    std::puts(app.help().c_str());
  }
  return 0;
}
