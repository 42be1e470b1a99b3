/*
 * Checks that the agent's own container ID is worked out from a control-group file and a mount
 * table, using made-up files instead of the process's own. The fixture keeps a scratch folder, and
 * each table case writes its two texts there, hands the paths to AgentCIDFromFiles and compares
 * the answer. The cases cover IDs found in the control groups, IDs found through the engine's
 * mounted files, and tables that must give an empty ID. A last test covers files that do not
 * exist.
 */
#include "pkg/util/containers/containers.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace kelvane::containers {
namespace {

namespace fs = std::filesystem;

// Both IDs have 64 hex digits and differ only at their two ends, so a result taken from the wrong
// folder shows up as a mismatch.
const std::string kID = "3f1c0a9be27d4c6fa8b5e1d2c3b4a59687f6e5d4c3b2a1908f7e6d5c4b3a2910";
const std::string kOther = "aa1c0a9be27d4c6fa8b5e1d2c3b4a59687f6e5d4c3b2a1908f7e6d5c4b3a29bb";

// A mount table line: ID, parent, device, root, mount point, options...
std::string Mount(const std::string& root, const std::string& point) {
  return "612 590 8:1 " + root + " " + point + " rw,relatime - ext4 /dev/sda1 rw\n";
}

// The process ID in the folder name keeps test processes that run at the same time apart; TearDown
// removes the folder with all that was written.
class AgentCIDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("agent-cid-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // path is returned. Opening truncates, so each case replaces the text of the one before.
    std::ofstream(p) << text;
    return p.string();
  }
  fs::path dir_;
};

TEST_F(AgentCIDTest, FromTheControlGroupsOrTheFilesTheEngineMounted) {
  const std::string rootNS = "0::/\n";
  // Here kOther stands in a mount point while the root is "/", unlike a container's own table,
  // where the ID is in the root field. The first case pairs this table with a control group naming
  // kID, so it also proves that the control group wins.
  const std::string hostMounts = Mount("/", "/") + Mount("/", "/var/lib/docker") +
                                 // The host's table holds each container's shm.
                                 Mount("/", "/var/lib/docker/containers/" + kOther + "/mounts/shm");
  struct Case {
    const char* name;
    std::string cgroup;
    std::string mounts;
    std::string want;
  };
  // Where the cgroup text is "0::/" it names no container, so the mount table alone decides the
  // result. The short ID is kID.substr(1), 63 digits, and must not be accepted.
  const Case cases[] = {
      {"cgroup v1, the host's namespace", "12:memory:/docker/" + kID + "\n", hostMounts, kID},
      {"cgroup v2, the host's namespace", "0::/system.slice/docker-" + kID + ".scope\n", "", kID},
      {"a namespace of its own, Docker's files", rootNS,
       Mount("/", "/") + Mount("/var/lib/docker/containers/" + kID + "/resolv.conf", "/etc/resolv.conf") +
           Mount("/var/lib/docker/containers/" + kID + "/hostname", "/etc/hostname"),
       kID},
      {"its folder on a file system of its own", rootNS, Mount("/docker/containers/" + kID + "/hosts", "/etc/hosts"),
       kID},
      {"Podman's files", rootNS,
       Mount("/containers/storage/overlay-containers/" + kID + "/userdata/hostname", "/etc/hostname"), kID},
      {"the host", rootNS, hostMounts, ""},
      {"an ID mounted elsewhere than the engine's files", rootNS,
       Mount("/var/lib/docker/containers/" + kID + "/hostname", "/data/hostname"), ""},
      {"a pod's files, from its sandbox", rootNS,
       Mount("/var/lib/containerd/io.containerd.grpc.v1.cri/sandboxes/" + kID + "/hostname", "/etc/hostname") +
           Mount("/var/lib/kubelet/pods/0c3e/etc-hosts", "/etc/hosts"),
       ""},
      {"Podman's three files", rootNS,
       Mount("/containers/storage/overlay-containers/" + kID + "/userdata/hostname", "/etc/hostname") +
           Mount("/containers/storage/overlay-containers/" + kID + "/userdata/hosts", "/etc/hosts") +
           Mount("/containers/storage/overlay-containers/" + kID + "/userdata/resolv.conf", "/etc/resolv.conf"),
       kID},
      // In a pod of these engines the container's name and resolver come
      // from the sandbox's (pause container's) folder, its hosts from the
      // kubelet: the sandbox is not the agent's container.
      {"a CRI-O pod's files", rootNS,
       Mount("/containers/storage/overlay-containers/" + kOther + "/userdata/resolv.conf", "/etc/resolv.conf") +
           Mount("/containers/storage/overlay-containers/" + kOther + "/userdata/hostname", "/etc/hostname") +
           Mount("/var/lib/kubelet/pods/0c3e/etc-hosts", "/etc/hosts"),
       ""},
      {"a cri-dockerd pod's files", rootNS,
       Mount("/var/lib/docker/containers/" + kOther + "/resolv.conf", "/etc/resolv.conf") +
           Mount("/var/lib/docker/containers/" + kOther + "/hostname", "/etc/hostname") +
           Mount("/var/lib/kubelet/pods/0c3e/etc-hosts", "/etc/hosts"),
       ""},
      {"the files of two containers", rootNS,
       Mount("/var/lib/docker/containers/" + kOther + "/hostname", "/etc/hostname") +
           Mount("/var/lib/docker/containers/" + kID + "/hosts", "/etc/hosts"),
       ""},
      {"an ID one digit short", rootNS,
       Mount("/var/lib/docker/containers/" + kID.substr(1) + "/hostname", "/etc/hostname"), ""},
      {"a line cut short", rootNS, "612 590 8:1 /var/lib/docker/containers/" + kID + "/hostname", ""},
  };
  for (const Case& c : cases) {
    auto got = AgentCIDFromFiles(Write("cgroup", c.cgroup), Write("mountinfo", c.mounts));
    // Finding no container is a value, the empty text, and not an error, so this holds for the
    // cases that want "" too.
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// A missing file counts as running outside a container: the call still succeeds, with "".
TEST_F(AgentCIDTest, FilesThatCannotBeReadAreNoContainer) {
  auto got = AgentCIDFromFiles((dir_ / "none").string(), (dir_ / "none").string());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "");
}

}  // namespace
}  // namespace kelvane::containers
