#include "cmd/agent/app/version_handler.h"

#include "pkg/util/json_writer.h"
#include "pkg/version/version.h"

namespace kelvane::agent::app {

httpserver::Response GetVersionOf(std::string_view version_text, std::string_view commit) {
  // A version text that does not parse gives the empty record.
  version::Version v = version::New(version_text, commit).value_or(version::Version{});
  std::string body = "{\"Major\":" + std::to_string(v.Major) + ",\"Minor\":" + std::to_string(v.Minor) +
                     ",\"Patch\":" + std::to_string(v.Patch) + ",\"Pre\":";
  util::AppendJsonString(body, v.Pre);
  body += ",\"Meta\":";
  util::AppendJsonString(body, v.Meta);
  body += ",\"Commit\":";
  util::AppendJsonString(body, v.Commit);
  body += "}\n";
  return httpserver::Response{200, "application/json", std::move(body)};
}

httpserver::Response GetVersion(const httpserver::Request&) {
  return GetVersionOf(version::BuildVersion, version::BuildCommit);
}

}  // namespace kelvane::agent::app
