// `agent secret-helper read [DIR]`: the secrets backend's command shipped
// with the agent. It reads the backend's request on standard input
// ({"version":"1.0","secrets":[...]}) and answers one JSON object, a member
// per handle holding its "value" or its "error". Errors of one handle never
// fail the command; only a bad request does, before anything is written.
//
//   std::string out;
//   util::Error err = secrethelper::ReadSecrets(in, out, "/etc/kelvane/secrets", false, factory);
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/secrethelper/providers/providers.h"
#include "pkg/util/error.h"

namespace kelvane::secrethelper {

// Makes a Kubernetes client whose requests end within `timeout`.
using KubeClientFactory =
    std::function<std::expected<std::unique_ptr<providers::SecretGetter>, util::Error>(std::chrono::seconds timeout)>;

// The agent's Kubernetes client (its kubeconfig, else the pod's service
// account).
std::expected<std::unique_ptr<providers::SecretGetter>, util::Error> KubeClient(std::chrono::seconds timeout);

// The handles of a request; "failed to unmarshal json input", "incompatible
// protocol version %q" (only the major version counts), "no secrets listed
// in input".
[[nodiscard]] std::expected<std::vector<std::string>, util::Error> ParseInputSecrets(std::string_view input);

// Answers `input` into `output`. Without `withPrefixes` every handle is a
// file beneath `folder`; with it "file@<path>" (a path beneath `folder`),
// "k8s_secret@ns/name/key", a bare handle as a file beneath `folder`, and
// any other prefix "provider not supported: %s". Without a folder, a file
// handle (and the path of "file@") is the path as written, a link in it
// followed only to a target in the link's own folder.
[[nodiscard]] util::Error ReadSecrets(std::string_view input, std::string& output, const std::string& folder,
                                      bool withPrefixes, const KubeClientFactory& kube);

}  // namespace kelvane::secrethelper
