#include "pkg/util/grpc/core/core.h"

#include <grpc/support/log.h>

#include <memory>
#include <mutex>

#include "pkg/util/grpc/grpc.h"

namespace kelvane::grpccore {
namespace {

grpc::Logger* gLogger = nullptr;

void Forward(gpr_log_func_args* args) {
  if (gLogger == nullptr || args == nullptr || args->message == nullptr) return;
  const grpc::Severity s = args->severity == GPR_LOG_SEVERITY_ERROR ? grpc::Severity::Error : grpc::Severity::Info;
  log::Caller at{args->file != nullptr ? args->file : "", static_cast<uint32_t>(args->line), ""};
  gLogger->Log(s, args->message, at);
}

}  // namespace

void InstallLogger() {
  static std::once_flag once;
  std::call_once(once, [] {
    gLogger = grpc::NewLogger().release();
    // The core asks its callback only from its own threshold up: as low as
    // the Logger forwards anything.
    const bool infoWanted = dynamic_cast<grpc::redirectLogger*>(gLogger->writer(grpc::Severity::Info).get()) != nullptr;
    gpr_set_log_verbosity(infoWanted ? GPR_LOG_SEVERITY_INFO : GPR_LOG_SEVERITY_ERROR);
    gpr_set_log_function(&Forward);
  });
}

}  // namespace kelvane::grpccore
