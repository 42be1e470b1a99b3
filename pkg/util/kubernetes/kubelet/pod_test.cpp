/*
 * Exercises the pod decoder and the operations on decoded pods. Small helpers assemble JSON for
 * the decoding tests, which run against a fixed current time so that retention does not depend on
 * the clock. Readiness, owners and tagger entities are tested on pods built directly in memory or
 * on plain strings, so a decoder failure does not hide a fault there. The tests share only
 * constants and can run in any order.
 */
#include "pkg/util/kubernetes/kubelet/pod.h"

#include <gtest/gtest.h>

#include "pkg/util/rfc3339.h"

namespace kelvane::kubelet {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result without a check, so it is only for literals known to be valid.
util::Time T(const char* s) { return *util::ParseRFC3339(s); }

// With the 900 s used in these tests, the cutoff falls at 11:45 on this day.
const util::Time kNow = T("2026-12-19T12:00:00Z");

// `statuses` is pasted as raw JSON: one object, several joined by commas, or empty for an empty
// array.
std::string PodJSON(const std::string& phase, const std::string& statuses) {
  return R"({"metadata":{"name":"p","uid":"u"},"status":{"phase":")" + phase + R"(","containerStatuses":[)" + statuses +
         "]}}";
}
// A null `finished` writes a "reason" in place of the finish time. The container still counts as
// terminated, but the record's FinishedAt stays zero.
std::string Terminated(const char* finished) {
  return std::string(R"({"name":"c","containerID":"docker://x","state":{"terminated":{"exitCode":0,)") +
         (finished ? std::string(R"("finishedAt":")") + finished + "\"" : std::string(R"("reason":"x")")) + "}}}";
}
const std::string kRunning =
    R"({"name":"r","containerID":"docker://r","state":{"running":{"startedAt":"2026-12-19T11:00:00Z"}}})";

TEST(PodListDecodeTest, LongEndedPodsAreDroppedWhileReading) {
  struct Case {
    const char* name;
    std::string pod;
    bool kept;
  };
  // Retention depends on the phase first and on the containers second. "Running" and "Pending"
  // keep a pod whatever its containers say, as the last two cases show. In other phases a single
  // running, undated or recently ended container is enough, while a pod with no statuses at all
  // has nothing to keep it.
  for (const Case& c : std::vector<Case>{
           {"succeeded 20 min ago", PodJSON("Succeeded", Terminated("2026-12-19T11:40:00Z")), false},
           {"succeeded 5 min ago", PodJSON("Succeeded", Terminated("2026-12-19T11:55:00Z")), true},
           {"terminated without finish time", PodJSON("Succeeded", Terminated(nullptr)), true},
           {"failed with one running container", PodJSON("Failed", Terminated("2026-12-19T10:00:00Z") + "," + kRunning),
            true},
           {"failed without statuses", PodJSON("Failed", ""), false},
           {"pending without statuses", PodJSON("Pending", ""), true},
           {"running, all ended long ago", PodJSON("Running", Terminated("2026-12-19T10:00:00Z")), true},
       }) {
    // Each case holds one pod, so the size of the list shows whether it was kept.
    auto pods = DecodePodList(R"({"items":[)" + c.pod + "]}", 900s, kNow);
    ASSERT_TRUE(pods) << c.name << ": " << pods.error().message();
    EXPECT_EQ(pods->size(), c.kept ? 1u : 0u) << c.name;
    // Without filtering every pod stays.
    auto all = DecodePodList(R"({"items":[)" + c.pod + "]}", 0s, kNow);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 1u) << c.name;
  }
}

TEST(PodListDecodeTest, NullItemsIsAnErrorOnlyWhileFiltering) {
  // The two calls differ only in the expiration, which alone decides whether null is an error or
  // an empty list.
  auto filtered = DecodePodList(R"({"kind":"PodList","items":null})", 900s, kNow);
  EXPECT_FALSE(filtered);
  auto plain = DecodePodList(R"({"kind":"PodList","items":null})", 0s, kNow);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_TRUE(plain->empty());
  // Null entries are dropped either way.
  auto entries =
      DecodePodList(R"({"items":[null,{"metadata":{"uid":"a"},"status":{"phase":"Running"}},null]})", 900s, kNow);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0]->Metadata.UID, "a");
}

