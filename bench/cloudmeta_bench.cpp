// The cloud metadata clients' own work, without the network: signing one
// DescribeTags request, and building the GCE host tags of a document with
// 40 attributes.
#include <benchmark/benchmark.h>

#include <string>

#include "pkg/util/cloudproviders/gce/gce.h"
#include "pkg/util/ec2/api.h"

namespace {

using namespace kelvane;

void BM_SigV4_Sign(benchmark::State& state) {
  const ec2::Credentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "session-token"};
  for (auto _ : state) {
    ec2::SignInput in;
    in.region = "eu-west-1";
    in.body = "Action=DescribeTags&Version=2016-11-15&Filter.1.Name=resource-id&Filter.1.Value.1=i-0123456789abcdef0";
    in.headers = {{"content-type", "application/x-www-form-urlencoded; charset=utf-8"},
                  {"host", "ec2.eu-west-1.amazonaws.com"}};
    in.when = 1797681600;
    ec2::SignV4(in, creds);
    benchmark::DoNotOptimize(in.headers.back().second.data());
  }
}
BENCHMARK(BM_SigV4_Sign);

void BM_GCETags_Build(benchmark::State& state) {
  std::string attrs;
  for (int i = 0; i < 40; ++i) {
    if (i > 0) attrs += ",";
    attrs += "\"attr-" + std::to_string(i) + "\":\"value-" + std::to_string(i) + "\"";
  }
  const std::string doc =
      R"({"instance":{"id":4242,"tags":["http-server","https-server"],"zone":"projects/42/zones/europe-west1-b",)"
      R"("machineType":"projects/42/machineTypes/e2-medium","hostname":"web1.c.proj.internal","attributes":{)" +
      attrs + R"(}},"project":{"projectId":"proj","numericProjectId":42}})";
  for (auto _ : state) {
    auto tags = gce::buildTags(doc);
    benchmark::DoNotOptimize(tags);
  }
}
BENCHMARK(BM_GCETags_Build);

}  // namespace
