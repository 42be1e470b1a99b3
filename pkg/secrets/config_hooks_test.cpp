/*
 * Runs a whole configuration load against a real secret command: a temporary shell script that
 * answers for one handle. The installed hooks carry the command from the YAML text into the
 * secrets settings, and ResolveSecrets then replaces the handle in the configuration.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/config/load.h"
#include "pkg/secrets/secrets.h"
#include "pkg/util/exec_tempdir_testutil.h"

namespace kelvane::secrets {
namespace {

namespace fs = std::filesystem;

TEST(SecretsConfigHooks, ConfigurationLoadResolvesHandles) {
  const fs::path dir = testutil::MakeExecTempDir("kelvane-secrets");
  ASSERT_FALSE(dir.empty());
  const std::string cmd = (dir / "secret-cmd").string();
  {
    std::ofstream out(cmd);
    out << "#!/bin/sh\necho '{\"key\":{\"value\":\"0123456789abcdef\"}}'\n";
  }
  // checkRights refuses access entries for other users or groups, so the mode leaves rights to the
  // owner alone.
  ASSERT_EQ(::chmod(cmd.c_str(), 0700), 0);
  ResetCacheForTest();

  InstallConfigHooks();
  auto cfg = config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
  config::InitConfig(*cfg);
  cfg->SetConfigType("yaml");
  std::istringstream file("secret_backend_command: " + cmd + "\napi_key: ENC[key]\n");
  ASSERT_FALSE(cfg->ReadConfig(file));
  util::Error err = config::ResolveSecrets(*cfg, "kelvane.yaml");
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(cfg->GetString("api_key"), "0123456789abcdef");
  // The load handed over the settings of the configuration's keys.
  EXPECT_EQ(CurrentSettings().command, cmd);
  EXPECT_EQ(CurrentSettings().timeoutSeconds, 30);
  EXPECT_EQ(CurrentSettings().outputMaxSize, kSecretBackendOutputMaxSizeDefault);

  // Hooks and settings are process-wide; both are emptied so that later tests do not call the
  // removed script.
  config::SetSecretsHooks({});
  Init(Settings{});
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelvane::secrets
