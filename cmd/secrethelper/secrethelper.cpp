#include "cmd/secrethelper/secrethelper.h"

#include <filesystem>
#include <map>

#include "pkg/util/nlohmann/json.h"

#include "pkg/util/base64.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/kubernetes/apiserver/apiserver.h"
#include "pkg/util/kubernetes/apiserver/kubeclient.h"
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

// A handle without a provider: beneath the folder when one is given, else
// the path as written (made absolute from the working folder).
Result ReadFile(const std::string& folder, const std::string& handle, bool absolute) {
  if (!folder.empty()) return providers::ReadSecretFile(folder, handle);
  if (!absolute || handle.empty() || handle.front() == '/') return providers::ReadSecretPath(handle);
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(handle, ec);
  if (ec) return Result{.value = {}, .error = ec.message()};
  return providers::ReadSecretPath(abs.string());
}

Result ReadWithPrefix(const std::string& handle, const std::string& folder, const KubeClientFactory& kube) {
  const size_t at = handle.find('@');
  if (at == std::string::npos) return ReadFile(folder, handle, true);
  const std::string provider = handle.substr(0, at);
  const std::string id = handle.substr(at + 1);
  if (provider == "file") {
    // Without a folder, the path as written.
    if (folder.empty()) return providers::ReadSecretPath(id);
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

namespace {

// One secret through the API server's core API; its data decoded.
class APIServerSecrets final : public providers::SecretGetter {
 public:
  explicit APIServerSecrets(std::shared_ptr<apiserver::Client> c) : client_(std::move(c)) {}

  std::expected<std::map<std::string, std::string>, util::Error> GetSecret(const std::string& ns,
                                                                           const std::string& name) override {
    auto obj = client_->Get(apiserver::kSecrets, ns, name);
    if (!obj) return std::unexpected(obj.error());
    std::map<std::string, std::string> out;
    auto data = obj->find("data");
    if (data == obj->end() || !data->is_object()) return out;
    for (const auto& [key, value] : data->items()) {
      if (!value.is_string()) continue;
      auto decoded = util::Base64StdEncoding().Decode(value.get<std::string>());
      if (!decoded) return std::unexpected(util::Errorf("invalid data of key %s in secret %s/%s", key, ns, name));
      out.emplace(key, std::move(*decoded));
    }
    return out;
  }

 private:
  std::shared_ptr<apiserver::Client> client_;
};

}  // namespace

std::expected<std::unique_ptr<providers::SecretGetter>, util::Error> KubeClient(std::chrono::seconds timeout) {
  auto conf = apiserver::getClientConfig(timeout);
  if (!conf) return std::unexpected(conf.error());
  auto client = apiserver::Client::New(*conf);
  if (!client) return std::unexpected(client.error());
  return std::make_unique<APIServerSecrets>(std::move(*client));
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
    answers[h] = withPrefixes ? ReadWithPrefix(h, folder, kube) : ReadFile(folder, h, false);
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
