/*
 * Checks the Garden code at two levels. GardenUtil runs against an in-memory client and a fake
 * container implementation, which shows how the lists are joined, filtered and enriched. The HTTP
 * client runs against a small server thread on a Unix socket, which covers request paths, JSON
 * decoding and error texts. The alias test drives the global configuration through a table of
 * cases and puts its settings back to off or empty at the end.
 */
#include "pkg/util/cloudfoundry/garden.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "pkg/config/keys.h"
#include "pkg/util/hostname/hostname.h"

namespace kelvane::cloudfoundry {
namespace {

using namespace std::chrono_literals;

// Answers from public maps that the test fills beforehand. The bulk calls ignore the handles
// passed in and return everything, so matching entries to handles is left to GardenUtil.
class FakeGarden final : public Client {
 public:
  std::vector<std::string> handles;
  std::map<std::string, ContainerInfoEntry> infos;
  std::map<std::string, ContainerMetricsEntry> metrics;
  util::Error Ping() override { return {}; }
  std::expected<std::vector<std::string>, util::Error> Containers() override { return handles; }
  std::expected<std::map<std::string, ContainerInfoEntry>, util::Error> BulkInfo(
      const std::vector<std::string>&) override {
    return infos;
  }
  std::expected<std::map<std::string, ContainerMetricsEntry>, util::Error> BulkMetrics(
      const std::vector<std::string>&) override {
    return metrics;
  }
};

// Knows "active-container-1" only.
class FakeImpl final : public containers::ContainerImplementation {
 public:
  // The other methods answer for any ID, so this check alone decides which active container gets
  // limits and metrics.
  bool ContainerExists(const std::string& id) override { return id == "active-container-1"; }
  std::expected<std::string, util::Error> ContainerIDForPID(int) override { return ""; }
  std::expected<std::vector<containers::NetworkDestination>, util::Error> DetectNetworkDestinations(int) override {
    return {};
  }
  std::expected<std::string, util::Error> GetAgentCID() override { return ""; }
  std::expected<std::shared_ptr<const containers::ContainerLimits>, util::Error> GetContainerLimits(
      const std::string&) override {
    // CPU, memory and thread limits, in that order; the values are distinct so that a mix-up of
    // fields would show.
    return std::make_shared<const containers::ContainerLimits>(containers::ContainerLimits{50, 1 << 20, 7});
  }
  std::expected<std::shared_ptr<const containers::ContainerMetrics>, util::Error> GetContainerMetrics(
      const std::string&) override {
    auto m = std::make_shared<containers::ContainerMetrics>();
    // Even an empty Memory object is enough: the test tells an enriched record from a bare one by
    // whether this pointer is set.
    m->Memory = std::make_shared<const containers::ContainerMemStats>();
    return m;
  }
  std::expected<int64_t, util::Error> GetContainerStartTime(const std::string&) override { return 0; }
  std::expected<std::optional<std::string>, util::Error> GetDefaultGateway() override { return std::nullopt; }
  std::expected<std::vector<std::string>, util::Error> GetDefaultHostIPs() override { return {}; }
  std::expected<containers::ContainerNetStats, util::Error> GetNetworkMetrics(
      const std::string&, const std::map<std::string, std::string>&) override {
    containers::ContainerNetStats n;
    // A single interface makes the last step of the enrichment visible, since the network is
    // filled only after metrics and PIDs succeeded.
    n.Interfaces.push_back(std::make_shared<containers::InterfaceNetStats>());
    return n;
  }
  std::expected<int, util::Error> GetNumFileDescriptors(int) override { return 0; }
  std::expected<std::vector<int32_t>, util::Error> GetPIDs(const std::string&) override {
    return std::vector<int32_t>{};
  }
  util::Error Prefetch() override { return {}; }
};

// Four handles, two results. "broken" is dropped for its info error and "nometrics" for its
// metrics error although it is active; "stopped" is kept but not enriched. The results follow the
// order of the handles.
TEST(Garden, ListContainers) {
  // Needed first: without a registered implementation ListContainers returns an error before it
  // asks the client.
  containers::Register(std::make_shared<FakeImpl>());
  auto g = std::make_shared<FakeGarden>();
  g->handles = {"active-container-1", "stopped", "broken", "nometrics"};
  ContainerInfo active;
  active.State = "active";
  active.ExternalIP = "10.0.0.9";
  active.MappedPorts = {{61001, 8080}, {61002, 2222}};
  g->infos["active-container-1"] = {active, {}};
  g->infos["stopped"] = {ContainerInfo{.State = "stopped"}, {}};
  // Has no metrics entry either, but the info error is checked first and already drops it.
  g->infos["broken"] = {{}, util::Error("boom")};
  g->metrics["active-container-1"] = {90s, {}};
  g->metrics["stopped"] = {1s, {}};
  g->metrics["nometrics"] = {0s, util::Error("no metrics")};
  g->infos["nometrics"] = {ContainerInfo{.State = "active"}, {}};
  GardenUtil u(g);
  auto list = u.ListContainers();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  const auto& a = *(*list)[0];
  EXPECT_EQ(a.Type, "garden");
  EXPECT_EQ(a.EntityID, "container_id://active-container-1");
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // The clock is read again after the listing, and both times are cut to whole seconds, so they
  // can differ by one when a second boundary falls between them.
  EXPECT_NEAR(a.Created, now - 90, 1);
  ASSERT_EQ(a.AddressList.size(), 2u);
  EXPECT_EQ(a.AddressList[0].IP, "10.0.0.9");
  EXPECT_EQ(a.AddressList[0].Port, 61001);
  EXPECT_EQ(a.AddressList[1].Port, 61002);
  EXPECT_EQ(a.AddressList[1].Protocol, "tcp");
  EXPECT_DOUBLE_EQ(a.Limits.CPULimit, 50);
  EXPECT_EQ(a.Limits.ThreadLimit, 7u);
  EXPECT_TRUE(a.Memory);
  EXPECT_EQ(a.Network.Interfaces.size(), 1u);
  const auto& s = *(*list)[1];
  EXPECT_EQ(s.State, "stopped");
  // A stopped container is listed without metrics and with limits at their zero defaults.
  EXPECT_FALSE(s.Memory);
  EXPECT_EQ(s.Limits.MemLimit, 0u);
  // An Error converts to true when it is set, so false here means success.
  EXPECT_FALSE(u.UpdateContainerMetrics(*list));
}

// Text that is neither IPv4 nor IPv6 costs only the address: the mapped port is still reported.
// Without mapped ports the result is empty, whatever the address.
TEST(Garden, PortsWithoutExternalIP) {
  ContainerInfo info;
  info.ExternalIP = "nope";
  info.MappedPorts = {{1, 2}};
  auto ports = parseContainerPorts(info);
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].IP, "");
  EXPECT_TRUE(parseContainerPorts(ContainerInfo{}).empty());
}

