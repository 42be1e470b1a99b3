// The agent's own client of the Kubernetes API server's REST interface,
// over pkg/util/http: configuration from a kubeconfig file or from the
// pod's service account, JSON objects, list (with paging and selectors),
// get, create, update, delete and watch (a stream of JSON lines).
//
//   auto cfg = apiserver::ConfigFromKubeconfig("/home/me/.kube/config");
//   auto cl = apiserver::Client::New(*cfg);
//   auto pods = (*cl)->List(apiserver::kPods, "", {.fieldSelector = "spec.nodeName=node-1"});
//   auto cm = (*cl)->Get(apiserver::kConfigMaps, "kube-system", "zephreltoken");
//   if (!cm && apiserver::IsNotFound(cm.error())) ...
#pragma once

// Objects are nlohmann::json values; the whole header is needed by every
// user that holds them in lists.
#include "pkg/util/nlohmann/json.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/context.h"
#include "pkg/util/duration.h"
#include "pkg/util/error.h"

namespace kelvane::http {
class Client;
}

namespace kelvane::apiserver {

using Object = nlohmann::json;

// A kind of resource as the REST paths name it: the names are literals
// (the known kinds below, the checks' tables), so that the constants need
// no construction at start.
struct Resource {
  std::string_view group;  // "" for the core group
  std::string_view version;
  std::string_view resource;  // plural, lower case
  bool namespaced = true;
};

inline constexpr Resource kPods{"", "v1", "pods", true};
inline constexpr Resource kServices{"", "v1", "services", true};
inline constexpr Resource kEndpoints{"", "v1", "endpoints", true};
inline constexpr Resource kEvents{"", "v1", "events", true};
inline constexpr Resource kConfigMaps{"", "v1", "configmaps", true};
inline constexpr Resource kSecrets{"", "v1", "secrets", true};
inline constexpr Resource kNodes{"", "v1", "nodes", false};
inline constexpr Resource kNamespaces{"", "v1", "namespaces", false};
inline constexpr Resource kComponentStatuses{"", "v1", "componentstatuses", false};
inline constexpr Resource kPersistentVolumes{"", "v1", "persistentvolumes", false};
inline constexpr Resource kPersistentVolumeClaims{"", "v1", "persistentvolumeclaims", true};
inline constexpr Resource kDaemonSets{"apps", "v1", "daemonsets", true};
inline constexpr Resource kReplicaSets{"apps", "v1", "replicasets", true};
inline constexpr Resource kDeployments{"apps", "v1", "deployments", true};
inline constexpr Resource kStatefulSets{"apps", "v1", "statefulsets", true};
inline constexpr Resource kJobs{"batch", "v1", "jobs", true};
inline constexpr Resource kCronJobsV1B1{"batch", "v1beta1", "cronjobs", true};
inline constexpr Resource kCronJobsV1{"batch", "v1", "cronjobs", true};
inline constexpr Resource kIngressesExtV1B1{"extensions", "v1beta1", "ingresses", true};
inline constexpr Resource kIngressesNetV1{"networking.k8s.io", "v1", "ingresses", true};
inline constexpr Resource kHorizontalPodAutoscalers{"autoscaling", "v2beta1", "horizontalpodautoscalers", true};
// The agent's own custom resources, in its API group.
inline constexpr const char* kCustomResourceGroup = "kelvane.com";
inline constexpr Resource kBrimlinePodAutoscalers{kCustomResourceGroup, "v1alpha1", "brimlinepodautoscalers", true};
inline constexpr Resource kZephrelMetrics{kCustomResourceGroup, "v1alpha1", "zephrelmetrics", true};

// How to reach and authenticate to the API server.
struct ClientConfig {
  std::string host;  // "https://10.0.0.1:443"
  std::string bearerToken;
  std::string tokenFile;  // read at each connection when set (rotated tokens)
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  bool insecure = false;  // no verification of the server certificate
  std::string contentType = "application/json";
  util::Duration timeout{};  // per request; 0 = none (watches never have one)
  // The API group and version the client's discovery requests are set up
  // for: the core group ("") at "v1".
  std::string apiGroup;
  std::string apiVersion = "v1";
  // Files written from inline kubeconfig data; removed with the config's last copy.
  std::shared_ptr<std::vector<std::string>> ownedFiles;
};

// The kubeconfig file's current context: server, CA, client certificate
// and key, token (inline data is written to private files).
std::expected<ClientConfig, util::Error> ConfigFromKubeconfig(const std::string& path);

// Where the in-cluster configuration comes from.
struct InClusterSource {
  std::string host;  // empty: $KUBERNETES_SERVICE_HOST
  std::string port;  // empty: $KUBERNETES_SERVICE_PORT
  std::string accountDir = "/var/run/secrets/kubernetes.io/serviceaccount";
};
// The pod's service account: the server from the environment, its token
// and CA certificate files.
std::expected<ClientConfig, util::Error> InClusterConfig(const InClusterSource& src = {});

// The API server's refusal, as its Status object tells it.
class StatusError final : public util::ErrorNode {
 public:
  StatusError(int code, std::string reason, std::string message, std::string group = {}, std::string kind = {})
      : code_(code),
        reason_(std::move(reason)),
        message_(std::move(message)),
        group_(std::move(group)),
        kind_(std::move(kind)) {}
  std::string Message() const override { return message_; }
  int code() const { return code_; }
  const std::string& reason() const { return reason_; }
  // The Status details' group and kind (for a refusal without details,
  // the group and resource of the request).
  const std::string& group() const { return group_; }
  const std::string& kind() const { return kind_; }

