#include "pkg/metadata/v5/v5.h"

#include "pkg/config/config.h"
#include "pkg/config/container_roots.h"
#include "pkg/config/keys.h"
#include "pkg/util/json_writer.h"
#include "pkg/vitalis/vitalis.h"

namespace kelvane::metadata::v5 {

std::expected<std::string, util::Error> Payload::MarshalJSON() const { return write(""); }

std::expected<std::string, util::Error> Payload::MarshalIndentedJSON() const { return write("  "); }

std::expected<std::string, util::Error> Payload::write(const std::string& indent) const {
  std::string out;
  util::JsonWriter w(out, util::JsonWriterOptions{.indent = indent});
  w.BeginObject();
  w.Field("apiKey", Common.APIKey);
  w.Field("agentVersion", Common.AgentVersion);
  w.Field("uuid", Common.UUID);
  w.Field("internalHostname", Common.InternalHostname);
  Host.WriteFields(w);
  w.Key("resources").BeginObject();
  w.Key("processes").Null();
  w.Key("meta").Null();
  w.EndObject();
  w.Field("vitalis", vitalis::MarshalInfo(Vitalis.get()));
  w.EndObject();
  if (util::Error err = w.Finish()) return std::unexpected(err);
  return out;
}

std::expected<std::vector<std::unique_ptr<marshaler::AbstractMarshaler>>, util::Error> Payload::SplitPayload(
    int) const {
  return std::unexpected(util::Error("V5 Payload splitting is not implemented"));
}

std::expected<marshaler::Payloads, util::Error> Payload::MarshalSplitCompress(marshaler::BufferContext&) const {
  return std::unexpected(util::Error("V5 Payload MarshalSplitCompress is not implemented"));
}

std::unique_ptr<Payload> GetPayload(const util::Context& ctx, const hostname::HostnameData& hn) {
  auto p = std::make_unique<Payload>();
  p->Common = common::GetPayload(hn.Hostname);
  p->Host = host::GetPayload(ctx, hn);
  if (config::Global().GetBool("enable_vitalis")) {
    // The host's, in the tree the status page's host record is read in.
    p->Vitalis =
        std::make_shared<const vitalis::Info>(vitalis::GetVitalisInfo(config::ContainerRoots(config::Global())));
  }
  return p;
}

}  // namespace kelvane::metadata::v5
