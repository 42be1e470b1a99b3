// The converter the import command fills with settings converted from a
// legacy configuration file.
//
//   auto converter = config::NewConfigConverter();   // fresh process-wide config
//   converter.Set("api_key", key);                    // every Config operation
//
// NewConfigConverter replaces the process-wide configuration for the rest
// of the process: only the import command calls it, and that command runs
// alone and then exits.
#pragma once

#include <memory>
#include <utility>

#include "pkg/config/forwarding_config.h"

namespace kelvane::config {

// Wraps one Config and offers every one of its operations.
class LegacyConfigConverter final : public ForwardingConfig {
 public:
  explicit LegacyConfigConverter(std::shared_ptr<Config> cfg) : config_(std::move(cfg)) {}

  // The wrapped configuration.
  std::shared_ptr<Config> Target() const override { return config_; }

 private:
  std::shared_ptr<Config> config_;
};

// Makes a new configuration ("kelvane", prefix "KEL", "." as "_") with every
// key registered, makes it the process-wide one and returns a converter
// wrapping it. Values from any file loaded before are gone: the new
// configuration holds defaults and environment values only.
LegacyConfigConverter NewConfigConverter();

}  // namespace kelvane::config