 private:
  int code_;
  std::string reason_;
  std::string message_;
  std::string group_;
  std::string kind_;
};

// The Status reason of an error ("NotFound", "Conflict", "Expired",
// "Forbidden", ...), empty when it is no API server refusal.
std::string ReasonForError(const util::Error& err);
bool IsNotFound(const util::Error& err);
bool IsConflict(const util::Error& err);
bool IsForbidden(const util::Error& err);
bool IsUnauthorized(const util::Error& err);
// Reason "Expired" or "Gone" (a resource version the server no longer keeps).
bool IsExpired(const util::Error& err);
// The error of a failed exchange: the Status in `body` when it is one,
// else one made from the code.
util::Error StatusFromResponse(int code, std::string_view body, std::string_view what);

struct ListOptions {
  std::string labelSelector;
  std::string fieldSelector;
  std::string resourceVersion;
  std::string continueToken;
  int64_t limit = 0;
  int64_t timeoutSeconds = 0;  // server side
  bool allowWatchBookmarks = false;
};

struct ObjectList {
  std::vector<Object> items;
  std::string resourceVersion;
  std::string continueToken;
};

struct WatchEvent {
  std::string type;  // ADDED, MODIFIED, DELETED, BOOKMARK, ERROR
  std::shared_ptr<Object> object;
};

// Splits a watch stream into lines and decodes each into an event.
// Exposed for the benchmarks and the tests.
class WatchDecoder {
 public:
  // Feeds a piece of the stream; calls `onEvent` for each complete line.
  // False when `onEvent` asked to stop or a line was not a watch event
  // (error() says which).
  bool Feed(std::string_view piece, const std::function<bool(WatchEvent&&)>& onEvent);
  const util::Error& error() const { return err_; }

 private:
  std::string pending_;
  util::Error err_;
};
// A JSON text as nlohmann's parser reads it, through a faster reader for the
// common case; an error when it is not JSON or nests deeper than
// util::kMaxJSONDepth levels.
std::expected<Object, util::Error> DecodeJSON(std::string_view text);
// The same, a discarded value on error.
Object ParseJSON(std::string_view text);
// One watch line decoded.
std::expected<WatchEvent, util::Error> DecodeWatchLine(std::string_view line);

// The API server's warnings ("Warning" headers of code 299) are logged,
// but for the deprecation of ComponentStatus. The text to log, if any.
std::optional<std::string> WarningToLog(std::string_view header);
void HandleWarningHeader(std::string_view header);

// Metadata fields of an object; empty when absent.
std::string NamespaceOf(const Object& o);
std::string NameOf(const Object& o);
std::string ResourceVersionOf(const Object& o);
std::string UIDOf(const Object& o);

// One path segment, percent-escaped (a name never changes the path).
std::string PathSegment(std::string_view s);

class Client {
 public:
  static std::expected<std::shared_ptr<Client>, util::Error> New(ClientConfig cfg);
  ~Client();

  const ClientConfig& config() const { return cfg_; }
  // The path of a collection (name empty) or of one object.
  static std::string ResourcePath(const Resource& r, std::string_view ns, std::string_view name = {});

  [[nodiscard]] std::expected<Object, util::Error> Get(const Resource& r, std::string_view ns, std::string_view name,
                                                       const util::Context& ctx = util::Background());
  [[nodiscard]] std::expected<ObjectList, util::Error> List(const Resource& r, std::string_view ns,
                                                            const ListOptions& opts = {},
                                                            const util::Context& ctx = util::Background());
  [[nodiscard]] std::expected<Object, util::Error> Create(const Resource& r, std::string_view ns, const Object& obj,
                                                          const util::Context& ctx = util::Background());
  // A PUT of the whole object; its metadata.resourceVersion makes the
  // server refuse a stale copy with "Conflict".
  [[nodiscard]] std::expected<Object, util::Error> Update(const Resource& r, std::string_view ns, const Object& obj,
                                                          const util::Context& ctx = util::Background());
  [[nodiscard]] util::Error Delete(const Resource& r, std::string_view ns, std::string_view name,
                                   const util::Context& ctx = util::Background());
  // A GET of an absolute path; the body of a success status, else the
  // status error.
  [[nodiscard]] std::expected<std::string, util::Error> GetPath(std::string_view path,
                                                                const util::Context& ctx = util::Background());
  // Watches the collection until the stream ends (no error), the context
  // ends, `onEvent` returns false (no error), or the stream breaks.
  // A refused watch gives its status error.
  [[nodiscard]] util::Error Watch(const Resource& r, std::string_view ns, const ListOptions& opts,
                                  const util::Context& ctx, const std::function<bool(WatchEvent&&)>& onEvent);

  // Requests sent so far (tests, benchmarks).
  uint64_t Requests() const;

 private:
  explicit Client(ClientConfig cfg);
  struct Exchange;
  std::expected<std::string, util::Error> Send(std::string_view method, const std::string& path,
                                               const std::string* body, const util::Context& ctx,
                                               std::string_view what);
  std::vector<std::pair<std::string, std::string>> Headers() const;

  ClientConfig cfg_;
  std::unique_ptr<http::Client> http_;
  std::unique_ptr<http::Client> stream_;
  std::shared_ptr<std::atomic<uint64_t>> requests_;
};

}  // namespace kelvane::apiserver
