/*
 * Turns the tasks reported by the ECS metadata endpoints into set events, and into unset events
 * once a task or container has not been seen for a while. In both collectors Start must succeed
 * before Pull, which uses the store, the expiry tracker and the metadata client without checking
 * them. A pull fetches, parses while refreshing the tracker, then collects what has expired and
 * sends everything as one batch. The EC2 collector sends a task when it first sees it, whereas the
 * Fargate collector sends its task and containers again at each pull.
 */
#include "pkg/workloadmeta/collectors/ecs/ecs.h"

#include "pkg/config/features.h"
#include "pkg/errors/errors.h"
#include "pkg/util/ecs/ecs.h"
#include "pkg/security/log/pattern_logger.h"
#include "pkg/util/log/log.h"
#include "pkg/util/rfc3339.h"
#include "pkg/util/strfmt.h"

namespace kelvane::workloadmeta::collectors::ecs {

namespace {

// Must stay well above the pull interval. With pulls 5 s apart, a task missing from one listing
// and back in the next was last seen 10 s ago and is not unset.
constexpr util::Duration kECSExpiry = std::chrono::seconds(15);

// The part of an ARN after its last "/".
std::string TaskNameOf(std::string_view arn) {
  const size_t slash = arn.rfind('/');
  return std::string(slash == std::string_view::npos ? arn : arn.substr(slash + 1));
}

// The tracker holds ids and not entities, so an unset event carries the id alone.
CollectorEvent UnsetOf(std::string_view source, EntityID id) {
  return {EventTypeUnset, std::string(source), std::make_shared<EntityIDEntity>(std::move(id))};
}

// Gives "[{c1 web} {c2 db}]" for two containers and "[]" for none.
std::string QuotedContainers(const std::vector<OrchestratorContainer>& pcs) {
  std::string out = "[";
  for (size_t i = 0; i < pcs.size(); ++i) {
    if (i) out += " ";
    out += "{" + pcs[i].ID + " " + pcs[i].Name + "}";
  }
  return out + "]";
}

}  // namespace

std::string parseClusterName(std::string_view cluster) {
  const size_t slash = cluster.rfind('/');
  return std::string(slash == std::string_view::npos ? cluster : cluster.substr(slash + 1));
}

std::string parseRegion(std::string_view cluster) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // The piece after the last colon is pushed before the loop ends, so even an empty input yields
  // one part.
  while (true) {
    const size_t colon = cluster.find(':', pos);
    parts.push_back(cluster.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos));
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  // The size test comes first because it guards parts[3]. Only the "aws" partition is accepted,
  // and the two hyphens tell a region such as "us-east-1" from a word such as "local".
  if (parts.size() > 3 && parts[0] == "arn" && parts[1] == "aws" &&
      std::count(parts[3].begin(), parts[3].end(), '-') >= 2) {
    return std::string(parts[3]);
  }
  return {};
}

// ---- ecs -------------------------------------------------------------------------------------

util::Error Collector::Start(const util::Context& ctx, Store& store) {
  if (!config::IsFeaturePresent(config::kDocker)) {
    return errors::NewDisabled("workloadmeta-ecs", "Agent is not running on Docker");
  }
  if (e::IsFargateInstance(ctx)) return errors::NewDisabled("workloadmeta-ecs", "ECS collector is disabled on Fargate");
  store_ = &store;
  expire_ = std::make_unique<Expire>(kECSExpiry, &clock_);
  auto client = e::metadata::V1();
  if (!client) return client.error();
  metaV1_ = *client;
  hasResourceTags_ = e::HasEC2ResourceTags();
  // The cluster name is asked for only here. A failure does not stop the collector, but its tasks
  // then carry an empty ClusterName.
  if (auto inst = metaV1_->GetInstance(ctx)) {
    clusterName_ = inst->Cluster;
  } else {
    log::Warnf("cannot determine ECS cluster name: %s", inst.error());
  }
  return {};
}

void Collector::StartForTest(std::shared_ptr<const e::v1::Client> client, Store& store, bool hasResourceTags) {
  store_ = &store;
  expire_ = std::make_unique<Expire>(kECSExpiry, &clock_);
  metaV1_ = std::move(client);
  hasResourceTags_ = hasResourceTags;
  if (auto inst = metaV1_->GetInstance(util::Background())) clusterName_ = inst->Cluster;
}

util::Error Collector::Pull(const util::Context& ctx) {
  auto tasks = metaV1_->GetTasks(ctx);
  // Returning before ComputeExpires means a failed request unsets nothing by itself; the next good
  // pull refreshes what is still listed before it looks for expired ids.
  if (!tasks) return tasks.error();
  // Parsing has to come before ComputeExpires, as it marks the listed tasks and containers as
  // seen. The other way round, an entity still listed could be unset after a long gap between
  // pulls.
  std::vector<CollectorEvent> events = parseTasks(ctx, *tasks);
  for (auto& id : expire_->ComputeExpires()) events.push_back(UnsetOf(SourceECS, std::move(id)));
  if (!events.empty()) store_->Notify(std::move(events));
  return {};
}

