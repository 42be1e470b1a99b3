/*
 * Checks the byte forms, error texts and JSON of the remote-configuration records. Records are
 * filled in, encoded by MarshalMsg or through a StreamWriter, decoded again and compared with the
 * defaulted operator==, so the cached size and unrecognized bytes count in equality too. Malformed
 * inputs are assembled byte by byte and must fail with a path to the bad member. The two result
 * types read in opposite senses: the expected from UnmarshalMsg is true on success, while a
 * util::Error is true on failure, so a passing stream call is asserted false. The tests share no
 * state and can run in any order.
 */
#include "pkg/config/remote/messages.h"

#include <gtest/gtest.h>

#include "pkg/util/msgp/stream.h"

namespace kelvane::config::remote::pbgo {
namespace {

// Takes ints so that bytes such as 0xff need no cast at the call and zero bytes survive. Keeping
// lead bytes out of the text literals also matters: in "\xa5Extra" the E would be read as another
// hex digit of the escape.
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
  // MarshalMsg appends to its argument, so a fresh string per call is what makes the sizes below
  // those of one record.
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
  // Msgsize is an upper bound built from the widest forms, not the exact size. For an empty
  // TopMeta the bound allows 8 more bytes for Version, 3 for the header of each of two byte
  // strings and 4 for the size cache: 72 + 8 + 6 + 4 = 90.
  EXPECT_EQ(TopMeta{}.Msgsize(), 90u);
  EXPECT_EQ(LatestConfigsResponse{}.Msgsize(), 109u);
  EXPECT_EQ(ClientLatestConfigsRequest{}.Msgsize(), 235u);
  const std::string top = enc(TopMeta{});
  // The lead byte 0x85 announces five entries though the struct has four members: the encoding
  // adds an empty map under XXX_NoUnkeyedLiteral. The length 72 has to be passed because the
  // literal holds zero bytes, at which the one-argument constructor would stop.
  EXPECT_EQ(top, std::string("\x85\xa7Version\x00\xa3Raw\xc4\x00\xb4XXX_NoUnkeyedLiteral\x80\xb0XXX_unrecognized\xc4\x00"
                             "\xadXXX_sizecache\x00",
                             72));
  // An empty list and an absent optional take one byte here, 0x90 and nil, and their keys are
  // still written. ConfigMetas is 21 bytes longer: 3 for the longer key TopTargets, and 18 for the
  // DelegatedTargets key with its empty list.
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
  // 300 is 0x012c, too big for one byte, so it takes the unsigned 16-bit form 0xcd.
  EXPECT_NE(out.find(Bytes({0xa7}) + "Version" + Bytes({0xcd, 0x01, 0x2c})), std::string::npos);
  // The size cache is signed, so 200 skips the 8-bit form, which ends at 127, and takes the signed
  // 16-bit 0xd1 even though an unsigned byte could hold it.
  EXPECT_NE(out.find("XXX_sizecache" + Bytes({0xd1, 0x00, 0xc8})), std::string::npos);
  // 2^32 is the first value that no longer fits the unsigned 32-bit form, which forces the
  // nine-byte 0xcf.
  t.Version = 4294967296;
  out.clear();
  t.MarshalMsg(out);
  EXPECT_NE(out.find("Version" + Bytes({0xcf, 0, 0, 0, 1, 0, 0, 0, 0})), std::string::npos);
}

TEST(RemoteMessages, RoundTripAndPaths) {
  LatestConfigsResponse r;
  r.ConfigMetas.emplace();
  // The empty middle root must come back as an empty element. Dropping it would shift the third
  // root to index 1 and break both the comparison and the path checked below.
  r.ConfigMetas->Roots = {TopMeta{1, "a"}, std::nullopt, TopMeta{3, "c"}};
  r.ConfigMetas->DelegatedTargets = {DelegatedMeta{2, "APM_SAMPLING", "x"}, DelegatedMeta{5, "LIVE_DEBUGGING", "y"}};
  r.ConfigMetas->Snapshot = TopMeta{7, "s"};
  r.DirectorMetas.emplace();
  r.DirectorMetas->Targets = TopMeta{9, "t"};
  r.TargetFiles = {File{"2/APM_SAMPLING/a/config", "raw"}};
  std::string out;
  r.MarshalMsg(out);
  // Bytes after the map are not an error: UnmarshalMsg hands them back, which lets a caller decode
  // messages laid end to end.
  out += "tail";
  LatestConfigsResponse back;
  auto rest = back.UnmarshalMsg(out);
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(*rest, "tail");
  EXPECT_EQ(back, r);

  // Version -1 in the third config root.
  std::string bad;
  LatestConfigsResponse neg = r;
  // 0x7f is the largest value with a one-byte form, so one byte can be swapped for another without
  // moving anything after it.
  neg.ConfigMetas->Roots[2]->Version = 0x7f;  // marker, patched below to a negative fixint
  neg.ConfigMetas->Roots[2]->Raw = "marker";
  neg.MarshalMsg(bad);
  const size_t at = bad.find(std::string("\xa7Version\x7f", 9));
  ASSERT_NE(at, std::string::npos);
  // Offset 8 skips the key's lead byte and its seven letters and lands on the value. 0xff is the
  // one-byte form of -1, which an unsigned Version must refuse.
  bad[at + 8] = static_cast<char>(0xff);
  LatestConfigsResponse dec;
  auto err = dec.UnmarshalMsg(bad);
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().message().find("ConfigMetas/Roots/2/Version"), std::string::npos) << err.error().message();
}

