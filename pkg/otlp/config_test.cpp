/*
 * Runs YAML texts through the real configuration loader, then checks the settings and the
 * endpoints derived from them. Load builds a fresh configuration for each case, so the only state
 * carried between cases is the DOCKER_KEL_AGENT variable, which the main table sets or clears each
 * time.
 */
#include "pkg/otlp/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "pkg/config/keys.h"

namespace kelvane::otlp {
namespace {

// InitConfig runs before the YAML is read, and the cases rely on the resulting values for keys
// they leave out, such as the internal traces port.
std::shared_ptr<config::Config> Load(const std::string& yaml) {
  auto cfg = config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
  config::InitConfig(*cfg);
  cfg->SetConfigType("yaml");
  std::istringstream in(yaml);
  // ReadConfig returns an error that converts to true on failure, so false means the YAML was
  // read.
  EXPECT_FALSE(cfg->ReadConfig(in));
  return cfg;
}

// Folds a refusal into the returned text, so that a table row can expect an address, "" for off,
// or an error in the same column.
std::string Endpoint(const PipelineSettings& s, const char* proto) {
  auto e = ReceiverEndpoints(s.ReceiverConfig);
  if (!e) return "error: " + e.error().message();
  // The std::string makes this a comparison of text; two char pointers would compare addresses.
  return proto == std::string("grpc") ? e->grpc : e->http;
}

TEST(Config, Cases) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* docker;  // DOCKER_KEL_AGENT
    bool set;
    const char* grpc;
    const char* http;
    const char* err;
  } cases[] = {
      {"nothing set", "api_key: x\n", nullptr, false, "", "", nullptr},
      {"gRPC port only", "experimental:\n  otlp:\n    grpc_port: 4317\n", nullptr, true, "localhost:4317", "", nullptr},
      {"in a container", "experimental:\n  otlp:\n    grpc_port: 4317\n", "yes", true, "0.0.0.0:4317", "", nullptr},
      {"bind_host", "bind_host: 10.0.0.5\nexperimental:\n  otlp:\n    grpc_port: 1\n    http_port: 2\n", nullptr, true,
       "10.0.0.5:1", "10.0.0.5:2", nullptr},
      {"non-local traffic wins",
       "bind_host: 10.0.0.5\napm_config:\n  apm_non_local_traffic: true\nexperimental:\n  otlp:\n    grpc_port: 1\n"
       "    http_port: 2\n",
       nullptr, true, "0.0.0.0:1", "0.0.0.0:2", nullptr},
      {"the port replaces the section's endpoint",
       "experimental:\n  otlp:\n    http_port: 4318\n    receiver:\n      protocols:\n        http:\n"
       "          endpoint: 127.0.0.1:9999\n",
       nullptr, true, "", "localhost:4318", nullptr},
      {"section only, default endpoint", "experimental:\n  otlp:\n    receiver:\n      protocols:\n        grpc:\n",
       nullptr, true, "0.0.0.0:4317", "", nullptr},
      {"ports 0: an empty receiver",
       "experimental:\n  otlp:\n    grpc_port: 0\n    http_port: 0\n", nullptr, true,
       "error: empty config for OTLP receiver", "error: empty config for OTLP receiver", nullptr},
      {"negative HTTP port", "experimental:\n  otlp:\n    http_port: -1\n", nullptr, true, "", "",
       "OTLP receiver port-based configuration is invalid: HTTP port is invalid: -1 is out of [0, 65535] range"},
      {"gRPC port too large", "experimental:\n  otlp:\n    grpc_port: 70000\n", nullptr, true, "", "",
       "OTLP receiver port-based configuration is invalid: gRPC port is invalid: 70000 is out of [0, 65535] range"},
      {"two problems in order",
       "experimental:\n  otlp:\n    grpc_port: 1\n    internal_traces_port: -5\n    metrics_enabled: false\n"
       "    traces_enabled: false\n",
       nullptr, true, "", "",
       "internal trace port is invalid: -5 is out of [0, 65535] range; at least one OTLP signal needs to be enabled"},
  };
  // A row goes through up to three stages: whether the section counts as set, whether the settings
  // are accepted, and which endpoints result. Rows that end early leave the later columns
  // unchecked.
  for (const auto& c : cases) {
    // Set or cleared before the configuration is used, because GetReceiverHost reads the
    // environment at the time of the call. Clearing it also keeps the machine's own value out of
    // the test.
    if (c.docker) ::setenv("DOCKER_KEL_AGENT", c.docker, 1);
    else ::unsetenv("DOCKER_KEL_AGENT");
    auto cfg = Load(c.yaml);
    EXPECT_EQ(IsSetExperimental(*cfg), c.set) << c.name;
    if (!c.set) continue;
    auto s = FromExperimentalConfig(*cfg);
    if (c.err) {
      ASSERT_FALSE(s.has_value()) << c.name;
      // The whole message is compared, so the order of the problems and the "; " between them are
      // fixed too.
      EXPECT_EQ(s.error().message(), c.err) << c.name;
      continue;
    }
    // ASSERT rather than EXPECT, because the lines below dereference the result.
    ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().message();
    // No accepted row sets this port, so the default must come through.
    EXPECT_EQ(s->InternalTracesPort, 5003u) << c.name;
    EXPECT_EQ(Endpoint(*s, "grpc"), c.grpc) << c.name;
    EXPECT_EQ(Endpoint(*s, "http"), c.http) << c.name;
  }
  ::unsetenv("DOCKER_KEL_AGENT");
}

// The telemetry page's port: 8888 unless moved, 0 for none, checked as the others.
TEST(Config, TelemetryPort) {
  // The YAML pieces are indented by four spaces so that they continue the otlp section that the
  // loop puts in front of them.
  struct Case {
    const char* yaml;
    uint32_t port;
    const char* err;
  } cases[] = {
      {"", 8888, nullptr},
      {"    telemetry_port: 0\n", 0, nullptr},
      {"    telemetry_port: 18888\n", 18888, nullptr},
      {"    telemetry_port: 70000\n", 0, "telemetry port is invalid: 70000 is out of [0, 65535] range"},
  };
  for (const auto& c : cases) {
    auto cfg = Load(std::string("experimental:\n  otlp:\n    grpc_port: 4317\n") + c.yaml);
    auto s = FromExperimentalConfig(*cfg);
    // In the failing row the port column is not looked at, as there are no settings to read.
    if (c.err) {
      ASSERT_FALSE(s.has_value()) << c.yaml;
      EXPECT_EQ(s.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(s.has_value()) << c.yaml << s.error().message();
    EXPECT_EQ(s->TelemetryPort, c.port) << c.yaml;
  }
}

}  // namespace
}  // namespace kelvane::otlp