std::pair<std::vector<OrchestratorContainer>, std::vector<CollectorEvent>> Collector::parseTaskContainers(
    const e::v1::Task& task, util::Time now) {
  std::vector<OrchestratorContainer> pcs;
  std::vector<CollectorEvent> events;
  pcs.reserve(task.Containers.size());
  events.reserve(task.Containers.size());
  for (const auto& c : task.Containers) {
    // The task's own container list uses the name from the task definition ("web"), while the
    // container entity below gets the Docker name ("ecs-web-1").
    pcs.push_back({.ID = c.DockerID, .Name = c.Name, .Image = {}});
    expire_->Update({std::string(KindContainer), c.DockerID}, now);
    auto wc = std::make_shared<Container>();
    wc->Kind = std::string(KindContainer);
    wc->ID = c.DockerID;
    wc->Name = c.DockerName;
    events.push_back({EventTypeSet, std::string(SourceECS), std::move(wc)});
  }
  return {std::move(pcs), std::move(events)};
}

// Returns the metadata URI of the first container that the store knows and whose environment has a
// non-empty one. Any container of the task will do, as the caller asks that endpoint about the
// whole task. The container events built here carry no environment, so the variable has to reach
// the store from another source.
std::optional<std::string> Collector::v3URLOf(const e::v1::Task& task, const std::vector<OrchestratorContainer>& pcs) {
  for (const auto& pc : pcs) {
    auto c = store_->GetContainer(pc.ID);
    if (!c) {
      securitylog::Tracef("cannot find container %q found in task %q: %s", pc.String(false), task.Arn, c.error());
      continue;
    }
    auto it = (*c)->EnvVars.find("ECS_CONTAINER_METADATA_URI");
    if (it != (*c)->EnvVars.end() && !it->second.empty()) return it->second;
  }
  return std::nullopt;
}

std::vector<CollectorEvent> Collector::parseTasks(const util::Context& ctx, const std::vector<e::v1::Task>& tasks) {
  std::vector<CollectorEvent> events;
  const util::Time now = clock_.Now();
  for (const auto& task : tasks) {
    // Skipped before Update, so a stopped task is no longer refreshed and is unset when its time
    // runs out, along with its containers.
    if (task.KnownStatus == "STOPPED") continue;
    if (!expire_->Update({std::string(KindECSTask), task.Arn}, now)) {
      // Known already: nothing is sent again, but its containers stay seen
      // for as long as the task is listed.
      for (const auto& c : task.Containers) expire_->Update({std::string(KindContainer), c.DockerID}, now);
      continue;
    }
    auto [pcs, containerEvents] = parseTaskContainers(task, now);
    auto t = std::make_shared<ECSTask>();
    t->Kind = std::string(KindECSTask);
    t->ID = task.Arn;
    t->Name = TaskNameOf(task.Arn);
    t->ClusterName = clusterName_;
    t->Family = task.Family;
    t->Version = task.Version;
    t->LaunchType = std::string(ECSLaunchTypeEC2);
    if (hasResourceTags_) {
      if (auto url = v3URLOf(task, pcs)) {
        auto withTags = e::v3::Client(*url).getTaskMetadataAtPath(ctx, "/taskWithTags");
        if (withTags) {
          t->Tags = withTags->TaskTags;
          t->ContainerInstanceTags = withTags->ContainerInstanceTags;
        } else {
          (void)log::Errorf("failed to get task with tags from metadata v3 API: %s", withTags.error());
          // The task is still sent below, without tags. Forgetting it makes the next pull's Update
          // report it as new, so it is parsed and its tags are asked for again.
          expire_->Remove({std::string(KindECSTask), task.Arn});
        }
      } else {
        (void)log::Errorf("failed to get client for metadata v3 API from task %q and the following containers: %v",
                          task.Arn, QuotedContainers(pcs));
        expire_->Remove({std::string(KindECSTask), task.Arn});
      }
    }
    // Moved only now, because the tag lookup and its error message above still read pcs.
    t->Containers = std::move(pcs);
    // Containers go before the task that refers to them.
    for (auto& ev : containerEvents) events.push_back(std::move(ev));
    events.push_back({EventTypeSet, std::string(SourceECS), std::move(t)});
  }
  return events;
}

// ---- ecs_fargate -----------------------------------------------------------------------------

