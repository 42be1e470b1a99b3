/*
 * Runs ParseCIDR, Count and Address over a table of subnets, and ReadDevices and WriteDevices over
 * a table of stored values. The second test points the persistent cache at a temporary directory
 * of its own, so it works on real entries without touching others.
 */
#include "pkg/snmp/subnet/subnet.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/persistentcache/persistentcache.h"

namespace kelvane::snmp::subnet {
namespace {

// The one parser of both discoveries and of the check's configuration.
TEST(ParseCIDR, AddressesLimitsAndErrors) {
  struct Case {
    std::string text;
    std::string error;  // of the parse, or else of Count(kMaxAddresses)
    uint64_t count;
    std::string first, last;
  } cases[] = {
      {"192.168.1.0/30", "", 4, "192.168.1.0", "192.168.1.3"},
      {"10.0.0.77/30", "", 4, "10.0.0.76", "10.0.0.79"},
      {"10.0.0.255/31", "", 2, "10.0.0.254", "10.0.0.255"},
      {"10.0.0.5/32", "", 1, "10.0.0.5", "10.0.0.5"},
      {"10.0.0.0/16", "", 65536, "10.0.0.0", "10.0.255.255"},
      {"255.255.255.252/30", "", 4, "255.255.255.252", "255.255.255.255"},
      {"fe80::1/126", "", 4, "fe80::", "fe80::3"},
      {"::ffff:10.0.0.1/127", "", 2, "::ffff:10.0.0.0", "::ffff:10.0.0.1"},
      {"10.0.0.0/15", "subnet 10.0.0.0/15 holds more than 65536 addresses", 0, "", ""},
      {"fe80::/64", "subnet fe80::/64 holds more than 65536 addresses", 0, "", ""},
      {"10.0.0.0/33", "invalid CIDR address: 10.0.0.0/33", 0, "", ""},
      {"fe80::/129", "invalid CIDR address: fe80::/129", 0, "", ""},
      {"10.0.0.0", "invalid CIDR address: 10.0.0.0", 0, "", ""},
      {"10.0.0.0/", "invalid CIDR address: 10.0.0.0/", 0, "", ""},
      {"10.0.0.0/+8", "invalid CIDR address: 10.0.0.0/+8", 0, "", ""},
      {"10.0.0.0/0024", "invalid CIDR address: 10.0.0.0/0024", 0, "", ""},
      {"10.0.0/24", "invalid CIDR address: 10.0.0/24", 0, "", ""},
      {"host.example/24", "invalid CIDR address: host.example/24", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = ParseCIDR(c.text);
    // Folds both steps into one result, so a row need not say whether the parse or the count
    // refused it.
    auto count = s ? s->Count(kMaxAddresses) : std::unexpected(s.error());
    if (!c.error.empty()) {
      ASSERT_FALSE(count);
      EXPECT_EQ(count.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(count) << count.error().message();
    EXPECT_EQ(*count, c.count);
    EXPECT_EQ(s->Address(0), c.first);
    // The highest valid offset is the count less one; for a /32 that is 0 and both ends are the
    // same address.
    EXPECT_EQ(s->Address(*count - 1), c.last);
  }
}

// The one store of both discoveries' device lists.
TEST(Devices, ReadWhatWasStored) {
  const auto dir = std::filesystem::temp_directory_path() / ("snmp-subnet-" + std::to_string(::getpid()));
  // Entries left in a directory of the same name would spoil the "-" row, which needs its key to
  // be absent.
  std::filesystem::remove_all(dir);
  // The lambda holds its own copy of the path, as the source may be called after this test has
  // returned.
  persistentcache::SetRunPathSource([dir] { return dir.string(); });
  // An absent entry, an empty one and "[]" all read as no devices. The row with upper-case and
  // mapped addresses shows that texts are made canonical on reading.
  struct Case {
    std::string stored;  // the entry's value; "-" for none
    std::vector<std::string> ips;
    std::string decodeError;
  } cases[] = {
      {"-", {}, ""},
      {"", {}, ""},
      {"[]", {}, ""},
      {R"(["10.0.0.1","10.0.0.7"])", {"10.0.0.1", "10.0.0.7"}, ""},
      {R"(["FE80:0:0::1","::ffff:10.0.0.9"])", {"fe80::1", "10.0.0.9"}, ""},
      {"not json", {}, "syntax error"},
      {R"({"a":1})", {}, "json: cannot unmarshal into []net.IP"},
      {"[1]", {}, "json: cannot unmarshal into net.IP"},
      {R"(["10.0.0.1","nope"])", {}, "invalid IP address: nope"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Keys are numbered by row, and the checks after the loop name case2 and case3, so inserting
    // or moving rows above those shifts them.
    const std::string key = "snmp:case" + std::to_string(n++);
    if (c.stored != "-") {
      // Write returns an error that tests true on failure, so false means the value was stored.
      ASSERT_FALSE(persistentcache::Write(key, c.stored));
    }
    auto got = ReadDevices(key);
    if (!c.decodeError.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().step, CacheError::Step::kDecode);
      // Only a part of the message is matched, since the JSON parser adds its own details around
      // "syntax error".
      EXPECT_NE(got.error().err.message().find(c.decodeError), std::string::npos) << got.error().err.message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().err.message();
    EXPECT_EQ(*got, c.ips);
    // What is written back reads the same.
    ASSERT_FALSE(WriteDevices(key, *got));
    // For the row with mixed spellings the entry now holds the canonical texts, and reading them
    // again must not change them.
    EXPECT_EQ(ReadDevices(key).value(), c.ips);
  }
  // Reads the raw entries to pin the stored form itself: an empty list is written as "[]", not as
  // an empty value, and the array has no spaces.
  EXPECT_EQ(persistentcache::Read("snmp:case2").value(), "[]");
  EXPECT_EQ(persistentcache::Read("snmp:case3").value(), R"(["10.0.0.1","10.0.0.7"])");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelvane::snmp::subnet
