#include "pkg/config/resolver/resolver.h"

#include <gtest/gtest.h>

#include <sstream>

#include "pkg/config/config.h"
#include "pkg/config/endpoints.h"
#include "pkg/version/version.h"

namespace kelvane::resolver {
namespace {

const transaction::Endpoint kSeriesV1{"/api/v1/series", "series_v1"};
const transaction::Endpoint kSeriesV2{"/api/v2/series", "series_v2"};
const transaction::Endpoint kSketches{"/api/beta/sketches", "sketches_v2"};
const transaction::Endpoint kEvents{"/api/v2/events", "events_v2"};
const transaction::Endpoint kSeriesRouteOtherName{"/api/v2/series", "check_run_v1"};

TEST(ResolverTest, SingleDomainSendsEverythingToItsDomain) {
  auto resolvers = NewSingleDomainResolvers({{"https://a.example", {"k1", "k2"}}, {"https://b.example", {"k3"}}});
  ASSERT_EQ(resolvers.size(), 2u);
  auto& a = resolvers.at("https://a.example");
  EXPECT_EQ(a->GetAPIKeys(), (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(a->GetBaseDomain(), "https://a.example");
  EXPECT_TRUE(a->GetAlternateDomains().empty());
  for (const auto& e : {kSeriesV2, kEvents}) {
    EXPECT_EQ(a->Resolve(e), std::make_pair(std::string("https://a.example"), ReceiverDestination));
  }
  a->SetBaseDomain("https://a2.example");
  EXPECT_EQ(a->Resolve(kSeriesV2).first, "https://a2.example");
  EXPECT_TRUE(NewSingleDomainResolvers({}).empty());
}

TEST(ResolverTest, VectorOverrideResolvesByName) {
  auto r = NewDomainResolverWithMetricToVector("https://main.example", {"k"}, "http://vector.local:8686");
  struct Case {
    transaction::Endpoint endpoint;
    std::string domain;
    DestinationType type;
  };
  const Case cases[] = {
      {kSeriesV1, "http://vector.local:8686", VectorDestination},
      {kSeriesV2, "http://vector.local:8686", VectorDestination},
      {kSketches, "http://vector.local:8686", VectorDestination},
      {kEvents, "https://main.example", ReceiverDestination},
      {kSeriesRouteOtherName, "https://main.example", ReceiverDestination},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r->Resolve(c.endpoint), std::make_pair(c.domain, c.type)) << c.endpoint.Name;
  }
  EXPECT_EQ(r->GetAlternateDomains(), std::vector<std::string>{"http://vector.local:8686"});

  // A new main domain moves ordinary endpoints only.
  r->SetBaseDomain("https://main2.example");
  EXPECT_EQ(r->Resolve(kEvents).first, "https://main2.example");
  EXPECT_EQ(r->Resolve(kSeriesV2).first, "http://vector.local:8686");
}

TEST(ResolverTest, RegisteringReplacesOverrideButKeepsDomainList) {
  MultiDomainResolver r("https://main.example", {"k"});
  r.RegisterAlternateDestination("https://one.example", "series_v2", VectorDestination);
  r.RegisterAlternateDestination("https://two.example", "series_v2", ReceiverDestination);
  r.RegisterAlternateDestination("https://One.example", "events_v2", VectorDestination);
  EXPECT_EQ(r.Resolve(kSeriesV2), std::make_pair(std::string("https://two.example"), ReceiverDestination));
  EXPECT_EQ(r.GetAlternateDomains(),
            (std::vector<std::string>{"https://one.example", "https://two.example", "https://One.example"}));
}

// From the configuration to the resolvers the forwarder keeps: the endpoint
// map, the vector destination on the main endpoint and the versioned main
// domains.
TEST(ResolverTest, FromConfigurationToVersionedDomains) {
  const std::string saved = version::BuildVersion;
  version::BuildVersion = "2.19.1";
  auto cfg = config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
  cfg->BindEnv("site");
  cfg->BindEnv("kel_url");
  cfg->BindEnv("api_key");
  cfg->BindEnvAndSetDefault("additional_endpoints", config::Map{});
  cfg->SetConfigType("yaml");
  std::istringstream in(
      "site: kelvane.eu\napi_key: k1\nadditional_endpoints:\n"
      "  https://app.us3.kelvane.com: [k2]\n  https://custom.example:8443: [k3, \" k3\"]\n");
  ASSERT_FALSE(cfg->ReadConfig(in));

  auto endpoints = config::getMultipleEndpointsWithConfig(*cfg);
  ASSERT_TRUE(endpoints.has_value()) << endpoints.error().message();
  auto resolvers = NewSingleDomainResolvers(*endpoints);
  const std::string main = config::getMainInfraEndpointWithConfig(*cfg);
  ASSERT_EQ(main, "https://app.kelvane.eu");
  ASSERT_TRUE(resolvers.contains(main));
  auto& base = resolvers.at(main);
  resolvers[main] = NewDomainResolverWithMetricToVector(base->GetBaseDomain(), base->GetAPIKeys(), "http://127.0.0.1:8686");

  std::map<std::string, std::string> versioned;
  for (auto& [domain, r] : resolvers) {
    auto v = config::AddAgentVersionToDomain(domain, "viz");
    ASSERT_TRUE(v.has_value());
    r->SetBaseDomain(*v);
    versioned[domain] = r->Resolve(kEvents).first;
  }
  version::BuildVersion = saved;

  EXPECT_EQ(versioned, (std::map<std::string, std::string>{
                           {"https://app.kelvane.eu", "https://2-19-1-viz.agent.kelvane.eu"},
                           {"https://app.us3.kelvane.com", "https://2-19-1-viz.agent.us3.kelvane.com"},
                           {"https://custom.example:8443", "https://custom.example:8443"},
                       }));
  EXPECT_EQ(resolvers.at(main)->Resolve(kSeriesV2),
            std::make_pair(std::string("http://127.0.0.1:8686"), VectorDestination));
  EXPECT_EQ(resolvers.at(main)->GetAPIKeys(), std::vector<std::string>{"k1"});
  EXPECT_EQ(resolvers.at("https://custom.example:8443")->GetAPIKeys(), std::vector<std::string>{"k3"});
  EXPECT_EQ(resolvers.at("https://app.us3.kelvane.com")->Resolve(kSeriesV2).second, ReceiverDestination);
}

}  // namespace
}  // namespace kelvane::resolver
