// The v5 host metadata payload: the common part, the host part and, with
// `enable_vitalis`, the host facts as a JSON text in a JSON string.
//
//   auto p = v5::GetPayload(ctx, hostnameData);
//   auto json = p->MarshalJSON();        // compact, keys in their fixed order
//   serializer->SendHostMetadata(*p);    // sent whole: it is never split
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "pkg/metadata/common/common.h"
#include "pkg/metadata/host/host.h"
#include "pkg/serializer/marshaler/marshaler.h"
#include "pkg/util/context.h"
#include "pkg/util/hostname/hostname.h"

namespace kelvane::vitalis {
struct Info;
}

namespace kelvane::metadata::v5 {

class Payload final : public marshaler::JSONMarshaler {
 public:
  common::Payload Common;
  host::Payload Host;
  // The host facts; null when they are off.
  std::shared_ptr<const vitalis::Info> Vitalis;

  [[nodiscard]] std::expected<std::string, util::Error> MarshalJSON() const override;
  // The same document indented, as the flare keeps it.
  [[nodiscard]] std::expected<std::string, util::Error> MarshalIndentedJSON() const;
  // "V5 Payload splitting is not implemented"
  [[nodiscard]] std::expected<std::vector<std::unique_ptr<marshaler::AbstractMarshaler>>, util::Error> SplitPayload(
      int times) const override;
  // "V5 Payload MarshalSplitCompress is not implemented"
  [[nodiscard]] std::expected<marshaler::Payloads, util::Error> MarshalSplitCompress(
      marshaler::BufferContext& ctx) const override;

 private:
  std::expected<std::string, util::Error> write(const std::string& indent) const;
};

std::unique_ptr<Payload> GetPayload(const util::Context& ctx, const hostname::HostnameData& hn);

}  // namespace kelvane::metadata::v5
