// libprotobuf's generated CollectorProc of the agent's collector schema,
// behind a small interface so that no protobuf header reaches the
// benchmark file.
//
//   auto peer = schema_peer::Parse(bytes);     // the same message
//   std::string out = schema_peer::Serialize(*peer);
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kelvane::bench::schema_peer {

struct Proc;
struct ProcDeleter {
  void operator()(Proc* p) const;
};
using ProcPtr = std::unique_ptr<Proc, ProcDeleter>;

ProcPtr Parse(std::string_view bytes);
std::string Serialize(const Proc& p);
// Parses into a reused message; false on bad input.
bool ParseInto(Proc& p, std::string_view bytes);

}  // namespace kelvane::bench::schema_peer

namespace kelvane::bench::schema_peer {

// libprotobuf's CollectorPod or CollectorNode of the same schema file.
enum class Orchestrator { kPod, kNode };
struct OrchestratorMessage;
struct OrchestratorDeleter {
  void operator()(OrchestratorMessage* p) const;
};
using OrchestratorPtr = std::unique_ptr<OrchestratorMessage, OrchestratorDeleter>;

// A new message of the kind parsed from bytes; null on bad input.
OrchestratorPtr ParseOrchestrator(Orchestrator kind, std::string_view bytes);
std::string SerializeOrchestrator(const OrchestratorMessage& m);

}  // namespace kelvane::bench::schema_peer
