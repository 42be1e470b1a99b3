#include "pkg/util/grpc/core/core.h"

#include <grpc/support/log.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/util/log/log.h"

namespace kelvane::grpccore {
namespace {

struct Captured final : log::Backend {
  std::mutex mu;
  std::vector<std::pair<log::LogLevel, std::string>> lines;
  void Write(const log::Line& l) override {
    std::lock_guard g(mu);
    lines.emplace_back(l.level, std::string(l.message));
  }
};

// The core library's error lines reach the facade at error level (the
// default threshold); its info lines are dropped at that threshold.
TEST(GrpcCoreLog, ErrorsReachTheFacade) {
  ::unsetenv("GRPC_GO_LOG_SEVERITY_LEVEL");
  auto cap = std::make_shared<Captured>();
  log::SetupLogger(cap, "debug");
  InstallLogger();
  gpr_log(__FILE__, __LINE__, GPR_LOG_SEVERITY_ERROR, "handshake failed: %d", 42);
  gpr_log(__FILE__, __LINE__, GPR_LOG_SEVERITY_INFO, "chatty %s", "detail");
  log::Flush();
  std::lock_guard g(cap->mu);
  bool error = false;
  for (const auto& [level, msg] : cap->lines) {
    if (msg.find("handshake failed: 42") != std::string::npos) error = level == log::LogLevel::Error;
    EXPECT_EQ(msg.find("chatty"), std::string::npos) << msg;
  }
  EXPECT_TRUE(error);
}

}  // namespace
}  // namespace kelvane::grpccore
