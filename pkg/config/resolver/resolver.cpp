#include "pkg/config/resolver/resolver.h"

#include <algorithm>

namespace kelvane::resolver {

std::pair<std::string, DestinationType> MultiDomainResolver::Resolve(const transaction::Endpoint& endpoint) const {
  if (auto it = overrides_.find(endpoint.Name); it != overrides_.end()) return {it->second.domain, it->second.dType};
  return {baseDomain_, ReceiverDestination};
}

void MultiDomainResolver::RegisterAlternateDestination(const std::string& domain, const std::string& endpoint_name,
                                                       DestinationType type) {
  overrides_.insert_or_assign(endpoint_name, destination{domain, type});
  if (std::find(alternateDomainList_.begin(), alternateDomainList_.end(), domain) == alternateDomainList_.end()) {
    alternateDomainList_.push_back(domain);
  }
}

std::map<std::string, std::shared_ptr<DomainResolver>, std::less<>> NewSingleDomainResolvers(
    const std::map<std::string, std::vector<std::string>, std::less<>>& keys_per_domain) {
  std::map<std::string, std::shared_ptr<DomainResolver>, std::less<>> out;
  for (const auto& [domain, keys] : keys_per_domain) {
    out.emplace(domain, std::make_shared<SingleDomainResolver>(domain, keys));
  }
  return out;
}

std::shared_ptr<MultiDomainResolver> NewDomainResolverWithMetricToVector(const std::string& main_domain,
                                                                        std::vector<std::string> api_keys,
                                                                        const std::string& vector_url) {
  auto r = std::make_shared<MultiDomainResolver>(main_domain, std::move(api_keys));
  r->RegisterAlternateDestination(vector_url, "series_v1", VectorDestination);
  r->RegisterAlternateDestination(vector_url, "series_v2", VectorDestination);
  r->RegisterAlternateDestination(vector_url, "sketches_v2", VectorDestination);
  return r;
}

}  // namespace kelvane::resolver
