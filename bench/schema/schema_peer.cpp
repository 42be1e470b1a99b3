/*
 * Wraps libprotobuf messages in structs that callers hold only as incomplete types, which is why
 * the deleters are defined here, where the types are complete. Parsing fills a wrapper from the
 * bytes and serializing reads it back.
 */
#include "bench/schema/schema_peer.h"

#include "proto/process/agent.pb.h"

namespace kelvane::bench::schema_peer {

struct Proc {
  zephrel::taskwatch::CollectorProc m;
};

void ProcDeleter::operator()(Proc* p) const { delete p; }

ProcPtr Parse(std::string_view bytes) {
  ProcPtr p(new Proc);
  p->m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  return p;
}

std::string Serialize(const Proc& p) { return p.m.SerializeAsString(); }

bool ParseInto(Proc& p, std::string_view bytes) {
  // ParseFromArray clears the message first, so nothing of an earlier parse stays in a reused p.
  return p.m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

}  // namespace kelvane::bench::schema_peer

namespace kelvane::bench::schema_peer {

struct OrchestratorMessage {
  std::unique_ptr<google::protobuf::Message> m;
};

void OrchestratorDeleter::operator()(OrchestratorMessage* p) const { delete p; }

OrchestratorPtr ParseOrchestrator(Orchestrator kind, std::string_view bytes) {
  OrchestratorPtr p(new OrchestratorMessage);
  if (kind == Orchestrator::kPod) {
    p->m = std::make_unique<zephrel::taskwatch::CollectorPod>();
  } else {
    p->m = std::make_unique<zephrel::taskwatch::CollectorNode>();
  }
  // A non-null result therefore holds a message, which SerializeOrchestrator dereferences
  // unchecked.
  if (!p->m->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return nullptr;
  return p;
}

std::string SerializeOrchestrator(const OrchestratorMessage& m) { return m.m->SerializeAsString(); }

}  // namespace kelvane::bench::schema_peer
