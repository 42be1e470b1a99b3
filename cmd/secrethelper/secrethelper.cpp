#include "cmd/secrethelper/secrethelper.h"

#include <map>

#include <nlohmann/json.hpp>

#include "pkg/util/json_writer.h"
#include "pkg/util/strfmt.h"

namespace kelvane::secrethelper {
namespace {

using providers::Result;

// A "file@" path as a handle beneath the folder: relative paths are taken
// from the folder, absolute ones only when they name a path inside it.
std::string BeneathFolder(const std::string& folder, const std::string& path) {
  if (path.empty() || path.front() != '/') return path;
  std::string f = folder;
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  if (!f.empty() && path.size() > f.size() && path.compare(0, f.size(), f) == 0 && path[f.size()] == '/') {
    return path.substr(f.size() + 1);
  }
  return path;  // still absolute: refused by ReadSecretFile
}

Result ReadWithPrefix(const std::string& handle, const std::string& folder, const KubeClientFactory& kube) {
  const size_t at = handle.find('@');
  if (at == std::string::npos) return providers::ReadSecretFile(folder, handle);
  const std::string provider = handle.substr(0, at);
  const std::string id = handle.substr(at + 1);
  if (provider == "file") {
    Result r = providers::ReadSecretFile(folder, BeneathFolder(folder, id));
    if (r.error.starts_with("secret \"")) r.error = util::Sprintf("secret %q is outside the secrets directory %q", id, folder);
    return r;
  }
  if (provider == "k8s_secret") {
    if (!kube) return Result{.value = {}, .error = "no Kubernetes client"};
    auto client = kube(std::chrono::seconds(10));
    if (!client) return Result{.value = {}, .error = client.error().message()};
    return providers::ReadKubernetesSecret(**client, id);
  }
  return Result{.value = {}, .error = util::Sprintf("provider not supported: %s", provider)};
}

}  // namespace

std::expected<std::unique_ptr<providers::SecretGetter>, util::Error> KubeClient(std::chrono::seconds) {
  return std::unexpected(util::Error("no Kubernetes API client configuration found"));
}

std::expected<std::vector<std::string>, util::Error> ParseInputSecrets(std::string_view input) {
  nlohmann::json j = nlohmann::json::parse(input, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected(util::Error("failed to unmarshal json input"));
  std::string version;
  if (auto v = j.find("version"); v != j.end()) {
    if (!v->is_string() && !v->is_null()) return std::unexpected(util::Error("failed to unmarshal json input"));
    if (v->is_string()) version = v->get<std::string>();
  }
  std::vector<std::string> secrets;
  if (auto s = j.find("secrets"); s != j.end() && !s->is_null()) {
    if (!s->is_array()) return std::unexpected(util::Error("failed to unmarshal json input"));
    for (const auto& h : *s) {
      if (!h.is_string()) return std::unexpected(util::Error("failed to unmarshal json input"));
      secrets.push_back(h.get<std::string>());
    }
  }
  if (version.substr(0, version.find('.')) != "1") {
    return std::unexpected(util::Errorf("incompatible protocol version %q", version));
  }
  if (secrets.empty()) return std::unexpected(util::Error("no secrets listed in input"));
  return secrets;
}

util::Error ReadSecrets(std::string_view input, std::string& output, const std::string& folder, bool withPrefixes,
                        const KubeClientFactory& kube) {
  auto handles = ParseInputSecrets(input);
  if (!handles) return handles.error();
  std::map<std::string, Result> answers;  // a handle listed twice keeps its last answer
  for (const std::string& h : *handles) {
    answers[h] = withPrefixes ? ReadWithPrefix(h, folder, kube) : providers::ReadSecretFile(folder, h);
  }
  std::string out = "{";
  bool first = true;
  for (const auto& [handle, r] : answers) {
    if (!first) out += ',';
    first = false;
    util::AppendJsonString(out, handle);
    out += ":{";
    if (!r.value.empty()) {
      out += "\"value\":";
      util::AppendJsonString(out, r.value);
    }
    if (!r.error.empty()) {
      if (!r.value.empty()) out += ',';
      out += "\"error\":";
      util::AppendJsonString(out, r.error);
    }
    out += '}';
  }
  out += '}';
  output = std::move(out);
  return {};
}

}  // namespace kelvane::secrethelper
