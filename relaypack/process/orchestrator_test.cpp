// The Kubernetes resource messages of the collector schema: their indexes,
// exact bytes, decoding rules, equality and forms.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "proto/process/agent.kv.h"
#include "relaypack/process/envelope.h"

namespace kelvane::relaypack::process {
namespace orchestrator_test {
namespace {

// Turns hex text into bytes, two digits at a time, so the cases below can group bytes with spaces.
// A space is stepped over singly and is expected between pairs, not inside one. The bound i + 1 <
// size means a lone last digit is ignored; empty text gives an empty string.
std::string Hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// Base-128 encoding, low seven bits first, with the high bit set on every byte but the last. 300
// gives ac 02: the low seven bits are 2c, plus 80, and 300 >> 7 is 2. Zero still gives one byte,
// 00.
std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}

// Checks one message against its exact bytes in both directions: Size, Marshal and MarshalTo must
// agree with the hex, and decoding the hex must give an equal message. Messages passed here hold
// at most one entry per map, since the entry order of a larger map is not fixed and exact bytes
// could not be stated.
template <class T>
void ExpectBytes(const T& m, std::string_view hex) {
  const std::string want = Hex(hex);
  EXPECT_EQ(m.Size(), want.size()) << hex;
  EXPECT_EQ(m.Marshal(), want) << hex;
  // Three spare bytes make the buffer longer than the message, so MarshalTo has to write from the
  // front and return the length written, not the length of the buffer.
  std::string buf(want.size() + 3, '\x55');
  auto n = m.MarshalTo(std::span(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, want.size());
  EXPECT_EQ(buf.substr(0, want.size()), want);
  T back;
  // Unmarshal returns an error that tests true when set, so ASSERT_FALSE here and below means the
  // decoding succeeded.
  ASSERT_FALSE(back.Unmarshal(want)) << hex;
  EXPECT_TRUE(back == m) << hex;
}

// Decodes the hex and returns the error's text, which lets a failing case be written as one
// comparison. Without an out pointer the decoded message is a local and is discarded.
template <class T>
std::string Decode(std::string_view hex, T* out = nullptr) {
  T local;
  T& m = out ? *out : local;
  return m.Unmarshal(Hex(hex)).message();
}

// Every message of the family with its index in the schema file.
template <class T>
std::pair<std::string_view, int> Index() {
  auto d = T::Descriptor();
  // A path of one element means a top-level message of the schema file. EXPECT is used because
  // ASSERT cannot stand in a function that returns a value; the -1 below then keeps an empty path
  // from being indexed.
  EXPECT_EQ(d.second.size(), 1u) << T::kFullName;
  return {T::kFullName, d.second.empty() ? -1 : d.second[0]};
}

// The two lists are compared position by position, so a new message must be added at the same
// place in both. The numbers are not contiguous: 53, between Host and Cluster, is not listed.
TEST(Orchestrator, DescriptorIndexes) {
  const std::vector<std::pair<std::string_view, int>> want = {
      {"zephrel.taskwatch.CollectorPod", 8},
      {"zephrel.taskwatch.CollectorReplicaSet", 9},
      {"zephrel.taskwatch.CollectorDeployment", 10},
      {"zephrel.taskwatch.CollectorService", 11},
      {"zephrel.taskwatch.CollectorNode", 12},
      {"zephrel.taskwatch.CollectorCluster", 13},
      {"zephrel.taskwatch.CollectorManifest", 14},
      {"zephrel.taskwatch.CollectorJob", 15},
      {"zephrel.taskwatch.CollectorCronJob", 16},
      {"zephrel.taskwatch.CollectorDaemonSet", 17},
      {"zephrel.taskwatch.CollectorStatefulSet", 18},
      {"zephrel.taskwatch.CollectorPersistentVolume", 19},
      {"zephrel.taskwatch.CollectorPersistentVolumeClaim", 20},
      {"zephrel.taskwatch.CollectorRole", 21},
      {"zephrel.taskwatch.CollectorRoleBinding", 22},
      {"zephrel.taskwatch.CollectorClusterRole", 23},
      {"zephrel.taskwatch.CollectorClusterRoleBinding", 24},
      {"zephrel.taskwatch.CollectorServiceAccount", 25},
      {"zephrel.taskwatch.Host", 52},
      {"zephrel.taskwatch.Cluster", 54},
      {"zephrel.taskwatch.Metadata", 55},
      {"zephrel.taskwatch.OwnerReference", 56},
      {"zephrel.taskwatch.ObjectReference", 57},
      {"zephrel.taskwatch.ServicePort", 58},
      {"zephrel.taskwatch.ServiceSessionAffinityConfig", 59},
      {"zephrel.taskwatch.Node", 60},
      {"zephrel.taskwatch.NodeStatus", 61},
      {"zephrel.taskwatch.NodeCondition", 62},
      {"zephrel.taskwatch.ContainerImage", 63},
      {"zephrel.taskwatch.Taint", 64},
      {"zephrel.taskwatch.ServiceSpec", 65},
      {"zephrel.taskwatch.ServiceStatus", 66},
      {"zephrel.taskwatch.Service", 67},
      {"zephrel.taskwatch.Deployment", 68},
      {"zephrel.taskwatch.ReplicaSet", 69},
      {"zephrel.taskwatch.LabelSelectorRequirement", 70},
      {"zephrel.taskwatch.Pod", 71},
      {"zephrel.taskwatch.ContainerStatus", 72},
      {"zephrel.taskwatch.Manifest", 73},
      {"zephrel.taskwatch.ResourceRequirements", 74},
      {"zephrel.taskwatch.JobSpec", 75},
      {"zephrel.taskwatch.JobStatus", 76},
      {"zephrel.taskwatch.Job", 77},
      {"zephrel.taskwatch.CronJobSpec", 78},
      {"zephrel.taskwatch.CronJobStatus", 79},
      {"zephrel.taskwatch.CronJob", 80},
      {"zephrel.taskwatch.DaemonSetSpec", 81},
      {"zephrel.taskwatch.DaemonSetStatus", 82},
      {"zephrel.taskwatch.DaemonSet", 83},
      {"zephrel.taskwatch.StatefulSetSpec", 84},
      {"zephrel.taskwatch.StatefulSetStatus", 85},
      {"zephrel.taskwatch.StatefulSet", 86},
      {"zephrel.taskwatch.PersistentVolume", 87},
      {"zephrel.taskwatch.PersistentVolumeSpec", 88},
      {"zephrel.taskwatch.PersistentVolumeStatus", 89},
      {"zephrel.taskwatch.NodeSelectorTerm", 90},
      {"zephrel.taskwatch.PersistentVolumeClaim", 91},
      {"zephrel.taskwatch.PersistentVolumeClaimStatus", 92},
      {"zephrel.taskwatch.PersistentVolumeClaimSpec", 93},
      {"zephrel.taskwatch.TypedLocalObjectReference", 94},
      {"zephrel.taskwatch.PersistentVolumeClaimCondition", 95},
      {"zephrel.taskwatch.PolicyRule", 96},
      {"zephrel.taskwatch.Subject", 97},
      {"zephrel.taskwatch.Role", 98},
      {"zephrel.taskwatch.RoleBinding", 99},
      {"zephrel.taskwatch.ClusterRole", 100},
      {"zephrel.taskwatch.ClusterRoleBinding", 101},
      {"zephrel.taskwatch.ServiceAccount", 102},
  };
  const std::vector<std::pair<std::string_view, int>> got = {
      Index<CollectorPod>(), Index<CollectorReplicaSet>(), Index<CollectorDeployment>(),
      Index<CollectorService>(), Index<CollectorNode>(), Index<CollectorCluster>(),
      Index<CollectorManifest>(), Index<CollectorJob>(), Index<CollectorCronJob>(),
      Index<CollectorDaemonSet>(), Index<CollectorStatefulSet>(), Index<CollectorPersistentVolume>(),
      Index<CollectorPersistentVolumeClaim>(), Index<CollectorRole>(), Index<CollectorRoleBinding>(),
      Index<CollectorClusterRole>(), Index<CollectorClusterRoleBinding>(), Index<CollectorServiceAccount>(),
      Index<Host>(), Index<Cluster>(), Index<Metadata>(), Index<OwnerReference>(), Index<ObjectReference>(),
      Index<ServicePort>(), Index<ServiceSessionAffinityConfig>(), Index<Node>(), Index<NodeStatus>(),
      Index<NodeCondition>(), Index<ContainerImage>(), Index<Taint>(), Index<ServiceSpec>(),
      Index<ServiceStatus>(), Index<Service>(), Index<Deployment>(), Index<ReplicaSet>(),
      Index<LabelSelectorRequirement>(), Index<Pod>(), Index<ContainerStatus>(), Index<Manifest>(),
      Index<ResourceRequirements>(), Index<JobSpec>(), Index<JobStatus>(), Index<Job>(), Index<CronJobSpec>(),
      Index<CronJobStatus>(), Index<CronJob>(), Index<DaemonSetSpec>(), Index<DaemonSetStatus>(),
      Index<DaemonSet>(), Index<StatefulSetSpec>(), Index<StatefulSetStatus>(), Index<StatefulSet>(),
      Index<PersistentVolume>(), Index<PersistentVolumeSpec>(), Index<PersistentVolumeStatus>(),
      Index<NodeSelectorTerm>(), Index<PersistentVolumeClaim>(), Index<PersistentVolumeClaimStatus>(),
      Index<PersistentVolumeClaimSpec>(), Index<TypedLocalObjectReference>(),
      Index<PersistentVolumeClaimCondition>(), Index<PolicyRule>(), Index<Subject>(), Index<Role>(),
      Index<RoleBinding>(), Index<ClusterRole>(), Index<ClusterRoleBinding>(), Index<ServiceAccount>(),
  };
  EXPECT_EQ(got, want);
  // Enums are counted apart from messages, so index 8 here does not clash with CollectorPod, which
  // is message 8.
  EXPECT_EQ(ResourceRequirementsType_EnumDescriptor().second, std::vector<int>{8});
  EXPECT_EQ(ResourceRequirementsType_String(0), "unknownType");
  EXPECT_EQ(ResourceRequirementsType_String(1), "container");
  EXPECT_EQ(ResourceRequirementsType_String(2), "initContainer");
  EXPECT_EQ(ResourceRequirementsType_String(3), "ephemeralContainer");
  // A value without a name is shown as its decimal number, negative ones included, so unknown enum
  // values stay readable.
  EXPECT_EQ(ResourceRequirementsType_String(7), "7");
  EXPECT_EQ(ResourceRequirementsType_String(-2), "-2");
  // Every Descriptor returns the one shared file.
  EXPECT_EQ(Pod::Descriptor().first.data(), CollectorPod::Descriptor().first.data());
}

// Fixes the exact wire bytes. A tag is field number << 3 | wire type, so 0a is field 1 with a
// length and 20 is field 4 as a varint. The cases show which values are left out (zero scalars,
// empty single strings) and which are written though empty (list elements, present messages, map
// entries).
TEST(Orchestrator, EncodingGoldens) {
  Metadata md;
  md.Name = "a";
  md.CreationTimestamp = 1700000000;
  // The empty second label is still written, as 32 00; dropping it would change the length of the
  // list after decoding. The parts add up to 3 + 6 + 9 + 2 + 5 = 25 bytes.
  md.Labels = {"app:web", ""};
  md.OwnerReferences.emplace_back().Name = "a";
  ExpectBytes(md, "0a 01 61 20 80 e2 cf aa 06 32 07 61 70 70 3a 77 65 62 32 00 42 03 0a 01 61");
  EXPECT_EQ(md.Size(), 25u);
  OwnerReference pod_owner;
  pod_owner.Name = "a";
  pod_owner.Kind = "Pod";
  ExpectBytes(pod_owner, "0a 01 61 1a 03 50 6f 64");
  Metadata all;
  all.Namespace = "d";
  all.Uid = "u";
  // A negative integer is written as its 64-bit two's complement, so -1 takes ten bytes: nine ff
  // and a final 01.
  all.DeletionTimestamp = -1;
  all.Annotations = {"k:v"};
  all.ResourceVersion = "7";
  all.Finalizers = {"f", ""};
  ExpectBytes(all, "12 01 64 1a 01 75 28 ff ff ff ff ff ff ff ff ff 01 3a 03 6b 3a 76 4a 01 37 52 01 66 52 00");
  ObjectReference ref;
  // Set in the opposite order to the wire: ApiVersion is field 5 (2a) and comes out before
  // FieldPath, field 7 (3a).
  ref.FieldPath = "p";
  ref.ApiVersion = "v1";
  ExpectBytes(ref, "2a 02 76 31 3a 01 70");
  ServiceSpec spec16;
  spec16.IpFamily = "x";
  // An int32 is sign-extended to 64 bits before it is encoded, so the smallest one also takes ten
  // bytes rather than five.
  spec16.HealthCheckNodePort = std::numeric_limits<int32_t>::min();
  ExpectBytes(spec16, "58 80 80 80 80 f8 ff ff ff ff 01 72 01 78");

  ResourceRequirements rr;
  // A map entry is a nested message with the key as field 1 and the value as field 2. For "cpu"
  // and 500 that is 5 bytes of key and 3 of value (10 f4 03), hence the length 08.
  rr.Limits["cpu"] = 500;
  rr.Name = "a";
  rr.Type = ResourceRequirementsType_container;
  ExpectBytes(rr, "0a 08 0a 03 63 70 75 10 f4 03 1a 01 61 20 01");
  ResourceRequirements mem;
  mem.Requests["memory"] = 268435456;
  ExpectBytes(mem, "12 0e 0a 06 6d 65 6d 6f 72 79 10 80 80 80 80 01");
  ResourceRequirements zero;
  // Inside a map entry a zero value is written (10 00), unlike a zero scalar field of a message,
  // which is left out.
  zero.Limits["memory"] = 0;
  ExpectBytes(zero, "0a 0a 0a 06 6d 65 6d 6f 72 79 10 00");
  ResourceRequirements seven;
  // A type number without a name is kept and encoded as it is, and the text form prints the
  // number.
  seven.Type = 7;
  ExpectBytes(seven, "20 07");
  EXPECT_EQ(seven.String(), "type:7");

  ContainerStatus cs;
  cs.Ready = true;
  cs.RestartCount = -1;
  ExpectBytes(cs, "18 01 20 ff ff ff ff ff ff ff ff ff 01");
  ExpectBytes(ContainerStatus(), "");

  Pod p14;
  p14.Metadata.emplace().Name = "a";
  p14.RestartCount = 3;
  p14.Tags = {"x"};
  // Field 16 is the first whose tag needs two bytes: 16 << 3 | 2 is 130, which encodes as 82 01.
  p14.PriorityClass = "p";
  ExpectBytes(p14, "0a 03 0a 01 61 30 03 5a 01 78 82 01 01 70");

  Pod p17;
  p17.ContainerStatuses.emplace_back().Name = "a";
  auto& r = p17.ResourceRequirements.emplace_back();
  r.Name = "a";
  r.Type = ResourceRequirementsType_container;
  // On the wire these statuses are field 14 (72) and follow the resource requirements, field 13
  // (6a), whatever order they were filled in. The text form below orders them differently, so the
  // two orders are checked apart.
  p17.InitContainerStatuses.emplace_back().Name = "b";
  ExpectBytes(p17, "3a 03 0a 01 61 6a 05 1a 01 61 20 01 72 03 0a 01 62");
  // The text lists the init container statuses after the container statuses.
  EXPECT_EQ(p17.String(),
            "containerStatuses:<name:\"a\" > initContainerStatuses:<name:\"b\" > "
            "resourceRequirements:<name:\"a\" type:container >");

  Pod empty_md;
  // Presence alone is encoded: a message with no fields set gives its tag and a length of 0, while
  // an absent one gives nothing.
  empty_md.Metadata.emplace();
  ExpectBytes(empty_md, "0a 00");

  CollectorReplicaSet rs;
  rs.ClusterName = "c1";
  rs.GroupId = 1;
  rs.GroupSize = 2;
  rs.Tags = {"a"};
  ExpectBytes(rs, "0a 02 63 31 18 01 20 02 32 01 61");

  // The same four values as in the replica set above, under other numbers: ClusterName is field 2
  // here and field 1 there, Tags field 8 against 6. Field numbers cannot be carried over from one
  // collector message to another.
  CollectorPod cp;
  cp.ClusterName = "c1";
  cp.GroupId = 1;
  cp.GroupSize = 2;
  cp.Tags = {"a"};
  ExpectBytes(cp, "12 02 63 31 20 01 28 02 42 01 61");
  // A present empty host stands between the pods and the tags.
  cp.Pods.emplace_back();
  cp.Host.emplace();
  ExpectBytes(cp, "12 02 63 31 20 01 28 02 32 00 3a 00 42 01 61");

  CollectorReplicaSet neg;
  neg.GroupId = -1;
  neg.Tags = {"", ""};
  ExpectBytes(neg, "18 ff ff ff ff ff ff ff ff ff 01 32 00 32 00");

  Cluster cl;
  // An empty key is written too (0a 00), so the entry is 2 + 1 + 10 = 13 bytes, the 0d in front.
  cl.KubeletVersions[""] = -1;
  ExpectBytes(cl, "12 0d 0a 00 10 ff ff ff ff ff ff ff ff ff 01");
  // PodCapacity is unsigned, so its largest value takes five bytes; sign extension would have made
  // it ten.
  cl.PodCapacity = 0xffffffffu;
  ExpectBytes(cl, "12 0d 0a 00 10 ff ff ff ff ff ff ff ff ff 01 20 ff ff ff ff 0f");

  CollectorCluster cc;
  ExpectBytes(cc, "");
  cc.Cluster.emplace();
  ExpectBytes(cc, "2a 00");

  ServiceStatus ss;
  ss.LoadBalancerIngress = {""};
  ExpectBytes(ss, "8a 01 00");

  Deployment paused;
  paused.Paused = true;
  ExpectBytes(paused, "30 01");
  Deployment desired;
  desired.ReplicasDesired = -1;
  ExpectBytes(desired, "10 ff ff ff ff ff ff ff ff ff 01");
  ReplicaSet ready;
  ready.ReadyReplicas = 300;
  ExpectBytes(ready, "30 ac 02");

  Manifest mf;
  // The length 300 takes two bytes, ac 02, so the whole is 1 + 2 + 300 = 303 bytes.
  mf.Content = std::string(300, 'x');
  EXPECT_EQ(mf.Marshal().substr(0, 3), Hex("22 ac 02"));
  EXPECT_EQ(mf.Size(), 303u);
  Manifest no_content;
  // Bytes that are present but empty are not written, so decoding gives an absent Content.
  // ExpectBytes still finds the two equal because equality ignores the presence of bytes fields.
  no_content.Content = std::string();
  ExpectBytes(no_content, "");

  CollectorManifest cm;
  cm.Manifests.emplace_back();
  ExpectBytes(cm, "2a 00");

  // A string of 128 bytes has a two-byte length.
  OwnerReference o;
  // 127 is the largest length that fits one byte; at 128 the prefix becomes 80 01, and the size is
  // 1 + 2 + 128.
  o.Name = std::string(128, 'n');
  EXPECT_EQ(o.Marshal().substr(0, 3), Hex("0a 80 01"));
  EXPECT_EQ(o.Size(), 131u);

  // Map entry order does not change the size.
  NodeStatus ns;
  // The values run from 1 to 2^57, so their varints take from one to nine bytes. With this many
  // entries the test compares sizes and decoded messages, not exact bytes.
  for (int i = 0; i < 20; ++i) ns.Capacity["k" + std::to_string(i)] = int64_t{1} << (i * 3);
  ns.NodeAddresses[""] = "";
  const std::string bytes = ns.Marshal();
  EXPECT_EQ(bytes.size(), ns.Size());
  NodeStatus back;
  ASSERT_FALSE(back.Unmarshal(bytes));
  EXPECT_EQ(back, ns);
  EXPECT_EQ(back.NodeAddresses.at(""), "");
}

// The entries of a map go out in the container's order: whatever that
// order, Size is the encoding's length and the same.
TEST(Orchestrator, SizeIsTheSameInEveryMapOrder) {
  std::vector<std::string> keys;
  // The number at the end makes the keys distinct. The filler length runs up to 129, so a few
  // keys, such as the one for i = 37 with 131 bytes, need a two-byte length.
  for (int i = 0; i < 40; ++i) keys.push_back(std::string(static_cast<size_t>(i * 7 % 130), 'k') + std::to_string(i));
  size_t want = 0;
  std::string first;
  for (int round = 0; round < 6; ++round) {
    PersistentVolumeClaimStatus s;
    // Odd rounds ask for more buckets (97, 291, 485) before the entries go in, which may change
    // the iteration order of the map.
    if (round % 2 == 1) s.Capacity.rehash(static_cast<size_t>(round) * 97);
    for (int i = 0; i < 40; ++i) {
      // Rounds 0 to 2 insert upwards and 3 to 5 downwards. The value depends on k alone, so each
      // round builds the same map by another route.
      const size_t k = round < 3 ? static_cast<size_t>(i) : static_cast<size_t>(39 - i);
      // Multiples of 3 above 0 become negative and take ten bytes; the rest are shifted to spread
      // the varint lengths. The largest, 38 << 38, stays far inside 64 bits.
      s.Capacity[keys[k]] = k % 3 == 0 ? -static_cast<int64_t>(k) : static_cast<int64_t>(k) << (k % 60);
    }
    const std::string bytes = s.Marshal();
    EXPECT_EQ(bytes.size(), s.Size());
    // Round 0 supplies the size and the bytes that later rounds are held against.
    if (round == 0) {
      want = bytes.size();
      first = bytes;
    }
    EXPECT_EQ(s.Size(), want) << round;
    // The bytes of two rounds may differ in entry order, so both encodings are decoded and the
    // messages compared.
    PersistentVolumeClaimStatus back;
    ASSERT_FALSE(back.Unmarshal(bytes));
    PersistentVolumeClaimStatus back0;
    ASSERT_FALSE(back0.Unmarshal(first));
    EXPECT_EQ(back, back0) << round;
  }
}

// Runs each collector message through both lookups: from the message to its number, then from the
// number to its short name. A row mistyped in either column of the envelope's table shows up here.
TEST(Orchestrator, EnvelopeTypes) {
  struct Case {
    std::expected<MessageType, util::Error> got;
    int want;
    std::string_view name;
  };
  const std::vector<Case> cases = {
      {DetectMessageType(CollectorPod()), 41, "pod"},
      {DetectMessageType(CollectorReplicaSet()), 42, "replica-set"},
      {DetectMessageType(CollectorDeployment()), 43, "deployment"},
      {DetectMessageType(CollectorService()), 44, "service"},
      {DetectMessageType(CollectorNode()), 45, "node"},
      {DetectMessageType(CollectorCluster()), 46, "cluster"},
      {DetectMessageType(CollectorJob()), 47, "job"},
      {DetectMessageType(CollectorCronJob()), 48, "cron-job"},
      {DetectMessageType(CollectorDaemonSet()), 49, "daemon-set"},
      {DetectMessageType(CollectorStatefulSet()), 50, "stateful-set"},
      {DetectMessageType(CollectorPersistentVolume()), 51, "persistent-volume"},
      {DetectMessageType(CollectorPersistentVolumeClaim()), 52, "persistent-volume-claim"},
      {DetectMessageType(CollectorRole()), 54, "role"},
      {DetectMessageType(CollectorRoleBinding()), 55, "role-binding"},
      {DetectMessageType(CollectorClusterRole()), 56, "cluster-role"},
      {DetectMessageType(CollectorClusterRoleBinding()), 57, "cluster-role-binding"},
      {DetectMessageType(CollectorServiceAccount()), 58, "service-account"},
      {DetectMessageType(CollectorManifest()), 80, "manifest"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.got.has_value()) << c.name;
    EXPECT_EQ(*c.got, c.want) << c.name;
    EXPECT_EQ(MessageTypeString(*c.got), c.name);
  }
  // These are parts of collector messages, not bodies. The name after the package is compared
  // whole, so Pod does not match the row for CollectorPod.
  for (auto err : {DetectMessageType(Pod()).error(), DetectMessageType(Manifest()).error(),
                   DetectMessageType(Cluster()).error()}) {
    EXPECT_TRUE(err.message().starts_with("unknown message body type: zephrel.taskwatch.")) << err.message();
  }
  CollectorReplicaSet rs;
  rs.ClusterName = "c1";
  auto env = EncodeMessage({.Version = 3, .Encoding = kEncodingJSON, .Type = 42}, rs);
  // The first 16 bytes are the header. What follows shows that the JSON form writes unset fields
  // as well: empty strings, zeros and empty lists.
  EXPECT_EQ(env->substr(16),
            "{\"clusterName\":\"c1\",\"clusterId\":\"\",\"groupId\":0,\"groupSize\":0,\"replicaSets\":[],\"tags\":[]}");
}

TEST(Orchestrator, JsonNamesAndOrder) {
  Pod p;
  p.IP = "1";
  p.QOSClass = "q";
  p.ContainerStatuses.emplace_back().ContainerID = "c";
  p.Yaml = std::string("{}");
  const std::string j = p.Json();
  EXPECT_NE(j.find("\"IP\":\"1\""), std::string::npos) << j;
  EXPECT_NE(j.find("\"QOSClass\":\"q\""), std::string::npos) << j;
  EXPECT_NE(j.find("\"containerID\":\"c\""), std::string::npos) << j;
  EXPECT_NE(j.find("\"containerStatuses\":[{"), std::string::npos) << j;
  // If initContainerStatuses were missing, find would return npos and this check would still hold;
  // the next one would fail, because npos is not less than any position.
  EXPECT_LT(j.find("\"containerStatuses\""), j.find("\"initContainerStatuses\""));
  EXPECT_LT(j.find("\"initContainerStatuses\""), j.find("\"conditionMessage\""));
  // bytes in base64, absent messages null.
  EXPECT_NE(j.find("\"yaml\":\"e30=\""), std::string::npos) << j;
  EXPECT_NE(j.find("\"metadata\":null"), std::string::npos) << j;

  ResourceRequirements rr;
  // An entry of length 0 decodes to an empty key with the value 0. The JSON then shows the 64-bit
  // value as a quoted string and the enum by its name.
  ASSERT_FALSE(rr.Unmarshal(Hex("0a 00 1a 01 61")));
  EXPECT_EQ(rr.Json(), "{\"limits\":{\"\":\"0\"},\"requests\":{},\"name\":\"a\",\"type\":\"unknownType\"}");
}

// Pins down which malformed input is refused, with which text, and what a message holds after a
// failed decode. Many cases differ by a single byte, because the order of the decoder's checks
// decides which error is reported.
TEST(Orchestrator, DecodingRules) {
  // Wire type 4 is tested before the field number.
  EXPECT_EQ(Decode<Pod>("04"), "proto: Pod: wiretype end group for non-group");
  EXPECT_EQ(Decode<Pod>("0c"), "proto: Pod: wiretype end group for non-group");
  EXPECT_EQ(Decode<Pod>("00"), "proto: Pod: illegal tag 0 (wire type 0)");
  EXPECT_EQ(Decode<Pod>("02"), "proto: Pod: illegal tag 0 (wire type 2)");
  EXPECT_EQ(Decode<CollectorPod>("0c"), "proto: CollectorPod: wiretype end group for non-group");
  EXPECT_EQ(Decode<PersistentVolumeClaim>("00"), "proto: PersistentVolumeClaim: illegal tag 0 (wire type 0)");
  // Field numbers are cut to signed 32 bits.
  EXPECT_EQ(Pod().Unmarshal(Varint(uint64_t{1} << 34)).message(), "proto: Pod: illegal tag -2147483648 (wire type 0)");
  Metadata wrapped;
  // Field 2^32 + 1 is cut to 1, so the bytes are read as Name.
  ASSERT_FALSE(wrapped.Unmarshal(Varint(((uint64_t{1} << 32) + 1) << 3 | 2) + Hex("01 61")));
  EXPECT_EQ(wrapped.Name, "a");
  Pod tag6;
  // The tag's value is 2^35 + 48, so its field number is 2^32 + 6, which is cut to 6,
  // RestartCount.
  ASSERT_FALSE(tag6.Unmarshal(Hex("b0 80 80 80 80 01 07")));
  EXPECT_EQ(tag6.RestartCount, 7);
  // A declared field with another wire type fails; it is never skipped.
  EXPECT_EQ(Decode<CollectorPod>("22 00"), "proto: wrong wireType = 2 for field GroupId");
  EXPECT_EQ(Decode<CollectorReplicaSet>("22 00"), "proto: wrong wireType = 2 for field GroupSize");
  EXPECT_EQ(Decode<CollectorPod>("0b"), "proto: wrong wireType = 3 for field HostName");
  EXPECT_EQ(Decode<CollectorReplicaSet>("30 00"), "proto: wrong wireType = 0 for field Tags");
  EXPECT_EQ(Decode<Pod>("32 00"), "proto: wrong wireType = 2 for field RestartCount");
  EXPECT_EQ(Decode<ServicePort>("1d 00 00 00 00"), "proto: wrong wireType = 5 for field Port");
  EXPECT_EQ(Decode<Deployment>("31 00 00 00 00 00 00 00 00"), "proto: wrong wireType = 1 for field Paused");
  EXPECT_EQ(Decode<PersistentVolumeSpec>("08 00"), "proto: wrong wireType = 0 for field Capacity");
  EXPECT_EQ(Decode<ServiceAccount>("22 00"), "proto: wrong wireType = 2 for field AutomountServiceAccountToken");
  // CollectorManifest has no field 6: it is skipped.
  CollectorManifest cm;
  ASSERT_FALSE(cm.Unmarshal(Hex("32 01 61 0a 01 63")));
  EXPECT_EQ(cm.ClusterName, "c");

  // Integers: the low 32 bits of an int32, all 64 of an int64.
  Pod rc;
  // The varint is 2^32 + 5. The int32 keeps 5, while the int64 timestamp below reads the same
  // bytes in full.
  ASSERT_FALSE(rc.Unmarshal(Hex("30 85 80 80 80 10")));
  EXPECT_EQ(rc.RestartCount, 5);
  ASSERT_FALSE(rc.Unmarshal(Hex("30 ff ff ff ff ff ff ff ff ff 01")));
  EXPECT_EQ(rc.RestartCount, -1);
  Metadata ts;
  ASSERT_FALSE(ts.Unmarshal(Hex("20 85 80 80 80 10")));
  EXPECT_EQ(ts.CreationTimestamp, (int64_t{1} << 32) + 5);
  // The tenth byte supplies bit 63 alone; the other bits of 7f are shifted out, so the result is
  // all ones, -1.
  ASSERT_FALSE(ts.Unmarshal(Hex("20 ff ff ff ff ff ff ff ff ff 7f")));
  EXPECT_EQ(ts.CreationTimestamp, -1);
  Cluster cap;
  ASSERT_FALSE(cap.Unmarshal(Hex("20 80 80 80 80 10")));
  EXPECT_EQ(cap.PodCapacity, 0u);
  // bool: the whole 64-bit varint.
  for (auto [hex, want] : std::vector<std::pair<std::string_view, bool>>{
           {"30 02", true},
           {"30 00", false},
           {"30 80 80 80 80 80 80 80 80 80 02", false},
           {"30 80 80 80 80 80 80 80 80 80 01", true}}) {
    Deployment d;
    // Starting from the opposite value shows that decoding stores false as well as true. In the
    // two ten-byte cases a last byte of 02 is shifted out and gives 0, while 01 sets bit 63, which
    // a test of the low 32 bits would miss.
    d.Paused = !want;
    ASSERT_FALSE(d.Unmarshal(Hex(hex))) << hex;
    EXPECT_EQ(d.Paused, want) << hex;
  }
  ServiceAccount padded;
  padded.AutomountServiceAccountToken = true;
  // 80 00 is zero padded to two bytes; it is accepted and overwrites the true set before.
  ASSERT_FALSE(padded.Unmarshal(Hex("20 80 00")));
  EXPECT_FALSE(padded.AutomountServiceAccountToken);

  // The ten-byte test comes before the end test.
  EXPECT_EQ(Decode<Pod>("80 80 80 80 80 80 80 80 80 80"), "proto: integer overflow");
  EXPECT_EQ(Decode<Pod>("80 80 80"), "unexpected EOF");
  EXPECT_EQ(Decode<Pod>("30 80 80 80 80 80 80 80 80 80 80 01"), "proto: integer overflow");
  EXPECT_EQ(Decode<Pod>("30 80 80 80 80 80 80 80 80 80 80"), "proto: integer overflow");
  // Nine continuation bytes and then the end is a truncated number; a tenth, as in the case
  // before, makes it an overflow.
  EXPECT_EQ(Decode<Pod>("30 80 80 80 80 80 80 80 80 80"), "unexpected EOF");
  // Lengths are compared with what remains: no wrap-around.
  EXPECT_EQ(Pod().Unmarshal(Hex("12") + Varint((uint64_t{1} << 63) - 1) + "ab").message(), "unexpected EOF");
  EXPECT_EQ(Pod().Unmarshal(Hex("12") + Varint(uint64_t{1} << 63)).message(),
            "proto: negative length found during unmarshaling");
  EXPECT_EQ(Decode<Pod>("12 ff ff ff ff ff ff ff ff ff 01"), "proto: negative length found during unmarshaling");
  EXPECT_EQ(Decode<Pod>("12 02 61"), "unexpected EOF");

  // The two shared errors are returned as themselves, also from nested decoders.
  const util::Error overflow = Pod().Unmarshal(Hex("80 80 80 80 80 80 80 80 80 80"));
  // The overflow happens in a Pod nested at field 6 and comes out of CollectorPod as the same
  // error, so callers can match it with util::Is at any depth tried here.
  const util::Error overflow2 = CollectorPod().Unmarshal(Hex("32 0a 80 80 80 80 80 80 80 80 80 80"));
  EXPECT_TRUE(util::Is(overflow2, overflow));
  EXPECT_TRUE(overflow2 == overflow);
  const util::Error neg = Metadata().Unmarshal(Hex("0a ff ff ff ff ff ff ff ff ff 01"));
  EXPECT_TRUE(util::Is(Node().Unmarshal(Hex("0a 0b 0a ff ff ff ff ff ff ff ff ff 01")), neg));

  // Unknown fields of every wire type are skipped; wire types 6 and 7 fail.
  Pod skip;
  // Field 17 appears with each wire type from 0 to 5, the group holding a field of its own. The
  // known IP at the end is read correctly only if every skip stopped at the right byte.
  ASSERT_FALSE(skip.Unmarshal(
      Hex("88 01 05 89 01 00 00 00 00 00 00 00 00 8a 01 01 61 8b 01 08 01 8c 01 8d 01 00 00 00 00 12 01 61")));
  EXPECT_EQ(skip.IP, "a");
  EXPECT_EQ(Decode<Pod>("8e 01"), "proto: illegal wireType 6");
  EXPECT_EQ(Decode<Job>("4f"), "proto: illegal wireType 7");
  EXPECT_EQ(Decode<Pod>("89 01 00 00 00"), "unexpected EOF");
  // The group is opened and never closed, so the input ends inside it.
  EXPECT_EQ(Decode<Pod>("8b 01 08 01"), "unexpected EOF");
  DaemonSetStatus five;
  // Field 5 does not belong to this message: its value 9 is dropped, and fields 4 and 6 around it
  // are still read.
  ASSERT_FALSE(five.Unmarshal(Hex("20 01 28 09 30 02")));
  EXPECT_EQ(five.NumberReady, 1);
  EXPECT_EQ(five.UpdatedNumberScheduled, 2);
  EXPECT_EQ(Decode<DaemonSetStatus>("2f"), "proto: illegal wireType 7");

  // Nested errors come back unchanged, and what was read before stays.
  CollectorPod partial;
  EXPECT_EQ(partial.Unmarshal(Hex("32 03 12 01 61 32 02 0a 80")).message(), "unexpected EOF");
  // The second pod was appended before its bytes were decoded, so it remains in the list after the
  // failure. A caller that sees an error must expect a partly filled message.
  ASSERT_EQ(partial.Pods.size(), 2u);
  EXPECT_EQ(partial.Pods[0].IP, "a");
  Pod bad_status;
  EXPECT_EQ(bad_status.Unmarshal(Hex("3a 00 3a 03 0a 01 61 3a 01 00")).message(),
            "proto: ContainerStatus: illegal tag 0 (wire type 0)");
  EXPECT_EQ(bad_status.ContainerStatuses.size(), 3u);
  RoleBinding rb;
  EXPECT_EQ(rb.Unmarshal(Hex("12 02 0a 00 12 01 00")).message(), "proto: Subject: illegal tag 0 (wire type 0)");
  EXPECT_EQ(rb.Subjects.size(), 2u);
  CronJob cj;
  EXPECT_EQ(cj.Unmarshal(Hex("1a 03 0a 01 00")).message(), "proto: ObjectReference: illegal tag 0 (wire type 0)");
  ASSERT_TRUE(cj.Status);
  EXPECT_EQ(cj.Status->Active.size(), 1u);
  Pod md_created;
  EXPECT_EQ(md_created.Unmarshal(Hex("0a 02 0a 05")).message(), "unexpected EOF");
  EXPECT_TRUE(md_created.Metadata);
  // A length past the end creates nothing.
  Job no_spec;
  // The length 5 is checked against the 2 bytes left before Spec is created. In the metadata case
  // above the outer length was good, so the member was made first and the error arose inside it.
  EXPECT_EQ(no_spec.Unmarshal(Hex("12 05 08 01")).message(), "unexpected EOF");
  EXPECT_FALSE(no_spec.Spec);
}

// Decoding adds to what the message already holds and does not clear it first. The cases show the
// effect for each kind of field, both for repeats within one input and for a second Unmarshal on
// the same object.
TEST(Orchestrator, MergeRules) {
  // Scalars replaced, lists appended, messages decoded into.
  Service s;
  ASSERT_FALSE(s.Unmarshal(Hex("0a 06 0a 01 61 32 01 78 0a 06 0a 01 62 32 01 79")));
  ASSERT_TRUE(s.Metadata);
  EXPECT_EQ(s.Metadata->Name, "b");
  EXPECT_EQ(s.Metadata->Labels, (std::vector<std::string>{"x", "y"}));
  Deployment d;
  // Two selectors stand in the list before decoding; the decoded one becomes the third and the
  // first keeps its key.
  d.Selectors.resize(2);
  d.Selectors[0].Key = "k";
  ASSERT_FALSE(d.Unmarshal(Hex("3a 03 0a 01 6e")));
  ASSERT_EQ(d.Selectors.size(), 3u);
  EXPECT_EQ(d.Selectors[0].Key, "k");
  EXPECT_EQ(d.Selectors[2].Key, "n");
  CollectorCluster cc;
  // The member arrives in two pieces, NodeCount in one and PodCapacity in the other. Both survive
  // because the second piece is decoded into the existing Cluster instead of replacing it.
  ASSERT_FALSE(cc.Unmarshal(Hex("2a 02 08 03 2a 02 20 04")));
  ASSERT_TRUE(cc.Cluster);
  EXPECT_EQ(cc.Cluster->NodeCount, 3);
  EXPECT_EQ(cc.Cluster->PodCapacity, 4u);
  // Empty values make present, empty members.
  Metadata owners;
  ASSERT_FALSE(owners.Unmarshal(Hex("42 00")));
  EXPECT_EQ(owners.OwnerReferences.size(), 1u);
  ServiceSpec aff;
  ASSERT_FALSE(aff.Unmarshal(Hex("6a 00")));
  ASSERT_TRUE(aff.SessionAffinityConfig);
  EXPECT_EQ(aff.SessionAffinityConfig->ClientIPTimeoutSeconds, 0);
  // yaml and content of length 0 are present and empty; a later value replaces.
  Deployment y;
  ASSERT_FALSE(y.Unmarshal(Hex("72 00")));
  ASSERT_TRUE(y.Yaml.has_value());
  EXPECT_TRUE(y.Yaml->empty());
  ASSERT_FALSE(y.Unmarshal(Hex("72 02 61 62 72 01 63")));
  EXPECT_EQ(*y.Yaml, "c");
  Manifest m;
  // Decoding 22 00 makes Content present, yet an empty Content is encoded as nothing, so this
  // presence is lost on a round trip.
  ASSERT_FALSE(m.Unmarshal(Hex("22 00")));
  ASSERT_TRUE(m.Content.has_value());
  EXPECT_TRUE(m.Content->empty());
  // Map keys replaced.
  ResourceRequirements rr;
  // Key "a" comes twice, with 1 and then 3; the later value wins and the map has two entries.
  ASSERT_FALSE(rr.Unmarshal(Hex("0a 05 0a 01 61 10 01 0a 05 0a 01 62 10 02 0a 05 0a 01 61 10 03")));
  EXPECT_EQ(rr.Limits, (std::unordered_map<std::string, int64_t>{{"a", 3}, {"b", 2}}));
  // ServiceStatus: 8A 01 00 appends an empty string; field 1 in front is skipped.
  ServiceStatus ss;
  ASSERT_FALSE(ss.Unmarshal(Hex("08 01 0a 01 61 8a 01 00")));
  EXPECT_EQ(ss.LoadBalancerIngress, std::vector<std::string>{""});
  // Interleaved lists keep their own orders.
  Pod p;
  ASSERT_FALSE(p.Unmarshal(Hex("3a 03 0a 01 61 72 03 0a 01 62 3a 03 0a 01 63")));
  ASSERT_EQ(p.ContainerStatuses.size(), 2u);
  EXPECT_EQ(p.ContainerStatuses[1].Name, "c");
  EXPECT_EQ(p.InitContainerStatuses.size(), 1u);
  // Reverse order reads the same record.
  Job fwd;
  Job rev;
  // Each field occurs once in these bytes, so their order cannot matter. Repeated elements in
  // another order would give another list.
  ASSERT_FALSE(fwd.Unmarshal(Hex("0a 02 0a 00 12 02 08 01 1a 02 20 02 22 01 79 2a 01 74")));
  ASSERT_FALSE(rev.Unmarshal(Hex("2a 01 74 22 01 79 1a 02 20 02 12 02 08 01 0a 02 0a 00")));
  EXPECT_EQ(fwd, rev);
  // Decoding the same bytes twice doubles lists and keeps one of each key.
  CollectorNode twice;
  // One node whose status has the capacity cpu = 500, and one tag. The second decoding appends
  // another node with its own status, so the two capacities are not merged.
  const std::string nb = Hex("2a 0c 32 0a 0a 08 0a 03 63 70 75 10 f4 03 32 01 74");
  ASSERT_FALSE(twice.Unmarshal(nb));
  ASSERT_FALSE(twice.Unmarshal(nb));
  EXPECT_EQ(twice.Nodes.size(), 2u);
  EXPECT_EQ(twice.Tags.size(), 2u);
  EXPECT_EQ(twice.Nodes[1].Status->Capacity.at("cpu"), 500);
}

// Map entries are read by field number inside their own bounds: a key
// running past its entry fails, a length-0 entry is the empty key with a
// zero value, and a value-first entry reads as key-first.
TEST(Orchestrator, MapEntriesBoundedByNumber) {
  ResourceRequirements empty_entry;
  ASSERT_FALSE(empty_entry.Unmarshal(Hex("0a 00 1a 01 61")));
  EXPECT_EQ(empty_entry.Limits, (std::unordered_map<std::string, int64_t>{{"", 0}}));
  EXPECT_EQ(empty_entry.Name, "a");
  // The key claims 3 bytes, and 3 bytes do follow in the buffer, but they belong to the next
  // field. Measuring against the entry's own end is what makes this fail instead of taking them as
  // the key.
  EXPECT_EQ(Decode<ResourceRequirements>("0a 02 0a 03 1a 01 61"), "unexpected EOF");
  ResourceRequirements value_first;
  ASSERT_FALSE(value_first.Unmarshal(Hex("0a 05 10 07 0a 01 61")));
  EXPECT_EQ(value_first.Limits, (std::unordered_map<std::string, int64_t>{{"a", 7}}));
  // Key only; bytes after the value skipped; other fields skipped.
  ResourceRequirements rest;
  // The first entry has a key and no value, which gives 0. The second carries fields 3 and 4 after
  // its value, and they are skipped within its 10 bytes.
  ASSERT_FALSE(rest.Unmarshal(Hex("0a 03 0a 01 6b 12 0a 0a 01 6d 10 05 18 09 22 01 7a 1a 01 6e")));
  EXPECT_EQ(rest.Limits.at("k"), 0);
  EXPECT_EQ(rest.Requests.at("m"), 5);
  EXPECT_EQ(rest.Name, "n");
  // Inner fields with other numbers are skipped, not read by position.
  PersistentVolumeClaimStatus other;
  // The entry holds fields 7 and 9 and neither key nor value, so it still adds one entry, with the
  // empty key and 0.
  ASSERT_FALSE(other.Unmarshal(Hex("1a 05 3a 01 61 48 05")));
  EXPECT_EQ(other.Capacity, (std::unordered_map<std::string, int64_t>{{"", 0}}));
  // An inner field running past the entry fails.
  EXPECT_EQ(Decode<PersistentVolumeSpec>("0a 03 1a 05 61 62 63 64 65"), "unexpected EOF");
  EXPECT_EQ(Decode<NodeStatus>("1a 02 12 05 61 62 63"), "unexpected EOF");
  // A key of another wire type is an inner field like any other.
  NodeStatus wire;
  // Field 1 comes as a varint here. In a message a known field with the wrong wire type is an
  // error; in a map entry it is skipped and the key stays empty.
  ASSERT_FALSE(wire.Unmarshal(Hex("1a 06 08 01 12 02 76 31")));
  EXPECT_EQ(wire.NodeAddresses, (std::unordered_map<std::string, std::string>{{"", "v1"}}));
  // Values keep their bits: int32 values the low 32, int64 all 64.
  Cluster c;
  ASSERT_FALSE(c.Unmarshal(Hex("12 09 0a 01 61 10 85 80 80 80 10")));
  EXPECT_EQ(c.KubeletVersions.at("a"), 5);
  PersistentVolumeSpec big;
  ASSERT_FALSE(big.Unmarshal(Hex("0a 0d 0a 00 10 ff ff ff ff ff ff ff ff ff 01")));
  EXPECT_EQ(big.Capacity.at(""), -1);
  // An entry length of 2^63 - 1 is past the end, 2^63 negative.
  EXPECT_EQ(Cluster().Unmarshal(Hex("12") + Varint((uint64_t{1} << 63) - 1)).message(), "unexpected EOF");
  EXPECT_EQ(Cluster().Unmarshal(Hex("12") + Varint(uint64_t{1} << 63)).message(),
            "proto: negative length found during unmarshaling");
  EXPECT_EQ(Cluster().Unmarshal(Hex("12 0b 0a") + Varint((uint64_t{1} << 63) - 1)).message(), "unexpected EOF");
  // No field 2: the map stays empty; one entry creates it.
  Cluster none;
  ASSERT_FALSE(none.Unmarshal(Hex("08 01")));
  EXPECT_TRUE(none.KubeletVersions.empty());
}

// A decoder that called itself for each open group would need 100000 nested calls here and could
// exhaust the stack. The IP after the groups shows that the skip ended at the matching end tag.
TEST(Orchestrator, DeeplyNestedGroupsAreSkippedWithoutRecursion) {
  std::string in;
  constexpr int kDepth = 100000;
  in.reserve(kDepth * 4 + 8);
  for (int i = 0; i < kDepth; ++i) in += Hex("8b 01");  // field 17, start group
  for (int i = 0; i < kDepth; ++i) in += Hex("8c 01");  // field 17, end group
  in += Hex("12 01 61");
  Pod p;
  ASSERT_FALSE(p.Unmarshal(in));
  EXPECT_EQ(p.IP, "a");
  // Keeps every start tag, two bytes each, and a single end tag, so the outer groups are still
  // open when the input ends.
  EXPECT_EQ(Pod().Unmarshal(in.substr(0, kDepth * 2 + 2)).message(), "unexpected EOF");
}

// Presence counts for nested messages but not for bytes fields: a present empty Metadata differs
// from an absent one, while an empty Yaml equals an absent one.
TEST(Orchestrator, Equality) {
  Metadata a;
  Metadata b;
  EXPECT_EQ(a, b);
  a.Labels = {"x"};
  EXPECT_NE(a, b);
  b.Labels = {"x"};
  EXPECT_EQ(a, b);
  // Absent and present-empty messages differ.
  Pod p;
  Pod q;
  q.Metadata.emplace();
  EXPECT_NE(p, q);
  // Bytes by content; presence aside.
  Pod y1;
  Pod y2;
  y2.Yaml = std::string();
  EXPECT_EQ(y1, y2);
  y2.Yaml = std::string("a");
  EXPECT_NE(y1, y2);
  // Maps as sets.
  NodeStatus m1;
  NodeStatus m2;
  // The two maps are filled in opposite orders, so a comparison that walked them in parallel could
  // fail.
  for (int i = 0; i < 10; ++i) m1.Capacity[std::to_string(i)] = i;
  for (int i = 9; i >= 0; --i) m2.Capacity[std::to_string(i)] = i;
  EXPECT_EQ(m1, m2);
  m2.Capacity["3"] = 4;
  EXPECT_NE(m1, m2);
  // Every member counts, down to the last of the collector message.
  CollectorServiceAccount s1;
  CollectorServiceAccount s2;
  // The difference lies two lists deep, which shows that the comparison goes down into nested
  // elements.
  s2.ServiceAccounts.emplace_back().ImagePullSecrets.emplace_back().Name = "n";
  EXPECT_NE(s1, s2);
  s1 = s2;
  EXPECT_EQ(s1, s2);
  // An empty string is still an element, so the lists differ in length.
  s1.Tags.push_back("");
  EXPECT_NE(s1, s2);
}

TEST(Orchestrator, ResetAndAccessors) {
  CollectorPod cp;
  cp.HostName = "h";
  cp.Pods.emplace_back();
  cp.Host.emplace();
  EXPECT_EQ(cp.GetPods().size(), 1u);
  EXPECT_NE(cp.GetHost(), nullptr);
  cp.Reset();
  // Equality sees the nested Host, but the accessor is checked as well, since it must return null
  // again after the reset.
  EXPECT_EQ(cp, CollectorPod());
  EXPECT_EQ(cp.GetHost(), nullptr);
  Manifest m;
  m.Content = std::string("x");
  m.Reset();
  // Presence is tested directly, because equality would not tell an empty Content from an absent
  // one.
  EXPECT_FALSE(m.Content.has_value());
  CollectorCluster cc;
  EXPECT_EQ(cc.GetCluster(), nullptr);
  RoleBinding rb;
  EXPECT_EQ(rb.GetRoleRef(), nullptr);
  EXPECT_TRUE(rb.GetSubjects().empty());
  ResourceRequirements rr;
  EXPECT_TRUE(rr.GetLimits().empty());
  // A buffer shorter than Size is refused.
  Pod p;
  p.IP = "abc";
  // The message needs 5 bytes, 12 03 and the three letters, so a buffer of 2 yields no value.
  uint8_t small[2];
  EXPECT_FALSE(p.MarshalTo(std::span(small)).has_value());
}

}  // namespace
}  // namespace orchestrator_test
}  // namespace kelvane::relaypack::process
