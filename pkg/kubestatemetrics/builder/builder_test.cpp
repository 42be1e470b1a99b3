/*
 * Checks the builder without an API client: the error for an unknown kind, and the stores made per
 * kind and namespace. The second test also sends a pod through a built store to see which families
 * come out. Every setter runs before BuildStores, because the stores are made from what was set.
 */
#include "pkg/kubestatemetrics/builder/builder.h"

#include <gtest/gtest.h>

namespace kelvane::kubestatemetrics::builder {
namespace {

TEST(BuilderTest, UnknownResourceNamesTheAvailableOnes) {
  Builder b;
  auto err = b.WithEnabledResources({"pods", "gizmos"});
  ASSERT_TRUE(err);
  EXPECT_TRUE(
      err.message().starts_with("resource gizmos does not exist. Available resources: "
                                "certificatesigningrequests,configmaps,cronjobs,"))
      << err.message();
  // The names are sorted, so verticalpodautoscalers comes just before the last one.
  EXPECT_NE(err.message().find(",verticalpodautoscalers,volumeattachments"), std::string::npos);
}

TEST(BuilderTest, OneStorePerNamespaceAndDeniedFamiliesNotGenerated) {
  for (const auto& [namespaces, want] :
       std::vector<std::pair<std::vector<std::string>, size_t>>{{{""}, 1}, {{"a", "b"}, 2}}) {
    Builder b;
    ASSERT_FALSE(b.WithEnabledResources({"pods", "nodes"}));
    b.WithNamespaces(namespaces);
    auto deny = std::make_shared<AllowDenyList>(std::set<std::string>{}, std::set<std::string>{"kube_pod_owner"});
    ASSERT_FALSE(deny->Parse());
    b.WithAllowDenyList(deny);
    b.WithGenerateStoresFunc(b.BoundGenerateStores());
    auto stores = b.BuildStores();  // no client: no reflector
    ASSERT_EQ(stores.size(), 2u);
    EXPECT_EQ(stores[0].size(), 1u);    // nodes: cluster-wide, one store
    EXPECT_EQ(stores[1].size(), want);  // pods
    ASSERT_FALSE(stores[1][0]->Add(Object::parse(R"({"metadata": {"uid": "p", "name": "p", "namespace": "a"}})")));
    auto out = stores[1][0]->Push(store::AllowAllFamilies, store::AllowAllMetrics);
    // A denied family has no key at all, while kube_pod_info proves that the pod itself was
    // stored.
    EXPECT_EQ(out.count("kube_pod_owner"), 0u);
    EXPECT_EQ(out.count("kube_pod_info"), 1u);
    EXPECT_EQ(out["kube_pod_info"][0].Type, "*v1.Pod");
  }
}

}  // namespace
}  // namespace kelvane::kubestatemetrics::builder
