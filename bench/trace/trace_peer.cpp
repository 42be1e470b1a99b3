/*
 * Copies trace records field by field into a generated protobuf message and encodes that message
 * to bytes. Build does the copying, so a caller can time Serialize alone.
 */
#include "bench/trace/trace_peer.h"

#include "trace_payload.pb.h"

namespace kelvane::bench::trace_peer {

struct Payload {
  model::TracePayload msg;
};

// Defined here because the header only declares Payload, and delete needs the complete type.
void PayloadDeleter::operator()(Payload* p) const { delete p; }

std::unique_ptr<Payload, PayloadDeleter> Build(const trace::pb::Traces& traces) {
  std::unique_ptr<Payload, PayloadDeleter> p(new Payload);
  p->msg.set_hostname("host-1");
  p->msg.set_env("production");
  for (const auto& tr : traces) {
    model::APITrace* t = p->msg.add_traces();
    // Takes the ID from the first span, so no trace may be empty.
    t->set_traceid(tr[0]->TraceID);
    for (const auto& s : tr) {
      model::Span* o = t->add_spans();
      o->set_service(s->Service);
      o->set_name(s->Name);
      o->set_resource(s->Resource);
      o->set_traceid(s->TraceID);
      o->set_spanid(s->SpanID);
      o->set_parentid(s->ParentID);
      o->set_start(s->Start);
      o->set_duration(s->Duration);
      o->set_error(s->Error);
      // Meta and Metrics must both be set.
      for (const auto& e : *s->Meta) (*o->mutable_meta())[e.key] = e.value;
      for (const auto& e : *s->Metrics) (*o->mutable_metrics())[e.key] = e.value;
      o->set_type(s->Type);
    }
  }
  return p;
}

std::string Serialize(const Payload& p) { return p.msg.SerializeAsString(); }

}  // namespace kelvane::bench::trace_peer
