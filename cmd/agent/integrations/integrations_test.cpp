/*
 * Checks the name and argument rules for packages and the copying of configuration files. The
 * first test runs tables of inputs without building any files. The second builds a small tree in
 * the temporary directory, with one symbolic link in the source and another waiting at the
 * destination, runs the copy once and then inspects what landed.
 */
#include "cmd/agent/integrations/integrations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kelvane::agent::integrations {
namespace {

namespace fs = std::filesystem;

TEST(Integrations, NamesAndArguments) {
  // The first two lose "kelvane-checks-" and go-metro keeps its dash, while kelvane-my-check has
  // its inner dash turned into an underscore: my_check.
  struct Name {
    const char* package;
    const char* integration;
  } names[] = {{"kelvane-checks-base", "base"}, {"kelvane-checks-downloader", "downloader"},
               {"kelvane-go-metro", "go-metro"}, {"kelvane-my-check", "my_check"}};
  for (const auto& n : names) EXPECT_EQ(getIntegrationName(n.package), n.integration);

  struct Arg {
    std::vector<std::string> args;
    const char* err;  // "" when accepted
  } args[] = {
      {{"kelvane-foo==1.2.3"}, ""},
      {{"kelvane_foo==1.2.3"}, ""},
      {{"kelvane-foo"}, ""},
      {{"foo==1.2.3"}, "invalid package name - this manager only handles kelvane packages. Did you mean `kelvane-foo==1.2.3`?"},
      {{"-rkelvane-x.txt"}, "invalid package name"},
      {{"kelvane-../../evil==1.0.0"}, "invalid package name"},
      {{"kelvane-Foo"}, "invalid package name"},
      {{"kelvane-foo", "kelvane-bar"}, "Too many arguments"},
      {{}, "Missing package argument"},
  };
  for (const auto& a : args) {
    util::Error err = validateArgs(a.args, false);
    if (std::string(a.err).empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      // The table holds only the start of each message, so "invalid package name" also matches the
      // longer text that suggests a kelvane name.
      EXPECT_TRUE(err.message().starts_with(a.err)) << err.message();
    }
  }
  EXPECT_EQ(validateArgs({"/nonexistent.whl"}, true).message(), "local wheel /nonexistent.whl does not exist");
}

TEST(Integrations, ConfigurationFilesAreCopiedNotFollowed) {
  fs::path dir = fs::temp_directory_path() / ("integrations-test-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "data" / "profiles");
  fs::create_directories(dir / "dst");
  std::ofstream(dir / "data" / "conf.yaml.example") << "instances: [{}]\n";
  std::ofstream(dir / "data" / "metrics.yaml") << "m: 1\n";
  std::ofstream(dir / "data" / "notes.txt") << "skip\n";
  std::ofstream(dir / "data" / "profiles" / "router.yaml") << "p: 1\n";
  std::ofstream(dir / "secret") << "outside\n";
  fs::create_symlink(dir / "secret", dir / "data" / "stolen.yaml");
  // A link waiting at the destination is replaced, its target untouched.
  std::ofstream(dir / "victim") << "keep\n";
  fs::create_symlink(dir / "victim", dir / "dst" / "metrics.yaml");

  ASSERT_FALSE(moveConfigurationFiles((dir / "data").string(), (dir / "dst").string()));
  EXPECT_TRUE(fs::is_regular_file(dir / "dst" / "conf.yaml.example"));
  EXPECT_TRUE(fs::is_regular_file(dir / "dst" / "profiles" / "router.yaml"));
  EXPECT_FALSE(fs::exists(dir / "dst" / "notes.txt"));
  // exists() follows links, so this would also be true had the link itself been copied, as its
  // target is still there.
  EXPECT_FALSE(fs::exists(dir / "dst" / "stolen.yaml"));
  EXPECT_FALSE(fs::is_symlink(dir / "dst" / "metrics.yaml"));
  std::ifstream victim(dir / "victim");
  std::string kept;
  std::getline(victim, kept);
  EXPECT_EQ(kept, "keep");
  // A source folder that does not exist is reported as an error instead of passing as nothing to
  // copy.
  EXPECT_TRUE(moveConfigurationFiles((dir / "nodata").string(), (dir / "dst").string()));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelvane::agent::integrations