// One large body covers the members that the records hold, mixed with many they do not. The oddly
// cased keys "METADATA", "Name" and "NameSpace" must still match, whereas label and annotation
// keys are data and keep their case.
TEST(PodListDecodeTest, KeysMatchWithoutCaseAndUnknownMembersAreSkipped) {
  // The skipped part has brackets and an escaped quote inside a string. A skip that merely counted
  // brackets would lose its place there and misread "items".
  const std::string body = R"({
    "kind": "PodList", "metadata": {"resourceVersion": "1", "deep": [[{"x": "]}\"["}], {"y": [1, 2.5e3, true, null]}]},
    "items": [{
      "METADATA": {"Name": "web-1", "uid": "u-1", "NameSpace": "shop", "labels": {"App": "web"},
                   "annotations": {"a\u00e9\"b": "line\nbreak \ud83d\ude00"},
                   "ownerReferences": [{"kind": "ReplicaSet", "name": "web-5d6f7", "uid": "rs", "controller": true}],
                   "managedFields": [{"fieldsV1": {"f:metadata": {"f:labels": {".": {}}}}}]},
      "spec": {"hostNetwork": true, "nodeName": "node-a", "priorityClassName": "high",
               "initContainers": [{"name": "init", "image": "busybox"}],
               "containers": [{"name": "web", "image": "nginx:1.25",
                               "ports": [{"containerPort": 8080, "hostPort": 80, "name": "http", "protocol": "TCP"}],
                               "readinessProbe": {"initialDelaySeconds": 30, "httpGet": {"path": "/"}},
                               "env": [{"name": "A", "value": "1"}, {"name": "B", "valueFrom": {"fieldRef": {}}}]}],
               "volumes": [{"name": "data", "persistentVolumeClaim": {"claimName": "data-web-1"}},
                           {"name": "tmp", "emptyDir": {}}]},
      "status": {"phase": "Running", "hostIP": "10.0.0.1", "podIP": "10.4.0.7",
                 "conditions": [{"type": "Ready", "status": "True", "lastProbeTime": null}],
                 "initContainerStatuses": [{"name": "init", "containerID": "containerd://i1", "ready": false,
                                            "state": {"terminated": {"exitCode": 0, "finishedAt": "2026-12-19T11:59:00Z"}}}],
                 "containerStatuses": [{"name": "web", "image": "nginx:1.25", "imageID": "sha256:ab",
                                        "containerID": "containerd://c1", "ready": true,
                                        "state": {"running": {"startedAt": "2026-12-19T11:00:00.5Z"}}}]}
    }]})";
  // Filtering is on, so "items" has to be in lower case here. The pod is kept because its phase is
  // Running, although its init container has ended.
  auto pods = DecodePodList(body, 900s, kNow);
  ASSERT_TRUE(pods) << pods.error().message();
  ASSERT_EQ(pods->size(), 1u);
  const Pod& p = *(*pods)[0];
  EXPECT_EQ(p.Metadata.Name, "web-1");
  EXPECT_EQ(p.Metadata.Namespace, "shop");
  EXPECT_EQ(p.Metadata.Labels.at("App"), "web");
  // Escapes are decoded in keys as well as in values. The surrogate pair becomes one four-byte
  // UTF-8 character, not two separate halves.
  EXPECT_EQ(p.Metadata.Annotations.at("a\xc3\xa9\"b"), "line\nbreak \xf0\x9f\x98\x80");
  ASSERT_EQ(p.Metadata.Owners.size(), 1u);
  EXPECT_EQ(p.Metadata.Owners[0].Name, "web-5d6f7");
  EXPECT_TRUE(p.Spec.HostNetwork);
  EXPECT_EQ(p.Spec.PriorityClassName, "high");
  ASSERT_EQ(p.Spec.Containers.size(), 1u);
  const ContainerSpec& web = p.Spec.Containers[0];
  EXPECT_EQ(web.Ports[0].HostPort, 80);
  ASSERT_TRUE(web.ReadinessProbe);
  EXPECT_EQ(web.ReadinessProbe->InitialDelaySeconds, 30);
  ASSERT_EQ(web.Env.size(), 2u);
  // The second variable has a "valueFrom", which is skipped, and no "value". It stays in the list
  // with an empty value.
  EXPECT_EQ(web.Env[1].Value, "");
  // The "tmp" volume has no claim and adds nothing, not even an empty name.
  EXPECT_EQ(p.GetPersistentVolumeClaimNames(), std::vector<std::string>{"data-web-1"});
  ASSERT_EQ(p.Status.AllContainers.size(), 2u);
  // The init container comes first even though "hostIP" and the conditions precede both status
  // lists in the body; the order is set by the join, not by the input.
  EXPECT_EQ(p.Status.AllContainers[0].ID, "containerd://i1");
  EXPECT_EQ(p.Status.AllContainers[1].ID, "containerd://c1");
  // The fraction of a second must survive the parse.
  EXPECT_EQ(p.Status.AllContainers[1].State.Running->StartedAt, T("2026-12-19T11:00:00.5Z"));
  EXPECT_TRUE(IsPodReady(p));
}