util::Error FargateCollector::Start(const util::Context& ctx, Store& store) {
  if (!config::IsFeaturePresent(config::kECSFargate)) {
    return errors::NewDisabled("workloadmeta-ecs_fargate", "Agent is not running on Fargate");
  }
  // The endpoint may not answer yet at boot: the V2 retrier's will-retry
  // error has the store try the start again later.
  auto client = e::metadata::V2();
  if (!client) return client.error();
  // A "no" cached from an earlier failed request is asked again now that
  // the endpoint answered.
  if (!e::IsFargateInstance(ctx) && !e::fargateAnswer(ctx).value) {
    return util::Error("failed to connect to ECS Fargate task metadata API");
  }
  // Members are set only after the checks have passed, so a failed Start leaves the collector as
  // it was and can be repeated.
  store_ = &store;
  expire_ = std::make_unique<Expire>(kECSExpiry, &clock_);
  metaV2_ = *client;
  return {};
}

void FargateCollector::StartForTest(std::shared_ptr<const e::v2::Client> client, Store& store) {
  store_ = &store;
  expire_ = std::make_unique<Expire>(kECSExpiry, &clock_);
  metaV2_ = std::move(client);
}

util::Error FargateCollector::Pull(const util::Context& ctx) {
  auto task = metaV2_->GetTask(ctx);
  if (!task) return task.error();
  // A stopped task yields no events and refreshes nothing, yet the expiry step below still runs
  // and unsets the task and its containers in time.
  std::vector<CollectorEvent> events = parseTask(*task);
  for (auto& id : expire_->ComputeExpires()) events.push_back(UnsetOf(SourceECSFargate, std::move(id)));
  if (!events.empty()) store_->Notify(std::move(events));
  return {};
}

// Builds the full set of events whether or not the ids are known already, so a changed state,
// address or label reaches the store at the next pull.
std::vector<CollectorEvent> FargateCollector::parseTask(const e::v2::Task& task) {
  if (task.KnownStatus == "STOPPED") return {};
  const util::Time now = clock_.Now();
  std::vector<OrchestratorContainer> pcs;
  std::vector<CollectorEvent> events;
  pcs.reserve(task.Containers.size());
  events.reserve(task.Containers.size() + 1);
  for (const auto& c : task.Containers) {
    pcs.push_back({.ID = c.DockerID, .Name = c.Name, .Image = {}});
    expire_->Update({std::string(KindContainer), c.DockerID}, now);
    auto image = NewContainerImage(c.Image);
    // A failed split is only logged; the container is sent with whatever image the call returned.
    if (image.err) log::Debugf("cannot split image name %q: %s", c.Image, image.err);
    auto wc = std::make_shared<Container>();
    wc->Kind = std::string(KindContainer);
    wc->ID = c.DockerID;
    wc->Name = c.DockerName;
    wc->Labels = c.Labels;
    wc->Image = image.image;
    if (c.Networks) {
      for (const auto& n : *c.Networks) {
        if (n.NetworkMode == "awsvpc" && !n.IPv4Addresses.empty()) wc->NetworkIPs["awsvpc"] = n.IPv4Addresses[0];
      }
    }
    wc->Runtime = "docker";
    wc->State.Running = c.KnownStatus == "RUNNING";
    // An absent or unreadable start time leaves StartedAt at its zero value, and the container is
    // still reported.
    if (!c.StartedAt.empty()) {
      if (auto t = util::ParseRFC3339(c.StartedAt)) {
        wc->State.StartedAt = *t;
      } else {
        log::Debugf("cannot parse StartedAt %q for container %q: %s", c.StartedAt, c.DockerID, t.error());
      }
    }
    events.push_back({EventTypeSet, std::string(SourceECSFargate), std::move(wc)});
  }
  expire_->Update({std::string(KindECSTask), task.TaskARN}, now);
  auto t = std::make_shared<ECSTask>();
  t->Kind = std::string(KindECSTask);
  t->ID = task.TaskARN;
  t->Name = TaskNameOf(task.TaskARN);
  t->ClusterName = parseClusterName(task.ClusterName);
  // The region can only be read from a full ARN; a plain cluster name such as "default" leaves it
  // empty.
  t->Region = parseRegion(task.ClusterName);
  t->AvailabilityZone = task.AvailabilityZone;
  t->Family = task.Family;
  t->Version = task.Version;
  t->LaunchType = std::string(ECSLaunchTypeFargate);
  t->Containers = std::move(pcs);
  events.push_back({EventTypeSet, std::string(SourceECSFargate), std::move(t)});
  return events;
}

// The factories pass no clock, so collectors made from the catalog run on the real one.
void Register() {
  DefaultCatalog().emplace("ecs", [] { return std::make_unique<Collector>(); });
  DefaultCatalog().emplace("ecs_fargate", [] { return std::make_unique<FargateCollector>(); });
}

}  // namespace kelvane::workloadmeta::collectors::ecs
