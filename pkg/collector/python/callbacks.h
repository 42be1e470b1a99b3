// The agent's callbacks that the scripting runtime's modules call (see
// runbridge/runbridge.h for their C types), registered at runtime start by
// RegisterCallbackModules. Each copies what it needs from its arguments,
// which stay the runtime's; none throws or ends the process.
//
//   RegisterCallbackModules(rb);     // before init(rb)
//   SubmitMetric(id, 0, name, 1.5, tags, host, 0);   // what aggregator.submit_metric does
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "runbridge/runbridge.h"

namespace kelvane::collector::python {

// A C text as a string; null reads as "".
inline std::string FromC(const char* s) { return s ? std::string(s) : std::string(); }

void RegisterCallbackModules(runbridge_s* rb);

// aggregator
void SubmitMetric(char* checkID, int32_t metricType, char* name, double value, char** tags, char* hostname,
                  uint8_t flushFirstValue);
void SubmitServiceCheck(char* checkID, char* name, int32_t status, char** tags, char* hostname, char* message);
void SubmitEvent(char* checkID, event_record_t* event);
void SubmitHistogramBucket(char* checkID, char* name, int64_t value, float lowerBound, float upperBound,
                           int32_t monotonic, char* hostname, char** tags, uint8_t flushFirstValue);
void SubmitEventPlatformEvent(char* checkID, char* rawEvent, char* eventType);

// topology, telemetry, health, transaction, state
void SubmitComponent(char* checkID, instance_ref_t* instance, char* externalID, char* componentType, char* json);
void SubmitRelation(char* checkID, instance_ref_t* instance, char* sourceID, char* targetID, char* relationType,
                    char* json);
void SubmitStartSnapshot(char* checkID, instance_ref_t* instance);
void SubmitStopSnapshot(char* checkID, instance_ref_t* instance);
void SubmitDelete(char* checkID, instance_ref_t* instance, char* topologyElementID);
void SubmitTopologyEvent(char* checkID, char* json);
void SubmitRawMetricsData(char* checkID, char* name, float value, char** tags, char* hostname, int64_t timestamp);
void SubmitHealthCheckData(char* checkID, stream_ref_t* stream, char* json);
void SubmitHealthStartSnapshot(char* checkID, stream_ref_t* stream, int32_t expirySeconds,
                               int32_t repeatIntervalSeconds);
void SubmitHealthStopSnapshot(char* checkID, stream_ref_t* stream);
void StartTransaction(char* checkID);
void StopTransaction(char* checkID);
void DiscardTransaction(char* checkID, char* reason);
void SetTransactionState(char* checkID, char* key, char* value);
void SetState(char* checkID, char* key, char* value);
char* GetState(char* checkID, char* key);

// agent utilities
void LogMessage(char* message, int level);
void GetVersion(char** out);
void GetPid(char** out);
void GetSubprocessOutput(char** argv, char** env, char** stdoutText, char** stderrText, int32_t* exitCode,
                         char** error);
void GetHostname(char** out);
void GetClusterName(char** out);
void GetCreateTime(char** out);
double getProcessStartTime();
uint8_t TracemallocEnabled();
void Headers(char** out);
void GetConfig(char* key, char** out);
void SetExternalTags(char* hostname, char* sourceType, char** tags);
void SetCheckMetadata(char* checkID, char* name, char* value);
void WritePersistentCache(char* key, char* value);
char* ReadPersistentCache(char* key);
char** Tags(char* entityID, int32_t cardinality);
int32_t IsContainerExcluded(char* name, char* image, char* ns);
// Keeps the shared metric filter for IsContainerExcluded (start-up calls it once).
void initContainerFilter();
void GetKubeletConnectionInfo(char** out);

// SQL obfuscation (zephrel_agent.obfuscate_sql and obfuscate_sql_exec_plan):
// the result, or null with the reason in *error. The obfuscator is made
// from `apm_config.obfuscation` on the first call of either.
char* ObfuscateSQL(char* query, char* options, char** error);
char* ObfuscateSQLExecPlan(char* plan, uint8_t normalize, char** error);

// What checks reported through SetCheckMetadata and SetExternalTags, kept
// here until the metadata payloads send them.
struct ExternalHostTags {
  std::string hostname;
  std::string sourceType;
  std::vector<std::string> tags;
};
std::map<std::string, std::string> CheckMetadataOf(const std::string& checkID);
std::vector<ExternalHostTags> TakeExternalHostTags();

// Kills every command GetSubprocessOutput still runs (their whole process
// groups); commands started afterwards run normally.
void TerminateRunningProcesses();

// How long one command may run before its process group is killed.
inline constexpr std::chrono::seconds kSubprocessTimeLimit{300};
// A shorter limit (tests); zero restores kSubprocessTimeLimit.
void SetSubprocessTimeLimitForTest(std::chrono::milliseconds limit);
// Where Tags takes its array from (tests); null restores malloc.
void SetTagsAllocatorForTest(void* (*alloc)(size_t));

}  // namespace kelvane::collector::python