TEST(PodListDecodeTest, MalformedBodiesAreErrors) {
  // In order: no input, an unclosed object, a number where a string belongs, a broken item, text
  // after the document and a time that cannot be read. One bad field fails the whole list, so
  // callers do not get a partial one.
  for (const char* body : {"", "{", R"({"items":[{"metadata":{"name":1}}]})", R"({"items":[{]})", R"({"items":[]} x)",
                           R"({"items":[{"status":{"containerStatuses":[{"state":{"running":
                           {"startedAt":"yesterday"}}}]}}]})"}) {
    EXPECT_FALSE(DecodePodList(body, 900s, kNow)) << body;
  }
}

Pod MakePod(const std::string& phase, StringMap annotations, std::vector<kubelet::Conditions> conditions,
            size_t statuses = 0) {
  Pod p;
  p.Status.Phase = phase;
  p.Metadata.Annotations = std::move(annotations);
  p.Status.Conditions = std::move(conditions);
  // Adds default statuses, since readiness looks only at whether there are any.
  p.Status.Containers.resize(statuses);
  return p;
}

TEST(PodTest, Readiness) {
  const kubelet::Conditions ready{"Ready", "True"};
  struct Case {
    const char* name;
    Pod pod;
    bool ready;
  };
  // The static-pod cases need a pending phase, a "file" or "http" source and no statuses; removing
  // one of these makes the pod not ready. A Ready condition does not help a pod in another phase,
  // as "api pending" and "succeeded ready" show. The annotation must read "true": "True" is
  // ignored, and the conditions then decide.
  for (const Case& c : std::vector<Case>{
           {"static pending", MakePod("Pending", {{"kubernetes.io/config.source", "file"}}, {}), true},
           {"http static pending", MakePod("Pending", {{"kubernetes.io/config.source", "http"}}, {}), true},
           {"static pending with statuses", MakePod("Pending", {{"kubernetes.io/config.source", "file"}}, {}, 1),
            false},
           {"api pending", MakePod("Pending", {{"kubernetes.io/config.source", "api"}}, {ready}), false},
           {"running tolerate true", MakePod("Running", {{std::string(kTolerateUnreadyAnnotation), "true"}}, {}), true},
           {"running tolerate True", MakePod("Running", {{std::string(kTolerateUnreadyAnnotation), "True"}}, {}),
            false},
           {"running tolerate True and ready",
            MakePod("Running", {{std::string(kTolerateUnreadyAnnotation), "True"}}, {ready}), true},
           {"running not ready", MakePod("Running", {}, {{"Ready", "False"}}), false},
           {"succeeded ready", MakePod("Succeeded", {}, {ready}), false},
       }) {
    EXPECT_EQ(IsPodReady(c.pod), c.ready) << c.name;
  }
}

TEST(PodTest, OwnersFromTheCreatorAnnotation) {
  // The same pod is used throughout, and each step overwrites the annotation left by the one
  // before.
  Pod p;
  p.Metadata.Annotations[std::string(kCreatedByAnnotation)] =
      R"({"kind":"SerializedReference","apiVersion":"v1","reference":{"kind":"ReplicationController","name":"rc","uid":"1"}})";
  auto owners = p.Owners();
  ASSERT_EQ(owners.size(), 1u);
  EXPECT_EQ(owners[0].Kind, "ReplicationController");
  EXPECT_EQ(owners[0].ID, "1");
  // A readable reference is still refused when the outer kind is not "SerializedReference".
  p.Metadata.Annotations[std::string(kCreatedByAnnotation)] = R"({"kind":"Other","reference":{"name":"x"}})";
  EXPECT_TRUE(p.Owners().empty());
  p.Metadata.Annotations[std::string(kCreatedByAnnotation)] = "{not json";
  EXPECT_TRUE(p.Owners().empty());
  // The broken annotation is still in place, so a correct answer shows that owner references are
  // used without consulting it.
  p.Metadata.Owners = {{"ReplicaSet", "rs", "2"}};
  EXPECT_EQ(p.Owners()[0].Name, "rs");
}

TEST(PodTest, TaggerEntityOfAContainerID) {
  EXPECT_EQ(*KubeContainerIDToTaggerEntityID("docker://abc"), "container_id://abc");
  // The last separator counts here, so the middle part is dropped along with the first.
  EXPECT_EQ(*KubeContainerIDToTaggerEntityID("a://b://c"), "container_id://c");
  auto bad = KubeContainerIDToTaggerEntityID("docker://");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "can't extract an entity ID from container ID docker://");
  // Text without a separator is refused and not taken as a bare container ID.
  EXPECT_FALSE(KubeContainerIDToTaggerEntityID("abc"));
}

}  // namespace
}  // namespace kelvane::kubelet
