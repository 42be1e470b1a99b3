// The agent's one client of the Kubernetes API server: made on first use,
// connected lazily behind the retrier "apiserver" (1 s doubling to 5 min),
// and ready only once it may list events (and, with metadata tags on,
// services, pods and nodes).
//
//   auto cl = apiserver::GetAPIClient();           // the client, or the retrier's error
//   if (!cl) return cl.error();
//   auto labels = (*cl)->NodeLabels("node-1");
//   auto ns = (*cl)->InformerFactory->InformerFor(apiserver::kNamespaces);
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/util/clock.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"
#include "pkg/util/kubernetes/apiserver/informer.h"
#include "pkg/util/kubernetes/apiserver/kubeclient.h"
#include "pkg/util/kubernetes/kubelet/pod.h"
#include "pkg/util/mutex.h"
#include "pkg/util/retry/retry.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::apiserver {

// "entity not found", "entity is empty", "not Leader": compared by identity.
const util::Error& EntityNotFoundError();
const util::Error& EntityEmptyError();
const util::Error& NotLeaderError();

// While set, the permission probes all run (the self-diagnosis sets it).
extern std::atomic<bool> isDiagnose;

using InformerName = std::string;

// One collection of events (RunEventCollection's results).
struct EventCollection {
  std::vector<std::shared_ptr<Object>> events;
  std::string resourceVersion;
  util::Time lastListTime;
  util::Error err;
};

enum class OpenShiftAPILevel { NewAPIGroups, LegacyOAPI, NoAPI };
std::string ToString(OpenShiftAPILevel l);  // "new apiGroups", "legacy OAPI", "no API"

class APIClient {
 public:
  explicit APIClient(int64_t timeoutSeconds) : timeoutSeconds(timeoutSeconds) {}

  std::shared_ptr<SharedInformerFactory> InformerFactory;
  std::shared_ptr<SharedInformerFactory> UnassignedPodInformerFactory;
  // With the admission controller: the certificate secret (in the
  // resources namespace) and the webhook configuration, by name.
  std::shared_ptr<SharedInformerFactory> CertificateSecretInformerFactory;
  std::shared_ptr<SharedInformerFactory> WebhookConfigInformerFactory;
  // The vertical pod autoscaler client, always; the dynamic and discovery
  // clients with the admission controller or compliance. One REST client
  // serves every group: they are clients over the same configuration.
  std::shared_ptr<Client> VPAClient;
  std::shared_ptr<Client> DynamicCl;
  std::shared_ptr<Client> DiscoveryCl;
  // The custom resources' clients and informers, when they are watched.
  std::shared_ptr<Client> BPAClient;
  std::shared_ptr<SharedInformerFactory> BPAInformerFactory;
  std::shared_ptr<Client> ZRClient;
  std::shared_ptr<SharedInformerFactory> ZRInformerFactory;
  std::shared_ptr<Client> Cl;
  const int64_t timeoutSeconds;

