// Reading Kubernetes objects (the API server's JSON) into the orchestrator
// payload's records.
//
//   auto md = orchestrator::ExtractMetadata(obj["metadata"]);   // process::Metadata
//   int64_t mem = orchestrator::QuantityValue(node["status"]["capacity"]["memory"], false);
//   int64_t cpu = orchestrator::QuantityValue(node["status"]["capacity"]["cpu"], true);  // millicores
//   std::string manifest = orchestrator::EncodeManifest(obj);
//
//   auto msgs = orchestrator::ProcessPodList(pods, groupID, "", clusterID, cfg, tagger);
#pragma once

#include "pkg/util/nlohmann/json.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/orchestrator/config/config.h"
#include "pkg/schema/body.h"
#include "pkg/util/error.h"
#include "proto/process/agent.kv.h"

namespace kelvane::orchestrator {

namespace process = ::kelvane::relaypack::process;
using Json = nlohmann::json;
using ObjectPtr = std::shared_ptr<const Json>;

// ASCII lower case.
std::string ToLower(std::string_view s);

// ---- fields of a JSON object (absent or of another type: the zero value) ----
const Json& Field(const Json& obj, std::string_view key);  // a null value when absent
std::string Str(const Json& obj, std::string_view key);
int64_t Int(const Json& obj, std::string_view key);
int32_t Int32(const Json& obj, std::string_view key);
bool Bool(const Json& obj, std::string_view key);
bool Has(const Json& obj, std::string_view key);  // present and not null
std::vector<std::string> Strings(const Json& obj, std::string_view key);

// A time in whole seconds since the Unix epoch; 0 for an absent, zero or
// unreadable time.
int64_t UnixSeconds(const Json& t);

// A quantity ("1500m", "16Gi", "1e3", "0.5") in whole units, or in
// thousandths with `milli`, rounded up; nothing when it does not parse.
std::optional<int64_t> ParseQuantity(std::string_view q, bool milli);
// The same for a JSON value (a text or a number); an unreadable one counts
// 0 and is logged.
int64_t QuantityValue(const Json& q, bool milli);

// The object's JSON text, compact, with "<", ">", "&", U+2028 and U+2029
// escaped as the API server's own encoder writes them.
std::string EncodeManifest(const Json& obj);

// Name, namespace, uid, resource version, times, labels and annotations
// as "key:value", finalizers, owner references.
process::Metadata ExtractMetadata(const Json& metadata);
// "key:value" for every entry.
std::vector<std::string> mapToTags(const Json& m);

// ---- pods ----
// The tags of an entity, as the tagger gives them.
using PodTagger = std::function<std::expected<std::vector<std::string>, util::Error>(std::string_view entity)>;

// The status column of a pod, as the command-line tool prints it.
std::string ComputeStatus(const Json& pod);
std::string GetConditionMessage(const Json& pod);
process::Pod extractPodMessage(const Json& pod);
std::string generateUniqueStaticPodHash(std::string_view host, std::string_view pod, std::string_view ns,
                                        std::string_view cluster);

// The collector pod messages of the changed pods, `MaxPerMessage` to a
// message. Unchanged pods are skipped through the resource-version cache;
// the pods given are not changed (each kept pod is worked on in a copy).
std::vector<process::CollectorPod> ProcessPodList(const std::vector<ObjectPtr>& pods, int32_t groupID,
                                                  const std::string& hostName, const std::string& clusterID,
                                                  const config::OrchestratorConfig& cfg, const PodTagger& tagger);

}  // namespace kelvane::orchestrator
