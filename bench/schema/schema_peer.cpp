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
  return p.m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

}  // namespace kelvane::bench::schema_peer
