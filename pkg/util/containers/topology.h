// The container topology records of the container checks: one per
// container of a runtime, with its mounts (as in the OCI runtime
// configuration) and state, and the interface of the runtimes that list
// them.
//
//   auto list = du->GetContainers(ctx);             // Docker: exited and excluded ones too
//   std::string doc = containers::spec::ToJSON(list->front());
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace kelvane::containers::spec {

// A mount of the OCI runtime configuration.
struct Mount {
  std::string Destination, Type, Source;
  std::vector<std::string> Options;
};

struct Container {
  std::string Name, Runtime, ID, Image;
  std::vector<Mount> Mounts;
  std::string State;
};

class ContainerUtil {
 public:
  virtual ~ContainerUtil() = default;
  [[nodiscard]] virtual std::expected<std::vector<Container>, util::Error> GetContainers(const util::Context& ctx) = 0;
};

// {"name","runtime","id","image" (left out when empty),"mounts","state"
// (left out when empty)}; a mount's "type", "source" and "options" are
// left out when empty.
std::string ToJSON(const Container& c);

}  // namespace kelvane::containers::spec
