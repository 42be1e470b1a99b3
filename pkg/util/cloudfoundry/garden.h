// Cloud Foundry: the containers of the local Garden server as listed
// containers, and the host aliases of a Cloud Foundry cell.
//
//   auto g = cloudfoundry::GetGardenUtil();        // will-retry error until the server answered a ping
//   auto handles = (*g)->GetGardenContainers();    // {"h1", "h2"}
//   auto list = (*g)->ListContainers();            // shared container records, type "garden"
//
// The Garden server's HTTP API is reached on `cloud_foundry_garden.listen_network`
// ("unix" or "tcp") and `.listen_address`: "/ping", "/containers",
// "/containers/bulk_info?handles=a,b", "/containers/bulk_metrics?handles=a,b".
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/util/containers/model.h"
#include "pkg/util/context.h"
#include "pkg/util/duration.h"
#include "pkg/util/error.h"
#include "pkg/util/retry/retry.h"

namespace kelvane::cloudfoundry {

struct PortMapping {
  uint32_t HostPort = 0;
  uint32_t ContainerPort = 0;
};

struct ContainerInfo {
  std::string State, HostIP, ContainerIP, ExternalIP, ContainerPath;
  std::vector<std::string> ProcessIDs;
  std::map<std::string, std::string> Properties;
  std::vector<PortMapping> MappedPorts;
};
struct ContainerInfoEntry {
  ContainerInfo Info;
  util::Error Err;
};
struct ContainerMetricsEntry {
  util::Duration Age{0};  // since the container's creation
  util::Error Err;
};

// The Garden API operations used here.
class Client {
 public:
  virtual ~Client() = default;
  virtual util::Error Ping() = 0;
  // The handles of every container (no property filter).
  virtual std::expected<std::vector<std::string>, util::Error> Containers() = 0;
  virtual std::expected<std::map<std::string, ContainerInfoEntry>, util::Error> BulkInfo(
      const std::vector<std::string>& handles) = 0;
  virtual std::expected<std::map<std::string, ContainerMetricsEntry>, util::Error> BulkMetrics(
      const std::vector<std::string>& handles) = 0;
};
// The HTTP client on (network, address); no traffic at creation.
std::shared_ptr<Client> NewHTTPClient(const std::string& network, const std::string& address);

using ContainerList = std::vector<std::shared_ptr<containers::Container>>;

class GardenUtilInterface {
 public:
  virtual ~GardenUtilInterface() = default;
  virtual std::expected<std::vector<std::string>, util::Error> GetGardenContainers() = 0;
  virtual std::expected<ContainerList, util::Error> ListContainers() = 0;
  virtual util::Error UpdateContainerMetrics(const ContainerList& list) = 0;
};

class GardenUtil final : public GardenUtilInterface {
 public:
  explicit GardenUtil(std::shared_ptr<Client> cli);
  std::expected<std::vector<std::string>, util::Error> GetGardenContainers() override;
  std::expected<ContainerList, util::Error> ListContainers() override;
  util::Error UpdateContainerMetrics(const ContainerList& list) override;

  retry::Retrier& Retrier() { return retrier_; }
  util::Error Ping() { return cli_->Ping(); }

 private:
  void getContainerMetrics(containers::Container& c);

  retry::Retrier retrier_;
  std::shared_ptr<Client> cli_;
};

// The shared utility; the retrier's error while the server cannot be
// pinged ("gardenUtil": 10 pings, 29.9 s apart).
std::expected<GardenUtil*, util::Error> GetGardenUtil();

// One address per mapped port: the external IP, the host port, "tcp".
std::vector<containers::NetworkAddress> parseContainerPorts(const ContainerInfo& info);

// The aliases of a Cloud Foundry cell (`cloud_foundry`): `bosh_id`, then
// the OS host name and its FQDN (`cf_os_hostname_aliasing`), else the FQDN
// when there is no `bosh_id`. Never fails.
std::expected<std::vector<std::string>, util::Error> GetHostAliases(const util::Context& ctx);

}  // namespace kelvane::cloudfoundry
