/*
 * Tests the drive filter on its own and the whole check against a fake "LogicalDisk" object. A
 * fixed table of drive types replaces the host's, so the outcome does not depend on the machine's
 * disks. The fixture gives each instance the same seven values, and Series lists the gauges
 * expected for one set of tags. The tests cover options and tags, failing configurations, a failed
 * read, disks that change between runs, and the closing of queries.
 */
#include "pkg/collector/corechecks/system/disk/disk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/collector/corechecks/hostcheck_testutil.h"
#include "pkg/collector/corechecks/system/disk/disk_impl.h"

namespace kelvane::collector::corechecks::system::disk {
namespace {

using platform::hostfacts::DriveType;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

const std::vector<std::string> kCounters = {"Disk Write Bytes/sec", "Disk Writes/sec",           "Disk Read Bytes/sec",
                                            "Disk Reads/sec",       "Current Disk Queue Length", "Avg. Disk sec/Read",
                                            "Avg. Disk sec/Write"};

// C: and D: fixed, E: removable, sda fixed, sdb removable, loop0 a loop.
DriveType FakeDriveType(std::string_view name) {
  // The transparent comparator std::less<> lets find take a string_view without building a string.
  // Drive letters are listed as roots, with the backslash that IsDrive appends.
  static const std::map<std::string, DriveType, std::less<>> kTypes = {
      {"C:\\", DriveType::Fixed}, {"D:\\", DriveType::Fixed},    {"E:\\", DriveType::Removable},
      {"sda", DriveType::Fixed},  {"sdb", DriveType::Removable}, {"loop0", DriveType::Unknown},
      {"sr0", DriveType::Cdrom},  {"nbd0", DriveType::Remote},   {"zram0", DriveType::Ramdisk},
  };
  auto it = kTypes.find(name);
  return it == kTypes.end() ? DriveType::NoRootDir : it->second;
}

// "Z:" and "xyz" are not in the type table, so they come back as NoRootDir and are refused.
// "xHarddiskVolume12y" is not there either, yet it passes, because the volume pattern decides
// before the type is asked for.
TEST(IsDriveTest, Rules) {
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"C:", true},
      {"E:", false},
      {"Z:", false},
      {"HarddiskVolume3", true},
      {"_Total", false},
      {"sda", true},
      {"sdb", false},
      {"loop0", false},
      {"sr0", false},
      {"nbd0", false},
      {"zram0", false},
      {"xyz", false},
      {"xHarddiskVolume12y", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDrive(c.name, FakeDriveType), c.want) << c.name;
}

class IOTest : public testutil::HostCheckTest {
 protected:
  // The values make the scaling visible: 2048 and 1024 bytes become 2 and 1, and 0.004 and 0.0005
  // seconds become 4 and 0.5. The other three are sent unchanged.
  void Disks(const std::vector<std::string>& instances) {
    Declare("LogicalDisk", kCounters, instances);
    for (const auto& i : instances) {
      pdh().SetValue("LogicalDisk", i, "Disk Write Bytes/sec", 2048);
      pdh().SetValue("LogicalDisk", i, "Disk Writes/sec", 5);
      pdh().SetValue("LogicalDisk", i, "Disk Read Bytes/sec", 1024);
      pdh().SetValue("LogicalDisk", i, "Disk Reads/sec", 3);
      pdh().SetValue("LogicalDisk", i, "Current Disk Queue Length", 1);
      pdh().SetValue("LogicalDisk", i, "Avg. Disk sec/Read", 0.004);
      pdh().SetValue("LogicalDisk", i, "Avg. Disk sec/Write", 0.0005);
    }
  }
  // The seven gauges of one instance with its tags.
  static std::vector<std::string> Series(const std::string& tags) {
    std::vector<std::string> out;
    for (const char* m : {"system.io.wkb_s=2", "system.io.w_s=5", "system.io.rkb_s=1", "system.io.r_s=3",
                          "system.io.avg_q_sz=1", "system.io.r_await=4", "system.io.w_await=0.5"}) {
      // Joins metric, value and tags in the form that the fixture's Gauges returns, so the two
      // lists can be compared as text.
      out.push_back(std::string(m) + "|" + tags);
    }
    return out;
  }
};

// Each case lists the tag sets that must remain, and each of them stands for seven gauges. The
// number 5 is not a text and therefore excludes nothing, and 'yes please' leaves the lowercase
// flag at false.
TEST_F(IOTest, TagsExclusionsAndCase) {
  struct Case {
    const char* name;
    const char* initConfig;
    std::vector<std::string> tagSets;  // one series each
    bool deprecationWarning;
  } cases[] = {
      {"defaults",
       "",
       {"device:C:", "device:HarddiskVolume3,device_name:HarddiskVolume3", "device:sda,device_name:sda"},
       false},
      {"lower case",
       "lowercase_device_tag: true\n",
       {"device:c:", "device:harddiskvolume3,device_name:harddiskvolume3", "device:sda,device_name:sda"},
       false},
      {"the pattern sees the name as given",
       "lowercase_device_tag: true\ndevice_exclude_re: HarddiskVolume\n",
       {"device:c:", "device:sda,device_name:sda"},
       false},
      {"lower-case pattern does not match",
       "device_exclude_re: harddiskvolume\n",
       {"device:C:", "device:HarddiskVolume3,device_name:HarddiskVolume3", "device:sda,device_name:sda"},
       false},
      {"not anchored",
       "device_exclude_re: 'C:'\n",
       {"device:HarddiskVolume3,device_name:HarddiskVolume3", "device:sda,device_name:sda"},
       false},
      {"the old name",
       "device_blacklist_re: sd.\n",
       {"device:C:", "device:HarddiskVolume3,device_name:HarddiskVolume3"},
       true},
      {"the new name wins, even empty",
       "device_exclude_re: ''\ndevice_blacklist_re: sd.\n",
       {"device:C:", "device:HarddiskVolume3,device_name:HarddiskVolume3", "device:sda,device_name:sda"},
       false},
      {"a pattern that is no text",
       "device_exclude_re: 5\n",
       {"device:C:", "device:HarddiskVolume3,device_name:HarddiskVolume3", "device:sda,device_name:sda"},
       false},
      {"a flag that is no bool",
       "lowercase_device_tag: 'yes please'\n",
       {"device:C:", "device:HarddiskVolume3,device_name:HarddiskVolume3", "device:sda,device_name:sda"},
       false},
  };
  for (const auto& c : cases) {
    Fresh();
    // Of these seven instances the filter refuses E:, sdb, loop0 and _Total, so the default case
    // expects three series, 21 gauges in all.
    Disks({"C:", "E:", "HarddiskVolume3", "sda", "sdb", "loop0", "_Total"});
    auto sender = SenderFor("io");
    IOCheck chk;
    // Must come before Configure, which builds the instance filter from the function it finds at
    // that moment.
    chk.SetDriveTypeForTest(FakeDriveType);
    ASSERT_FALSE(chk.Configure("", c.initConfig, "file")) << c.name;
    ASSERT_FALSE(chk.Run()) << c.name;
    std::vector<std::string> want;
    for (const auto& t : c.tagSets) {
      auto s = Series(t);
      want.insert(want.end(), s.begin(), s.end());
    }
    // Order is ignored because the check sends counter by counter, while the expected list is put
    // together disk by disk. An extra or a missing gauge still fails the match.
    EXPECT_THAT(Gauges(*sender), UnorderedElementsAreArray(want)) << c.name;
    EXPECT_EQ(sender->Commits(), 1);
    const auto warning = HasSubstr("'device_blacklist_re' has been deprecated, use 'device_exclude_re' instead");
    if (c.deprecationWarning) {
      EXPECT_THAT(Logged(), Contains(warning)) << c.name;
    } else {
      // The warning must also be absent in the other cases, including the one that sets both
      // names, where the old key is not looked up.
      EXPECT_THAT(Logged(), Not(Contains(warning))) << c.name;
    }
  }
}

TEST_F(IOTest, ConfigureErrors) {
  struct Case {
    const char* name;
    const char* initConfig;
    const char* want;
  } cases[] = {
      {"bad pattern", "device_exclude_re: '(['\nlowercase_device_tag: true\n", "error parsing regexp"},
      {"bad yaml", "device_exclude_re: [\n", ""},
  };
  for (const auto& c : cases) {
    Fresh();
    Disks({"C:"});
    IOCheck chk;
    chk.SetDriveTypeForTest(FakeDriveType);
    auto err = chk.Configure("", c.initConfig, "file");
    ASSERT_TRUE(err) << c.name;
    EXPECT_THAT(err.message(), HasSubstr(c.want)) << c.name;
  }
}

TEST_F(IOTest, AFailedReadIsLoggedAndNotCommitted) {
  Disks({"C:"});
  auto sender = SenderFor("io");
  IOCheck chk;
  chk.SetDriveTypeForTest(FakeDriveType);
  ASSERT_FALSE(chk.Configure("", "", "file"));
  // The sets are read in the order of their names, which puts "Disk Reads/sec" fifth. Four
  // counters have been reported when this read fails, so the check for zero commits shows that a
  // partial run is not committed.
  pdh().SetValueStatus("LogicalDisk", "C:", "Disk Reads/sec", platform::pdh::PDH_INVALID_DATA,
                       platform::pdh::PDH_CSTATUS_INVALID_DATA);
  // Only Run is captured, so output from the setup cannot affect the comparison.
  testing::internal::CaptureStdout();
  auto err = chk.Run();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(err);
  EXPECT_EQ(out, "") << "standard output carries `agent check` results only";
  EXPECT_THAT(Logged(), Contains(HasSubstr("Error getting values ")));
  EXPECT_EQ(sender->Commits(), 0);
}

TEST_F(IOTest, VolumesComeAndGo) {
  Disks({"C:", "sda"});
  auto sender = SenderFor("io");
  IOCheck chk;
  chk.SetDriveTypeForTest(FakeDriveType);
  ASSERT_FALSE(chk.Configure("", "", "file"));
  ASSERT_FALSE(chk.Run());
  Disks({"C:", "D:"});      // sda went away, D: showed up
  ASSERT_FALSE(chk.Run());  // this read drops sda and adds D: for the next one
  ASSERT_FALSE(chk.Run());
  auto all = Gauges(*sender);
  // The last run sends two disks with seven gauges each, 14 in all; those of the first two runs
  // come before them and are left out.
  const auto last = std::vector<std::string>(all.end() - 14, all.end());
  auto want = Series("device:C:");
  auto d = Series("device:D:");
  want.insert(want.end(), d.begin(), d.end());
  EXPECT_THAT(last, UnorderedElementsAreArray(want));
}

TEST_F(IOTest, QueriesCloseWithTheCheck) {
  Disks({"C:"});
  {
    IOCheck chk;
    chk.SetDriveTypeForTest(FakeDriveType);
    ASSERT_FALSE(chk.Configure("", "", "file"));
    // One query for each of the seven counters.
    EXPECT_EQ(pdh().OpenQueries(), 7u);
  }
  EXPECT_EQ(pdh().OpenQueries(), 0u);
}

}  // namespace
}  // namespace kelvane::collector::corechecks::system::disk