TEST(Garden, HostAliases) {
  char buf[256] = {0};
  ::gethostname(buf, sizeof buf - 1);
  // The expected values come from the same lookups as the code under test, so the test does not
  // depend on how the machine is named.
  const std::string host = buf, fqdn = hostname::Fqdn(host);
  struct Case {
    bool cf;
    std::string bosh;
    bool aliasing;
    std::vector<std::string> want;
  };
  std::vector<std::string> both{"bosh-1", host};
  // A host whose name is already fully qualified yields one alias, not two.
  if (fqdn != host) both.push_back(fqdn);
  // In order: feature off, which ignores the other settings; bosh_id alone; bosh_id with the OS
  // names; and no bosh_id, where the FQDN steps in.
  const Case cases[] = {
      {false, "bosh-1", true, {}},
      {true, "bosh-1", false, {"bosh-1"}},
      {true, "bosh-1", true, both},
      {true, "", false, {fqdn}},
  };
  for (const auto& c : cases) {
    config::Global().Set("cloud_foundry", c.cf);
    config::Global().Set("bosh_id", c.bosh);
    config::Global().Set("cf_os_hostname_aliasing", c.aliasing);
    EXPECT_EQ(GetHostAliases(util::Background()).value(), c.want);
  }
  // The configuration is global to the process, so values left behind would reach later tests.
  config::Global().Set("cloud_foundry", false);
  config::Global().Set("bosh_id", "");
  config::Global().Set("cf_os_hostname_aliasing", false);
}

}  // namespace
}  // namespace kelvane::cloudfoundry

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <thread>

