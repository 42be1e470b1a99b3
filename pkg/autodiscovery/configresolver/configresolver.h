// Template variable resolution: turns a template and a matching service
// into a ready-to-run configuration, and substitutes %%env_NAME%% in plain
// check files.
//
//   auto r = configresolver::Resolve(tpl, *svc, {.resolveEnv = trusted});
//   if (!r) warn(r.error());            // the template waits for the next event
//   schedule(r->config);                // r->tagsHash: the tags used
//
//   (void)configresolver::SubstituteTemplateEnvVars(&cfg);  // file configs
//
// Every variable of a section is found once, in the template's own text,
// and replaced in one pass: a value that goes in is never scanned again.
// Service and environment values go into the YAML so that they cannot
// change its structure: inside quotes they are escaped; in a plain scalar
// a line break, ": ", " #", a trailing ":" or a leading indicator fails
// the resolution (an environment variable is then left as written, with
// the warning below).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "pkg/autodiscovery/integration/integration.h"
#include "pkg/autodiscovery/listeners/service.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace kelvane::configresolver {

struct ResolveOptions {
  // Replace %%env_NAME%% variables. Off for templates of untrusted
  // providers: the variables then stay as written.
  bool resolveEnv = true;
  util::Context ctx;
};

struct Resolved {
  integration::Config config;
  std::string tagsHash;
};

[[nodiscard]] std::expected<Resolved, util::Error> Resolve(const integration::Config& tpl, listeners::Service& svc,
                                                           const ResolveOptions& options = {});

// Replaces %%env_NAME%% in the init_config, every instance and the logs
// section. A variable that cannot be replaced stays, with the warning
// "variable not replaced: %s"; the first such error is returned after
// every section was processed.
util::Error SubstituteTemplateEnvVars(integration::Config* config);

// Whether a section of the config holds an environment variable or an
// ENC[] handle (what is left as written for untrusted providers).
bool HasEnvOrSecretReferences(const integration::Config& config);

}  // namespace kelvane::configresolver
