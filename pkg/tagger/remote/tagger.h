// The remote tagger of spanhub: mirrors the entities and tags of the main
// agent over its local API's entity stream (`TaggerStreamEntities`, high
// cardinality) instead of running collectors of its own. TLS is verified
// against the agent's certificate ("ipc_cert.pem" beside the token); the
// token and the certificate are read again for every stream, since the
// agent writes a new certificate at each start. The first response of each
// stream replaces the whole store; one receive thread ("remote-tagger")
// reconnects after an error or 10 minutes without news.
//
//   auto t = remote::NewTagger(remote::OptionsFromConfig(cfg));
//   tagger::SetDefaultTagger(t);
//   if (auto err = tagger::Init(cfg)) ...       // falls back to the local tagger
//   auto tags = tagger::Tag("container_id://3f2a", collectors::HighCardinality);
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "pkg/tagger/tagger_iface.h"
#include "pkg/util/error.h"

namespace kelvane::config {
class Config;
}

namespace kelvane::tagger::remote {

struct Options {
  std::string target;  // "localhost:5001": the agent's ipc_address and cmd_port
  // The bearer token and the PEM the agent's certificate must verify
  // against; both read at every stream start.
  std::function<std::expected<std::string, util::Error>()> token;
  std::function<std::expected<std::string, util::Error>()> caCert;
  // How long Init retries the first stream (0: until stopped).
  std::chrono::milliseconds initTimeout = std::chrono::seconds(30);
  // A receive waiting longer than this reconnects.
  std::chrono::milliseconds recvTimeout = std::chrono::minutes(10);
  // The first wait between stream attempts (then times 1.5, at most 5 min).
  std::chrono::milliseconds retryInitial = std::chrono::milliseconds(500);
};

// The target, the token file and "ipc_cert.pem" of the configuration,
// `remote_tagger_timeout_seconds`.
Options OptionsFromConfig(const config::Config& cfg);

std::shared_ptr<Tagger> NewTagger(Options opts);

}  // namespace kelvane::tagger::remote
