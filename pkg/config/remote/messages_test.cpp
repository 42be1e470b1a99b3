#include "pkg/config/remote/messages.h"

#include <gtest/gtest.h>

namespace kelvane::config::remote::pbgo {
namespace {

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(RemoteMessages, EmptyRecordsHaveTheirFixedForms) {
  struct Case {
    const char* name;
    std::string encoded;
    size_t size, bound;
  };
  auto enc = [](const auto& m) {
    std::string out;
    m.MarshalMsg(out);
    return out;
  };
  const Case cases[] = {
      {"TopMeta", enc(TopMeta{}), 72, 90},
      {"LatestConfigsResponse", enc(LatestConfigsResponse{}), 98, 109},
      {"ClientLatestConfigsRequest", enc(ClientLatestConfigsRequest{}), 188, 235},
      {"DelegatedMeta", enc(DelegatedMeta{}), 78, 100},
      {"File", enc(File{}), 69, 83},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encoded.size(), c.size);
  }
  EXPECT_EQ(TopMeta{}.Msgsize(), 90u);
  EXPECT_EQ(LatestConfigsResponse{}.Msgsize(), 109u);
  EXPECT_EQ(ClientLatestConfigsRequest{}.Msgsize(), 235u);
  const std::string top = enc(TopMeta{});
  EXPECT_EQ(top, std::string("\x85\xa7Version\x00\xa3Raw\xc4\x00\xb4XXX_NoUnkeyedLiteral\x80\xb0XXX_unrecognized\xc4\x00"
                             "\xadXXX_sizecache\x00",
                             72));
  DirectorMetas dm;
  EXPECT_EQ(enc(dm).size(), 94u);
  ConfigMetas cm;
  EXPECT_EQ(enc(cm).size(), 115u);
}

TEST(RemoteMessages, SmallestForms) {
  TopMeta t;
  t.Version = 300;
  t.XXX_sizecache = 200;
  std::string out;
  t.MarshalMsg(out);
  EXPECT_NE(out.find(Bytes({0xa7}) + "Version" + Bytes({0xcd, 0x01, 0x2c})), std::string::npos);
  EXPECT_NE(out.find("XXX_sizecache" + Bytes({0xd1, 0x00, 0xc8})), std::string::npos);
  t.Version = 4294967296;
  out.clear();
  t.MarshalMsg(out);
  EXPECT_NE(out.find("Version" + Bytes({0xcf, 0, 0, 0, 1, 0, 0, 0, 0})), std::string::npos);
}

TEST(RemoteMessages, RoundTripAndPaths) {
  LatestConfigsResponse r;
  r.ConfigMetas.emplace();
  r.ConfigMetas->Roots = {TopMeta{1, "a"}, std::nullopt, TopMeta{3, "c"}};
  r.ConfigMetas->DelegatedTargets = {DelegatedMeta{2, "APM_SAMPLING", "x"}, DelegatedMeta{5, "LIVE_DEBUGGING", "y"}};
  r.ConfigMetas->Snapshot = TopMeta{7, "s"};
  r.DirectorMetas.emplace();
  r.DirectorMetas->Targets = TopMeta{9, "t"};
  r.TargetFiles = {File{"2/APM_SAMPLING/a/config", "raw"}};
  std::string out;
  r.MarshalMsg(out);
  out += "tail";
  LatestConfigsResponse back;
  auto rest = back.UnmarshalMsg(out);
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(*rest, "tail");
  EXPECT_EQ(back, r);

  // Version -1 in the third config root.
  std::string bad;
  LatestConfigsResponse neg = r;
  neg.ConfigMetas->Roots[2]->Version = 0x7f;  // marker, patched below to a negative fixint
  neg.ConfigMetas->Roots[2]->Raw = "marker";
  neg.MarshalMsg(bad);
  const size_t at = bad.find(std::string("\xa7Version\x7f", 9));
  ASSERT_NE(at, std::string::npos);
  bad[at + 8] = static_cast<char>(0xff);
  LatestConfigsResponse dec;
  auto err = dec.UnmarshalMsg(bad);
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().message().find("ConfigMetas/Roots/2/Version"), std::string::npos) << err.error().message();
}

TEST(RemoteMessages, HostileInput) {
  struct Case {
    const char* name;
    std::string in;
    const char* want;  // part of the error
  };
  const Case cases[] = {
      // An array of 2^32-1 files with nothing behind it: refused before anything is sized.
      {"huge array", Bytes({0x81, 0xab}) + "TargetFiles" + Bytes({0xdd, 0xff, 0xff, 0xff, 0xff, 0xc0}), ""},
      {"raw as str", Bytes({0x81, 0xa3}) + "Raw" + Bytes({0xa1}) + "x", "Raw"},
      {"roots nil", Bytes({0x81, 0xa5}) + "Roots" + Bytes({0xc0}), "Roots"},
      {"not a map", Bytes({0xc0}), ""},
      {"short", Bytes({0x82, 0xa3}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name) == "raw as str") {
      TopMeta t;
      auto r = t.UnmarshalMsg(c.in);
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
      continue;
    }
    if (std::string_view(c.name) == "roots nil") {
      ConfigMetas m;
      auto r = m.UnmarshalMsg(c.in);
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
      continue;
    }
    LatestConfigsResponse r;
    EXPECT_FALSE(r.UnmarshalMsg(c.in));
  }
  // Unknown keys are skipped whole; a signed non-negative version is read.
  TopMeta t;
  const std::string in = Bytes({0x82, 0xa5}) + "Extra" + Bytes({0x81, 0xa1}) + "k" + Bytes({0x91, 0x01}) +
                         Bytes({0xa7}) + "Version" + Bytes({0xd0, 0x05});
  ASSERT_TRUE(t.UnmarshalMsg(in));
  EXPECT_EQ(t.Version, 5u);
}

TEST(RemoteMessages, PlainJSONKeepsLargeVersions) {
  ConfigResponse c;
  c.ConfigSnapshotVersion = (uint64_t{1} << 60) + 1;
  c.DirectoryTargets = TopMeta{2, "hi"};
  c.TargetFiles = {File{"p", "ab"}};
  const std::string j = c.ToJSON();
  EXPECT_EQ(j,
            "{\"config_snapshot_version\":1152921504606846977,\"directoryTargets\":{\"version\":2,\"raw\":\"aGk=\"},"
            "\"target_files\":[{\"path\":\"p\",\"raw\":\"YWI=\"}]}");
  auto back = ConfigResponse::FromJSON(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  EXPECT_EQ(ProductValue("APM_SAMPLING"), 4);
  EXPECT_EQ(ProductValue("nope"), 0);
  EXPECT_EQ(ProductName(7), "7");
}

}  // namespace
}  // namespace kelvane::config::remote::pbgo
