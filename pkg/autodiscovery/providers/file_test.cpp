#include "pkg/autodiscovery/providers/file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace kelvane::providers {
namespace {
namespace fs = std::filesystem;

class FileProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kelvane-file-provider-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "a");
    fs::create_directories(root_ / "b");
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  std::vector<integration::Config> Collect(std::vector<std::string> ignore = {}) {
    FileConfigProvider p({(root_ / "a").string(), (root_ / "b").string()}, std::move(ignore));
    auto got = p.Collect(util::Background());
    EXPECT_TRUE(got.has_value());
    errors_ = p.Errors();
    return got.value_or(std::vector<integration::Config>{});
  }
  static std::vector<std::string> Sources(const std::vector<integration::Config>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs)
      out.push_back(c.Name + " " + c.Source.substr(c.Source.rfind('/', c.Source.rfind('/') - 1) + 1));
    return out;
  }

  fs::path root_;
  std::map<std::string, std::string> errors_;
};

constexpr const char* kInstance = "instances:\n- a: 1\n";

TEST_F(FileProviderTest, DefaultsAndFolders) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> want;  // name and the last two path parts
  } cases[] = {
      {{{"a/cpu.d/conf.yaml", kInstance}, {"a/cpu.d/conf.yaml.default", kInstance}}, {"cpu cpu.d/conf.yaml"}},
      {{{"a/cpu.yaml.default", kInstance}}, {"cpu a/cpu.yaml.default"}},
      {{{"b/cpu.d/conf.yaml.default", kInstance}, {"a/cpu.d/conf.yaml", kInstance}}, {"cpu cpu.d/conf.yaml"}},
      {{{"a/cpu.d/conf.yaml.default", kInstance}, {"b/cpu.d/conf.yaml", kInstance}}, {"cpu cpu.d/conf.yaml"}},
      {{{"a/jmx.d/metrics.yaml", "jmx_metrics:\n- include: {}\n"}, {"a/jmx.d/conf.yaml", kInstance}},
       {"jmx jmx.d/metrics.yaml", "jmx jmx.d/conf.yaml"}},
      {{{"a/metrics.yaml", "jmx_metrics:\n- include: {}\n"}}, {}},
      {{{"a/nginx.d/conf.yaml", "logs:\n- type: file\n"}, {"a/nginx.d/conf.yaml.default", kInstance}},
       {"nginx nginx.d/conf.yaml", "nginx nginx.d/conf.yaml.default"}},
      {{{"a/cpu.d/conf.yaml.example", kInstance}, {"a/cpu.d/README", "x"}}, {}},
      {{{"a/checks/conf.yaml", kInstance}, {"a/cpu.d/deeper/conf.yaml", kInstance}}, {}},
      {{{"a/cpu.yml", kInstance}}, {"cpu a/cpu.yml"}},
      {{{"a/x.d/conf.yaml", kInstance}, {"a/x.yaml", kInstance}}, {"x x.d/conf.yaml", "x a/x.yaml"}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    TearDown();
    SetUp();
    for (const auto& [rel, text] : cases[i].files) Write(rel, text);
    EXPECT_EQ(Sources(Collect()), cases[i].want) << "case " << i;
  }
}

TEST_F(FileProviderTest, IgnoreAutoconf) {
  Write("a/redisdb.d/auto_conf.yaml", "ad_identifiers: [redis]\ninstances:\n- host: x\n");
  Write("a/auto_conf.yaml", "ad_identifiers: [redis]\ninstances:\n- host: x\n");
  auto got = Collect({"redisdb"});
  ASSERT_EQ(got.size(), 1u);  // the folder's file is skipped; the top-level one never is
  EXPECT_EQ(got[0].Name, "auto_conf");
}

TEST_F(FileProviderTest, InvalidFilesAndErrors) {
  struct Case {
    const char* text;
    const char* wantErr;  // nullptr: loads
  } cases[] = {
      {"init_config:\n", "Configuration file contains no valid instances"},
      {"ad_identifiers: [x]\n", "Configuration file contains no valid instances"},
      {"docker_images: [x]\ninstances:\n- a: 1\n",
       "the 'docker_images' section is deprecated, please use "
       "'ad_identifiers' instead"},
      {"instances:\n- a: 1\nunknown_key: 1\n", nullptr},      // strict fails, lenient loads
      {"instances:\n- a: 1\ninstances:\n- a: 2\n", nullptr},  // repeated key
      {"instances: [unclosed\n", "yaml: line"},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    Write("a/chk.yaml", c.text);
    auto got = Collect();
    if (c.wantErr == nullptr) {
      EXPECT_EQ(got.size(), 1u) << c.text;
      EXPECT_TRUE(errors_.empty()) << c.text;
      continue;
    }
    EXPECT_TRUE(got.empty()) << c.text;
    ASSERT_TRUE(errors_.contains("chk")) << c.text;
    EXPECT_NE(errors_["chk"].find(c.wantErr), std::string::npos) << errors_["chk"];
  }
}

TEST_F(FileProviderTest, ConfigFromFile) {
  ::setenv("KELVANE_FILE_PROVIDER_TEST", "secret-host", 1);
  Write("a/web.yaml",
        "init_config:\n  z: 1\n  a: 2\ninstances:\n- host: \"%%env_KELVANE_FILE_PROVIDER_TEST%%\"\n"
        "logs:\n- type: file\njmx_metrics:\n- include: {}\nad_identifiers: [web]\ncluster_check: true\n"
        "ignore_autodiscovery_tags: true\n");
  auto c = GetIntegrationConfigFromFile("web", (root_ / "a/web.yaml").string());
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->InitConfig.str(), "a: 2\nz: 1\n");  // keys sorted
  ASSERT_EQ(c->Instances.size(), 1u);
  EXPECT_NE(c->Instances[0].str().find("secret-host"), std::string::npos);
  ASSERT_TRUE(c->LogsConfig.has_value());
  EXPECT_TRUE(c->LogsConfig->str().starts_with("logs:"));
  EXPECT_TRUE(c->MetricConfig.has_value());
  EXPECT_EQ(c->ADIdentifiers, std::vector<std::string>{"web"});
  EXPECT_TRUE(c->ClusterCheck);
  EXPECT_TRUE(c->IgnoreAutodiscoveryTags);
  EXPECT_EQ(c->Source, "file:" + (root_ / "a/web.yaml").string());
}

TEST_F(FileProviderTest, CollectCutShortReturnsTheError) {
  for (int i = 0; i < 5; ++i) Write("a/c" + std::to_string(i) + ".yaml", kInstance);
  auto [ctx, cancel] = util::WithCancel(util::Background());
  cancel();
  FileConfigProvider p({(root_ / "a").string()}, {});
  auto got = p.Collect(ctx);
  EXPECT_FALSE(got.has_value());
}

TEST_F(FileProviderTest, MissingFolderIsSkipped) {
  Write("b/cpu.yaml", kInstance);
  fs::current_path(root_ / "a");
  Write("a/cwd.yaml", kInstance);  // an empty path is not the working directory
  FileConfigProvider p({(root_ / "nope").string(), "", (root_ / "b").string()}, {});
  auto got = p.Collect(util::Background());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 1u);
}

}  // namespace
}  // namespace kelvane::providers
