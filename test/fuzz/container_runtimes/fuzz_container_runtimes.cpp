// The decoders of what container engines send: the Docker engine's
// inspect, list and event documents, the OCI runtime configuration,
// containerd's task metrics payload and event payloads, and the disk
// quantities of the engine's storage figures. Every input is refused with
// an error or read; nothing crashes.
//
// Input: one byte choosing the decoder, then the document.
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/util/containerd/containerd.h"
#include "pkg/util/containerd/grpc/grpc.h"
#include "pkg/util/containerd/metrics.h"
#include "pkg/util/docker/storage.h"
#include "pkg/util/docker/types.h"
#include "pkg/workloadmeta/collectors/docker/docker.h"
#include "test/fuzz/driver/fuzz_check.h"

namespace docker = kelvane::docker;
namespace containerd = kelvane::containerd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view doc(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 7) {
    case 0: {
      auto c = docker::DecodeInspect(doc);
      if (c) {
        KELVANE_FUZZ_CHECK(!c->ID.empty(), "an inspect record without ID was accepted");
        (void)kelvane::workloadmeta::collectors::docker::extractPorts(*c);
        (void)kelvane::workloadmeta::collectors::docker::extractEnvVars(c->Config.Env);
      }
      break;
    }
    case 1:
      (void)docker::DecodeContainerList(doc);
      break;
    case 2:
      (void)docker::DecodeEventMessage(doc);
      break;
    case 3: {
      auto q = docker::parseDiskQuantity(doc);
      (void)q;
      break;
    }
    case 4:
      (void)containerd::DecodeSpec(doc);
      break;
    case 5: {
      for (auto type : {containerd::kCgroupV1MetricsType, containerd::kCgroupV2MetricsType}) {
        auto m = containerd::DecodeTaskMetrics(type, doc);
        (void)m;
      }
      break;
    }
    case 6: {
      containerd::Envelope e;
      for (const char* topic : {"/containers/create", "/containers/delete", "/tasks/exit", "/tasks/start"}) {
        (void)containerd::DecodeEventIDs(topic, doc, e);
      }
      break;
    }
  }
  return 0;
}
