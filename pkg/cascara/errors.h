// Typed errors of the configuration store; test for them with
// util::As<ConfigFileNotFoundError>(err).
#pragma once

#include <string>

#include "pkg/util/error.h"
#include "pkg/util/strfmt.h"

namespace kelvane::cascara {

// "While parsing config: %s"
class ConfigParseError : public util::ErrorNode {
 public:
  explicit ConfigParseError(util::Error err) : err_(std::move(err)) {}
  std::string Message() const override { return "While parsing config: " + err_.message(); }
  std::shared_ptr<const util::ErrorNode> Unwrap() const override { return err_.node(); }

 private:
  util::Error err_;
};

// "While marshaling config: %s"
class ConfigMarshalError : public util::ErrorNode {
 public:
  explicit ConfigMarshalError(util::Error err) : err_(std::move(err)) {}
  std::string Message() const override { return "While marshaling config: " + err_.message(); }
  std::shared_ptr<const util::ErrorNode> Unwrap() const override { return err_.node(); }

 private:
  util::Error err_;
};

// "Unsupported Config Type %q"
class UnsupportedConfigError : public util::ErrorNode {
 public:
  explicit UnsupportedConfigError(std::string format) : format(std::move(format)) {}
  std::string Message() const override { return util::Sprintf("Unsupported Config Type %q", format); }
  std::string format;
};

// "Unsupported Remote Provider Type %q"
class UnsupportedRemoteProviderError : public util::ErrorNode {
 public:
  explicit UnsupportedRemoteProviderError(std::string provider) : provider(std::move(provider)) {}
  std::string Message() const override { return util::Sprintf("Unsupported Remote Provider Type %q", provider); }
  std::string provider;
};

// "Remote Configurations Error: %s"
class RemoteConfigError : public util::ErrorNode {
 public:
  explicit RemoteConfigError(std::string text) : text(std::move(text)) {}
  std::string Message() const override { return "Remote Configurations Error: " + text; }
  std::string text;
};

// "Config File %q Not Found in %q"; `locations` is the folder list written
// between square brackets, folders separated by blanks.
class ConfigFileNotFoundError : public util::ErrorNode {
 public:
  ConfigFileNotFoundError(std::string name, std::string locations)
      : name(std::move(name)), locations(std::move(locations)) {}
  std::string Message() const override { return util::Sprintf("Config File %q Not Found in %q", name, locations); }
  std::string name;
  std::string locations;
};

}  // namespace kelvane::cascara
