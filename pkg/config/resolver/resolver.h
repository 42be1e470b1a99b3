// Domain resolvers: one destination of the forwarder, its API keys and,
// per endpoint, the domain a payload goes to.
//
//   auto resolvers = resolver::NewSingleDomainResolvers(endpoint_map);
//   auto r = resolver::NewDomainResolverWithMetricToVector(main, keys, vector_url);
//   auto [domain, type] = r->Resolve(endpoint);   // vector URL for series
//
// A resolver is built and changed (SetBaseDomain, RegisterAlternateDestination)
// on one thread while the forwarder is set up; afterwards it is only read.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/forwarder/transaction/endpoint.h"

namespace kelvane::resolver {

enum DestinationType : int {
  ReceiverDestination = 0,
  VectorDestination = 1,
};

class DomainResolver {
 public:
  virtual ~DomainResolver() = default;
  virtual const std::vector<std::string>& GetAPIKeys() const = 0;
  virtual std::vector<std::string> GetAlternateDomains() const = 0;
  virtual std::string GetBaseDomain() const = 0;
  virtual std::pair<std::string, DestinationType> Resolve(const transaction::Endpoint& endpoint) const = 0;
  virtual void SetBaseDomain(std::string domain) = 0;
};

// Sends every endpoint to its one domain.
class SingleDomainResolver : public DomainResolver {
 public:
  SingleDomainResolver(std::string domain, std::vector<std::string> api_keys)
      : domain_(std::move(domain)), apiKeys_(std::move(api_keys)) {}
  const std::vector<std::string>& GetAPIKeys() const override { return apiKeys_; }
  std::vector<std::string> GetAlternateDomains() const override { return {}; }
  std::string GetBaseDomain() const override { return domain_; }
  std::pair<std::string, DestinationType> Resolve(const transaction::Endpoint&) const override {
    return {domain_, ReceiverDestination};
  }
  void SetBaseDomain(std::string domain) override { domain_ = std::move(domain); }

 private:
  std::string domain_;
  std::vector<std::string> apiKeys_;
};

// Sends the endpoints filed in its overrides elsewhere, every other one to
// the main domain.
class MultiDomainResolver : public DomainResolver {
 public:
  MultiDomainResolver(std::string base_domain, std::vector<std::string> api_keys)
      : baseDomain_(std::move(base_domain)), apiKeys_(std::move(api_keys)) {}
  const std::vector<std::string>& GetAPIKeys() const override { return apiKeys_; }
  std::vector<std::string> GetAlternateDomains() const override { return alternateDomainList_; }
  std::string GetBaseDomain() const override { return baseDomain_; }
  // By endpoint name, not route.
  std::pair<std::string, DestinationType> Resolve(const transaction::Endpoint& endpoint) const override;
  void SetBaseDomain(std::string domain) override { baseDomain_ = std::move(domain); }

  // Files (domain, type) under the endpoint name, replacing an earlier
  // entry; the domain joins the alternate list unless already there.
  void RegisterAlternateDestination(const std::string& domain, const std::string& endpoint_name, DestinationType type);

 private:
  struct destination {
    std::string domain;
    DestinationType dType;
  };
  std::string baseDomain_;
  std::vector<std::string> apiKeys_;
  std::map<std::string, destination, std::less<>> overrides_;
  std::vector<std::string> alternateDomainList_;
};

// One SingleDomainResolver per domain of `keys_per_domain`, under that domain.
std::map<std::string, std::shared_ptr<DomainResolver>, std::less<>> NewSingleDomainResolvers(
    const std::map<std::string, std::vector<std::string>, std::less<>>& keys_per_domain);

// A MultiDomainResolver that sends "series_v1", "series_v2" and
// "sketches_v2" to `vector_url` (VectorDestination).
std::shared_ptr<MultiDomainResolver> NewDomainResolverWithMetricToVector(const std::string& main_domain,
                                                                        std::vector<std::string> api_keys,
                                                                        const std::string& vector_url);

}  // namespace kelvane::resolver
