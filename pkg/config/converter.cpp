#include "pkg/config/converter.h"

#include <utility>

#include "pkg/config/keys.h"

namespace kelvane::config {

LegacyConfigConverter NewConfigConverter() {
  auto cfg = NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
  // Every key is registered before the configuration becomes the
  // process-wide one, so no reader ever sees it half-filled.
  // check_state_root_path then reads run_path from this new configuration,
  // the one that is about to be process-wide.
  KeyEnvironment env = ProcessKeyEnvironment();
  env.processWide = nullptr;
  InitConfig(*cfg, env);
  ReplaceGlobal(cfg);
  return LegacyConfigConverter(std::move(cfg));
}

}  // namespace kelvane::config
