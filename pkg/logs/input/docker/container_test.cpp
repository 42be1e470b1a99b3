#include "pkg/logs/input/docker/container.h"

#include <gtest/gtest.h>

#include "pkg/logs/input/docker/launcher.h"

namespace kelvane::logs::input::docker {
namespace {

Container Make(const std::string& image, std::map<std::string, std::string> labels = {},
               const std::string& name = "/web-1", const std::string& id = "c1") {
  ::kelvane::docker::ContainerJSON j;
  j.ID = id;
  j.Name = name;
  j.Config.Image = image;
  j.Config.Labels = std::move(labels);
  return Container(std::move(j), std::make_shared<service::Service>("docker", id, 1));
}

std::shared_ptr<config::LogSource> Source(std::string image, std::string label = "", std::string name = "",
                                          std::string id = "") {
  auto c = std::make_shared<config::LogsConfig>();
  c->Type = "docker";
  c->Image = std::move(image);
  c->Label = std::move(label);
  c->Name = std::move(name);
  c->Identifier = std::move(id);
  return config::NewLogSource("s", c);
}

TEST(ContainerMatch, Images) {
  struct Case {
    std::string want, image;
    bool match;
  };
  const Case cases[] = {
      {"redis", "redis", true},
      {"redis", "redis:6", true},
      {"redis", "library/redis:6", true},
      {"redis", "docker.io/library/redis@sha256:0123", true},
      {"redis", "myredis", false},
      {"redis", "redis-cluster", false},
      {"redis:6", "redis:6", true},
      {"redis:6", "repo/redis:6", true},
      {"redis:6", "redis:7", false},
      {"redis:6", "redis", false},
      {"redis", "localhost:5000/redis", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Make(c.image).isImageMatch(c.want), c.match) << c.want << " vs " << c.image;
}

TEST(ContainerMatch, LabelsAndNames) {
  auto c = Make("redis", {{"env", "prod"}, {"team", "x"}});
  EXPECT_TRUE(c.isLabelMatch("env:prod"));
  EXPECT_TRUE(c.isLabelMatch("env=prod"));
  EXPECT_TRUE(c.isLabelMatch("other, team"));
  EXPECT_FALSE(c.isLabelMatch("env:dev"));
  EXPECT_FALSE(c.isLabelMatch(""));
  EXPECT_TRUE(c.isNameMatch("^/web"));
  EXPECT_FALSE(Make("redis", {}, "/api").isNameMatch("^/web"));
  EXPECT_FALSE(c.isNameMatch("("));
}

TEST(ContainerMatch, FindSourcePrefersScoreThenOrderThenIdentifier) {
  auto c = Make("redis", {{"env", "prod"}});
  auto imageOnly = Source("redis");
  auto imageAndLabel = Source("redis", "env:prod");
  EXPECT_EQ(c.FindSource({imageOnly, imageAndLabel}), imageAndLabel);
  auto again = Source("redis");
  EXPECT_EQ(c.FindSource({imageOnly, again}), imageOnly);
  auto byID = Source("", "", "", "c1");
  EXPECT_EQ(c.FindSource({imageAndLabel, byID}), byID);
  EXPECT_EQ(c.FindSource({Source("nginx")}), nullptr);
}

TEST(ContainerMatch, OwnLogsDeclarationNeedsItsOwnSource) {
  auto c = Make("redis", {{"com.kelvane.ad.logs", "[{}]"}});
  EXPECT_FALSE(c.IsMatch(*Source("redis")));
  EXPECT_TRUE(c.IsMatch(*Source("", "", "", "c1")));
}

TEST(ContainerID, OnlyFullIDsGoIntoPaths) {
  EXPECT_TRUE(IsFullContainerID(std::string(64, 'a')));
  EXPECT_FALSE(IsFullContainerID(std::string(64, 'A')));
  EXPECT_FALSE(IsFullContainerID(std::string(63, 'a')));
  EXPECT_FALSE(IsFullContainerID("../../../../etc/shadow" + std::string(42, 'a')));
}

}  // namespace
}  // namespace kelvane::logs::input::docker