// A list element's failure reads at the list's key and the index; an
// invalid lead byte keeps its own text, each level appending its steps;
// the skipped value of an unknown key adds no step.
TEST(RemoteMessages, FailurePaths) {
  // A map with one entry, TargetFiles, holding a list of one file whose single key is Raw. It
  // stops right before that key's value, so each case supplies the value by appending to it.
  const std::string files = Bytes({0x81, 0xab}) + "TargetFiles" + Bytes({0x91, 0x81, 0xa3}) + "Raw";
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The first two cases fail at the same spot but read differently: a type mismatch joins its
  // steps into one path, TargetFiles/0/Raw, while an invalid lead byte gets a separate "at" from
  // each level. The last case swaps Raw for another three-letter key, which keeps the key's length
  // byte right.
  const Case cases[] = {
      {"raw as str in a file", files + Bytes({0xa1}) + "x", "msgpack: found str, expected bin at TargetFiles/0/Raw"},
      {"invalid lead byte in a file", files + Bytes({0xc1}), "msgpack: invalid lead byte 0xc1 at Raw at TargetFiles/0"},
      {"file not a map", Bytes({0x81, 0xab}) + "TargetFiles" + Bytes({0x91, 0xa1}) + "x",
       "msgpack: found str, expected map at TargetFiles/0"},
      {"unknown key's value", Bytes({0x81, 0xa5}) + "Extra" + Bytes({0xc1}), "msgpack: invalid lead byte 0xc1"},
      {"unknown key's value in a file", files.substr(0, files.size() - 3) + "Zzz" + Bytes({0xc1}),
       "msgpack: invalid lead byte 0xc1 at TargetFiles/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LatestConfigsResponse r;
    auto got = r.UnmarshalMsg(c.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    // The stream decoder must give the same text as the in-memory one for the same bytes.
    msgp::StreamReader in = msgp::StreamReader::Over(c.in);
    LatestConfigsResponse s;
    util::Error err = s.DecodeMsg(in);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.want) << "streamed";
  }
  ClientLatestConfigsRequest q;
  // 0xce 80 00 00 00 is 2147483648, one above the largest int32, so the element is refused rather
  // than wrapped to a negative product.
  auto wide = q.UnmarshalMsg(Bytes({0x81, 0xa8}) + "Products" + Bytes({0x91, 0xce, 0x80, 0x00, 0x00, 0x00}));
  ASSERT_FALSE(wide);
  EXPECT_TRUE(wide.error().message().ends_with(" at Products/0")) << wide.error().message();
}

TEST(RemoteMessages, HostileInput) {
  struct Case {
    const char* name;
    std::string in;
    const char* want;  // part of the error
  };
  // In the last case 0x82 promises two entries and 0xa3 a three-letter key, but the input ends
  // there. A nil is refused both as the whole message and as a list, though an absent optional is
  // written as nil.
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
    // The case name selects the record to decode into, so renaming a case means changing it here
    // too. Raw and Roots are not keys of LatestConfigsResponse, which would skip them as unknown
    // and succeed.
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
  // The unknown value is itself nested, a map holding a list. The skip has to consume all of it,
  // or the next read would not start at the Version key. 0xd0 0x05 is 5 in the signed 8-bit form.
  const std::string in = Bytes({0x82, 0xa5}) + "Extra" + Bytes({0x81, 0xa1}) + "k" + Bytes({0x91, 0x01}) +
                         Bytes({0xa7}) + "Version" + Bytes({0xd0, 0x05});
  ASSERT_TRUE(t.UnmarshalMsg(in));
  EXPECT_EQ(t.Version, 5u);
}

TEST(RemoteMessages, TheOtherExchangeMessagesAndProduct) {
  auto enc = [](const auto& m) {
    std::string out;
    m.MarshalMsg(out);
    return out;
  };
  struct Case {
    const char* name;
    std::string encoded;
    size_t size, bound, got;
  };
  const Case cases[] = {
      {"ConfigResponse", enc(ConfigResponse{}), 157, 188, ConfigResponse{}.Msgsize()},
      {"GetConfigsRequest", enc(GetConfigsRequest{}), 123, 150, GetConfigsRequest{}.Msgsize()},
      {"GetConfigsResponse", enc(GetConfigsResponse{}), 74, 85, GetConfigsResponse{}.Msgsize()},
      {"SubscribeConfigRequest", enc(SubscribeConfigRequest{}), 96, 115, SubscribeConfigRequest{}.Msgsize()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encoded.size(), c.size);
    EXPECT_EQ(c.got, c.bound);
  }
  // The prefixes fix the member order and the entry count: 0x86 is three fields plus the three XXX
  // entries, and 0xbb opens the next key, 27 letters long.
  EXPECT_TRUE(enc(GetConfigsRequest{}).starts_with(Bytes({0x86, 0xa7}) + "Product" + Bytes({0x00, 0xbb})));
  EXPECT_TRUE(enc(SubscribeConfigRequest{}).starts_with(Bytes({0x85, 0xbc}) + "CurrentConfigSnapshotVersion"));
  EXPECT_TRUE(enc(GetConfigsResponse{}).starts_with(Bytes({0x84, 0xaf}) + "ConfigResponses" + Bytes({0x90})));

  // Product alone: the bare signed integer.
  std::string p;
  // Both numbers go into one string, one byte for 2 and three for 200. The second read below
  // starts from the rest that the first one returns.
  MarshalProductMsg(p, 2);
  MarshalProductMsg(p, 200);
  EXPECT_EQ(p, Bytes({0x02, 0xd1, 0x00, 0xc8}));
  int32_t got = 0;
  auto rest = UnmarshalProductMsg(p, got);
  ASSERT_TRUE(rest);
  EXPECT_EQ(got, 2);
  ASSERT_TRUE(UnmarshalProductMsg(*rest, got));
  EXPECT_EQ(got, 200);
  EXPECT_EQ(ProductMsgsize(), 5u);

  // Round trips, a nil element kept in its place.
  GetConfigsResponse resp;
  ConfigResponse one;
  one.ConfigSnapshotVersion = 300;
  one.DirectoryTargets = TopMeta{4, "t"};
  one.TargetFiles = {File{"2/APM_SAMPLING/a/config", "raw"}};
  resp.ConfigResponses = {one, std::nullopt};
  GetConfigsResponse back;
  ASSERT_TRUE(back.UnmarshalMsg(enc(resp)));
  EXPECT_EQ(back, resp);
  // 128 is the first version too large for the one-byte form and the 127 used below is the last
  // that fits, so the two round trips cover both sides of that boundary.
  GetConfigsRequest req{.Product = APM_SAMPLING, .CurrentConfigProductVersion = 128, .CurrentDirectorRootVersion = 3};
  GetConfigsRequest reqBack;
  ASSERT_TRUE(reqBack.UnmarshalMsg(enc(req)));
  EXPECT_EQ(reqBack, req);
  SubscribeConfigRequest sub{.CurrentConfigSnapshotVersion = 127, .Product = TESTING1};
  SubscribeConfigRequest subBack;
  ASSERT_TRUE(subBack.UnmarshalMsg(enc(sub)));
  EXPECT_EQ(subBack, sub);
  // A product out of the signed 32-bit range.
  const std::string wide = Bytes({0x81, 0xa7}) + "Product" + Bytes({0xce, 0x80, 0x00, 0x00, 0x00});
  auto bad = GetConfigsRequest{}.UnmarshalMsg(wide);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find(" at Product"), std::string::npos) << bad.error().message();
}

