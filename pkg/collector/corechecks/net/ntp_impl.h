// The "ntp" check's implementation, for the package and its tests.
//
//   net::NTPCheck c;
//   c.SetQueryForTest([](const std::string& host, const platform::sntp::QueryOptions& o) { ... });
//   c.Configure("hosts: [127.0.0.1]\nport: 12300\n", "", "file");
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/collector/corechecks/checkbase.h"
#include "pkg/collector/corechecks/net/ntp.h"
#include "platform/sntp/sntp.h"

namespace kelvane::collector::corechecks::net {

inline constexpr util::Duration kNTPDefaultInterval = std::chrono::seconds(900);

struct ntpInstanceConfig {
  int64_t OffsetThreshold = 0;
  std::string Host;
  std::optional<std::vector<std::string>> Hosts;  // absent: the default list
  int64_t Port = 0;
  int64_t Timeout = 0;
  int64_t Version = 0;
  bool UseLocalDefinedServers = false;
};

// init_config is parsed but carries no option.
struct ntpInitConfig {};

// The local time service's servers in the "NtpServer" text form.
using LocalServersFunc = std::function<std::expected<std::vector<std::string>, util::Error>()>;
// The cloud provider's NTP servers; none when the host runs on no provider.
using CloudHostsFunc = std::function<std::optional<std::vector<std::string>>()>;
using QueryFunc = std::function<std::expected<platform::sntp::Response, util::Error>(
    const std::string& host, const platform::sntp::QueryOptions& options)>;

struct ntpConfig {
  ntpInstanceConfig instance;
  ntpInitConfig initConf;

  util::Error parse(const integration::Data& instance, const integration::Data& initConfig,
                    const LocalServersFunc& localServers, const CloudHostsFunc& cloudHosts);
};

// The four servers of the public pool used when nothing else is known.
const std::vector<std::string>& DefaultNTPHosts();
// The servers of an "NtpServer" value: the part of each field before its
// first ","; "No NTP server found" when there is none.
[[nodiscard]] std::expected<std::vector<std::string>, util::Error> getNptServersFromRegKeyValue(std::string_view value);
// The host's own time-service servers (chrony, else timesyncd).
[[nodiscard]] std::expected<std::vector<std::string>, util::Error> getLocalDefinedNTPServers();
// The servers of the cloud provider the host runs on; none outside any
// cloud.
std::optional<std::vector<std::string>> GetCloudProviderNTPHosts();

class NTPCheck final : public CheckBase {
 public:
  NTPCheck();

  util::Error Configure(const integration::Data& instance, const integration::Data& initConfig,
                        const std::string& source) override;
  util::Error Run() override;
  std::string String() const override { return kNTPCheckName; }

  const ntpConfig& ConfigForTest() const { return cfg_; }
  int ErrCountForTest() const { return errCount_; }
  void SetQueryForTest(QueryFunc f) { query_ = std::move(f); }
  void SetLocalServersForTest(LocalServersFunc f) { localServers_ = std::move(f); }
  void SetCloudHostsForTest(CloudHostsFunc f) { cloudHosts_ = std::move(f); }

 private:
  [[nodiscard]] std::expected<double, util::Error> queryOffset();

  QueryFunc query_;
  LocalServersFunc localServers_;
  CloudHostsFunc cloudHosts_;
  ntpConfig cfg_;
  util::Time lastCollection_{};
  int errCount_ = 0;
};

}  // namespace kelvane::collector::corechecks::net
