// The import of a previous major version's setup: kelvane.conf into
// kelvane.yaml, conf.d/<check>.yaml into conf.d/<check>.d/conf.yaml,
// conf.d/auto_conf/<check>.yaml into conf.d/<check>.d/auto_conf.yaml, and
// the trace sections into spanhub.conf.
//
//   if (auto err = common::ImportConfig("/old", "/etc/kelvane", force)) ...
//
// Progress goes to standard output, failures that do not stop the import
// to standard error. Every file is written through a new 0640 file renamed
// over the old one; secret handles (ENC[...]) of kelvane.yaml are written
// back as handles, never as the secrets they resolve to.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "pkg/util/error.h"

namespace kelvane::agent::common {

using TransformationFunc = std::function<std::expected<std::string, util::Error>(const std::string&)>;

[[nodiscard]] util::Error ImportConfig(const std::string& oldConfigDir, const std::string& newConfigDir, bool force);

// At service start: the import of DefaultConfigFolder into itself when it
// holds a kelvane.conf and its kelvane.yaml no API key.
[[nodiscard]] util::Error CheckAndUpgradeConfig();

// Exposed for the tests.
[[nodiscard]] util::Error copyFile(const std::string& src, const std::string& dst, bool overwrite,
                                   const std::vector<TransformationFunc>& transformations);
[[nodiscard]] std::expected<std::string, util::Error> relocateMinCollectionInterval(const std::string& yaml);

}  // namespace kelvane::agent::common