  // ---- resources ----
  // Every object of a kind, one unpaged list; an empty list on failure.
  std::expected<std::vector<Object>, util::Error> ListAll(const Resource& r);
  std::expected<std::vector<Object>, util::Error> GetNodes() { return ListAll(kNodes); }
  std::expected<std::vector<Object>, util::Error> GetPods() { return ListAll(kPods); }
  std::expected<std::vector<Object>, util::Error> GetServices() { return ListAll(kServices); }
  std::expected<std::vector<Object>, util::Error> GetEndpoints() { return ListAll(kEndpoints); }
  std::expected<std::vector<Object>, util::Error> GetNamespaces() { return ListAll(kNamespaces); }
  std::expected<std::vector<Object>, util::Error> GetConfigMaps() { return ListAll(kConfigMaps); }
  std::expected<std::vector<Object>, util::Error> GetSecrets() { return ListAll(kSecrets); }
  std::expected<std::vector<Object>, util::Error> GetPersistentVolumes() { return ListAll(kPersistentVolumes); }
  std::expected<std::vector<Object>, util::Error> GetPersistentVolumeClaims() {
    return ListAll(kPersistentVolumeClaims);
  }
  std::expected<std::vector<Object>, util::Error> GetDaemonSets() { return ListAll(kDaemonSets); }
  std::expected<std::vector<Object>, util::Error> GetReplicaSets() { return ListAll(kReplicaSets); }
  std::expected<std::vector<Object>, util::Error> GetDeployments() { return ListAll(kDeployments); }
  std::expected<std::vector<Object>, util::Error> GetStatefulSets() { return ListAll(kStatefulSets); }
  std::expected<std::vector<Object>, util::Error> GetJobs() { return ListAll(kJobs); }
  std::expected<std::vector<Object>, util::Error> GetCronJobsV1B1() { return ListAll(kCronJobsV1B1); }
  std::expected<std::vector<Object>, util::Error> GetCronJobsV1() { return ListAll(kCronJobsV1); }
  std::expected<std::vector<Object>, util::Error> GetIngressesExtV1B1() { return ListAll(kIngressesExtV1B1); }
  std::expected<std::vector<Object>, util::Error> GetIngressesNetV1() { return ListAll(kIngressesNetV1); }
  std::expected<Object, util::Error> ComponentStatuses();
  // The node's labels (an empty map when it has none).
  std::expected<std::map<std::string, std::string>, util::Error> NodeLabels(const std::string& nodeName);
  std::expected<std::string, util::Error> GetNodeForPod(const util::Context& ctx, const std::string& ns,
                                                        const std::string& pod);
  util::Error GetRESTObject(const std::string& path, Object* out);
  std::expected<bool, util::Error> IsAPIServerReady(const util::Context& ctx);
  OpenShiftAPILevel DetectOpenShiftAPILevel();
  std::expected<Object, util::Error> GetVersion();

  // ---- event collection and its resume token ----
  struct Token {
    std::string value;
    util::Time time;
    util::Error err;
  };
  Token GetTokenFromConfigmap(const std::string& tokenName);
  util::Error UpdateTokenInConfigmap(const std::string& tokenName, const std::string& tokenValue, util::Time t);
  EventCollection RunEventCollection(const std::string& resourceVersion, util::Time lastListTime,
                                     int64_t readTimeoutSeconds, int64_t limit, int64_t resyncPeriodSeconds,
                                     const std::string& fieldSelector);

  // ---- service mapping ----
  util::Error NodeMetadataMapping(const std::string& nodeName, const std::vector<kubelet::PodPtr>& pods);

  // The attempt the retrier runs (exposed for the tests).
  util::Error connect();
  util::Error checkResourcesAuth();
  retry::Retrier initRetry;

 private:
  std::expected<Object, util::Error> getOrCreateConfigMap(const std::string& name, const std::string& ns);
  EventCollection listForEventResync(int64_t readTimeout, int64_t limit, const std::string& fieldSelector);

  util::Mutex connectMu_;  // one attempt at a time
  bool connected_ GUARDED_BY(connectMu_) = false;
};

// A field selector's value with "\\", "," and "=" escaped.
std::string EscapeFieldSelectorValue(std::string_view v);

// The node of that name; a failure is logged at error level ("Can't get
// node from the API server: %s") and returned.
std::expected<Object, util::Error> GetNode(APIClient& client, const std::string& nodeName);

// The client configuration the agent uses (kubeconfig or in-cluster, with
// the agent's TLS settings) and the given request timeout.
std::expected<ClientConfig, util::Error> getClientConfig(std::chrono::seconds timeout);

std::expected<std::shared_ptr<APIClient>, util::Error> GetAPIClient();
std::expected<std::shared_ptr<APIClient>, util::Error> WaitForAPIClient(const util::Context& ctx);
// Waits for each running informer to sync within `kube_cache_sync_timeout_seconds`.
util::Error SyncInformers(const std::map<InformerName, std::shared_ptr<SharedInformer>>& informers);

// The matched events newer than `stored` (exposed for the tests).
std::vector<std::shared_ptr<Object>> diffEvents(int64_t stored, const std::vector<std::shared_ptr<Object>>& events);
// "check resources failed: %s" over the messages, or none.
util::Error aggregateCheckResourcesErrors(const std::vector<std::string>& messages);

// The diagnosis "Kubernetes API Server availability".
util::Error diagnose();
void RegisterAPIServerComponents();

// Drops the process-wide client (tests).
void ResetAPIClientForTest();

}  // namespace kelvane::apiserver