namespace kelvane::cloudfoundry {
namespace {

// A Garden server on a Unix socket answering from a path table, one
// request per connection.
class SocketGarden {
 public:
  // The unlink matters because bind fails on a path that already exists, for instance after an
  // aborted run. Listening starts before the constructor returns, so a client can connect at once,
  // even if the thread has not reached accept yet.
  SocketGarden(std::string path, std::map<std::string, std::string> answers)
      : path_(std::move(path)), answers_(std::move(answers)) {
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { Loop(); });
  }
  // The order matters: the flag is set, then shutdown wakes the thread blocked in accept, which
  // returns an error and ends Loop. The descriptor is closed only after the join, so the thread
  // never uses a closed or reused number.
  ~SocketGarden() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }

 private:
  void Loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // A request may arrive in several pieces; the blank line ends its headers. The body is not
      // read, which is enough for GET.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      const size_t sp = req.find(' '), sp2 = req.find(' ', sp + 1);
      // Takes the text between the first two spaces: in "GET /ping HTTP/1.1" they are at 3 and 9,
      // giving five characters from position 4, "/ping". The query string is part of it, so the
      // table's keys must contain it in full.
      const std::string path = req.substr(sp + 1, sp2 - sp - 1);
      auto it = answers_.find(path);
      const std::string body = it == answers_.end() ? "{}" : it->second;
      // An unknown path answers 404, so a wrongly built request path shows up as an error in the
      // client.
      const std::string status = it == answers_.end() ? "404 Not Found" : "200 OK";
      // Content-Length tells the client where the body ends, and "Connection: close" matches the
      // loop, which serves one request per connection.
      const std::string resp = "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)::write(c, resp.data(), resp.size());
      ::close(c);
    }
  }
  std::string path_;
  std::map<std::string, std::string> answers_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(GardenHTTP, TheAPIOnAUnixSocket) {
  // The process ID keeps test runs in parallel from sharing a socket file.
  const std::string sock = "/tmp/kel-garden-test-" + std::to_string(::getpid()) + ".sock";
  SocketGarden srv(sock, {
                             {"/ping", "{}"},
                             {"/containers", R"({"Handles":["h1","h2"]})"},
                             {"/containers/bulk_info?handles=h1,h2",
                              R"({"h1":{"Info":{"State":"active","ExternalIP":"10.0.0.9","ProcessIDs":["7"],
                                  "Properties":{"a":"b"},"MappedPorts":[{"HostPort":61001,"ContainerPort":8080}]}},
                                  "h2":{"Err":{"Message":"gone"}}})"},
                             {"/containers/bulk_metrics?handles=h1,h2", R"({"h1":{"Metrics":{"Age":90000000000}},"h2":{}})"},
                             // An error nested past the bound (errors of nested kinds are written out as JSON).
                             {"/containers/bulk_info?handles=h3",
                              R"({"h3":{"Err":)" + std::string(200000, '[') + std::string(200000, ']') + "}}"},
                         });
  auto cli = NewHTTPClient("unix", sock);
  EXPECT_FALSE(cli->Ping());
  EXPECT_EQ(cli->Containers().value(), (std::vector<std::string>{"h1", "h2"}));
  auto info = cli->BulkInfo({"h1", "h2"});
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->at("h1").Info.State, "active");
  EXPECT_EQ(info->at("h1").Info.MappedPorts.at(0).HostPort, 61001u);
  EXPECT_EQ(info->at("h1").Info.Properties.at("a"), "b");
  // An error on one container stays in its entry, and the call itself succeeds.
  EXPECT_EQ(info->at("h2").Err.message(), "gone");
  auto metrics = cli->BulkMetrics({"h1", "h2"});
  ASSERT_TRUE(metrics);
  // The server sent 90000000000, read as nanoseconds.
  EXPECT_EQ(metrics->at("h1").Age, std::chrono::seconds(90));
  // An empty object is a valid entry without an error, with its age left at 0.
  EXPECT_FALSE(metrics->at("h2").Err);
  auto deep = cli->BulkInfo({"h3"});
  // Unlike the error on h2, this one fails the whole call, because the depth check runs on the raw
  // body before any entry is looked at.
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "garden server " + sock +
                                        ": the answer to /containers/bulk_info?handles=h3: JSON nested deeper than 100 levels");
  // Nothing listens on this path. Creating the client still works, and the failure appears only
  // with the ping.
  auto missing = NewHTTPClient("unix", sock + ".none")->Ping();
  EXPECT_TRUE(missing);
}

}  // namespace
}  // namespace kelvane::cloudfoundry
