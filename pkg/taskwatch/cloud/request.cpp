#include "pkg/taskwatch/cloud/request.h"

#include <memory>

#include "pkg/util/cloudproviders/common/common.h"
#include "pkg/util/http/http.h"
#include "pkg/util/strfmt.h"

namespace kelvane::taskwatch::cloud::detail {

std::expected<Reply, Failure> Send(std::string_view method, const std::string& url, const Headers& headers,
                                   util::Duration timeout) {
  // A plain client: no proxy function, no settings of the agent module.
  http::Client client(std::make_shared<http::Transport>(http::TransportSettings{}, nullptr), timeout);
  http::Request req;
  req.method = std::string(method);
  req.url = url;
  for (const auto& [k, v] : headers) req.headers.emplace_back(http::CanonicalHeaderKey(k), v);
  Reply reply;
  bool overflow = false;
  req.bodySink = [&](int status, std::string_view chunk) {
    reply.status = status;
    if (reply.body.size() + chunk.size() > kMaxBodyBytes) {
      overflow = true;
      return false;
    }
    reply.body.append(chunk);
    return true;
  };
  auto resp = client.Do(req);
  if (!resp) return std::unexpected(Failure{Failure::kTransport, resp.error()});
  reply.status = resp->status;
  if (overflow) {
    return std::unexpected(
        Failure{Failure::kBody, util::Errorf("response body larger than %d bytes", static_cast<int>(kMaxBodyBytes))});
  }
  return reply;
}

std::string EC2Base() { return cloudproviders::common::Endpoint("ec2_metadata", "http://169.254.169.254"); }
std::string GCEBase() { return cloudproviders::common::Endpoint("gce_metadata", "http://169.254.169.254"); }
std::string AzureBase() { return cloudproviders::common::Endpoint("azure_metadata", "http://169.254.169.254"); }
std::string AlibabaBase() { return cloudproviders::common::Endpoint("alibaba_metadata", "http://100.100.100.200"); }
std::string TencentBase() {
  return cloudproviders::common::Endpoint("tencent_metadata", "http://metadata.tencentyun.com");
}

}  // namespace kelvane::taskwatch::cloud::detail