// The streaming forms write the bytes MarshalMsg does and read what
// UnmarshalMsg reads; a stream decode leaves what follows the map unread.
TEST(RemoteMessages, StreamingEncodeAndDecode) {
  LatestConfigsResponse r;
  r.ConfigMetas.emplace();
  r.ConfigMetas->Roots = {TopMeta{1, "a"}, std::nullopt};
  // 5000 bytes need a 16-bit length header, 0xc5 0x13 0x88, and far exceed the 16 given to the
  // writer below, so the output cannot reach the sink in one small piece.
  r.ConfigMetas->DelegatedTargets = {DelegatedMeta{2, "APM_SAMPLING", std::string(5000, 'x')}};
  r.DirectorMetas.emplace();
  r.DirectorMetas->Targets = TopMeta{9, "t"};
  r.TargetFiles = {File{"2/APM_SAMPLING/a/config", "raw"}, std::nullopt};
  ClientLatestConfigsRequest q;
  q.Hostname = "barhost";
  q.NewProducts = {APM_SAMPLING};
  std::string marshalled;
  r.MarshalMsg(marshalled);
  q.MarshalMsg(marshalled);

  std::string streamed;
  msgp::StreamWriter w([&](std::string_view b) {
    streamed.append(b);
    return util::Error();
  }, 16);
  ASSERT_FALSE(r.EncodeMsg(w));
  ASSERT_FALSE(q.EncodeMsg(w));
  // EncodeMsg leaves bytes in the writer's buffer, so without this flush the end of the second
  // message would be missing from the comparison.
  ASSERT_FALSE(w.Flush());
  EXPECT_EQ(streamed, marshalled);

  // One reader serves both messages. The second decode works only if the first stopped exactly at
  // the end of its map, and a third finds a clean end of input, reported as a plain EOF with no
  // path.
  msgp::StreamReader in = msgp::StreamReader::Over(streamed);
  LatestConfigsResponse rBack;
  ASSERT_FALSE(rBack.DecodeMsg(in));
  EXPECT_EQ(rBack, r);
  ClientLatestConfigsRequest qBack;
  ASSERT_FALSE(qBack.DecodeMsg(in));
  EXPECT_EQ(qBack, q);
  LatestConfigsResponse none;
  util::Error end = none.DecodeMsg(in);
  ASSERT_TRUE(end);
  EXPECT_EQ(end.message(), "EOF");

  struct Case {
    const char* name;
    std::string in;
    std::string want;
    const util::Error* is;  // the shared value the failure stays, or none
  };
  const std::string metasAt = Bytes({0x81, 0xab}) + "ConfigMetas";
  // The search for "raw" finds the first file's content, not its key, which is spelled Raw, so the
  // cut leaves a header announcing three bytes and none behind it. In the huge array the trailing
  // 0xc0 is read as an empty element 0, which is why the failure is at index 1.
  const Case cases[] = {
      {"empty body", "", "EOF", &msgp::ErrEOF()},
      // The stream's own failure keeps its text, each level adding its steps.
      {"cut inside a file", marshalled.substr(0, marshalled.find("raw")), "unexpected EOF at Raw at TargetFiles/0",
       &util::ErrUnexpectedEOF()},
      // Cut between the entries of a nested map, then inside one of its keys:
      // a cut either way, never the end of an empty body.
      {"cut between entries of a map", metasAt + Bytes({0x82}), "unexpected EOF at ConfigMetas",
       &util::ErrUnexpectedEOF()},
      {"cut inside a key of a map", metasAt + Bytes({0x81, 0xa5}) + "Ro", "unexpected EOF at ConfigMetas",
       &util::ErrUnexpectedEOF()},
      // A count of 2^32-1 files with nothing behind it: nothing is sized from it.
      {"huge array", Bytes({0x81, 0xab}) + "TargetFiles" + Bytes({0xdd, 0xff, 0xff, 0xff, 0xff, 0xc0}),
       "unexpected EOF at TargetFiles/1", &util::ErrUnexpectedEOF()},
      {"products as nil", Bytes({0x81, 0xa8}) + "Products" + Bytes({0xc0}), "at Products", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    msgp::StreamReader bad = msgp::StreamReader::Over(c.in);
    util::Error err;
    // Products is a key of the request only; the response record would skip it as unknown and
    // report no error.
    if (std::string_view(c.name) == "products as nil") {
      ClientLatestConfigsRequest m;
      err = m.DecodeMsg(bad);
    } else {
      LatestConfigsResponse m;
      err = m.DecodeMsg(bad);
    }
    ASSERT_TRUE(err);
    if (c.is) {
      EXPECT_EQ(err.message(), c.want);
      // The added path steps change the message but must not hide the shared error value, so
      // callers can still tell a clean end from a cut by identity.
      EXPECT_TRUE(util::Is(err, *c.is)) << err.message();
    } else {
      EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
    }
  }
}

TEST(RemoteMessages, PlainJSONKeepsLargeVersions) {
  ConfigResponse c;
  // 2^60 + 1 has no exact double, so a JSON number passing through floating point would come back
  // as 2^60 and fail the comparison.
  c.ConfigSnapshotVersion = (uint64_t{1} << 60) + 1;
  c.DirectoryTargets = TopMeta{2, "hi"};
  c.TargetFiles = {File{"p", "ab"}};
  const std::string j = c.ToJSON();
  // The zero delegated version and the empty roots list leave no key behind, and FromJSON restores
  // them as defaults. The raw bytes appear as base64, "hi" as aGk=. The stored names mix two
  // spellings, config_snapshot_version and directoryTargets, and both must stay as they are for
  // stored data to be read.
  EXPECT_EQ(j,
            "{\"config_snapshot_version\":1152921504606846977,\"directoryTargets\":{\"version\":2,\"raw\":\"aGk=\"},"
            "\"target_files\":[{\"path\":\"p\",\"raw\":\"YWI=\"}]}");
  auto back = ConfigResponse::FromJSON(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  EXPECT_EQ(ProductValue("APM_SAMPLING"), 4);
  // An unlisted name gives the same 0 as NO_PRODUCT, so the result alone cannot tell the two
  // apart. 7 is one past the last named product and therefore prints as digits.
  EXPECT_EQ(ProductValue("nope"), 0);
  EXPECT_EQ(ProductName(7), "7");
}

}  // namespace
}  // namespace kelvane::config::remote::pbgo
