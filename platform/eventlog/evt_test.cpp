/*
 * Tests the query parser, the UTF-16 conversions and the handle-based reader API, the last against
 * the in-memory backend instead of the journal. Each fixture test installs a fresh fake,
 * subscribes with a shared callback and emits records. The callback itself exercises rendering and
 * message formatting while the event handle is valid, and stores plain copies in the context
 * object for the test body to check. As the fake delivers on the emitting thread, that object
 * needs no lock.
 */
#include "platform/eventlog/evt.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/eventlog/evt_fake_testutil.h"
#include "platform/eventlog/evt_query.h"

namespace kelvane::platform::eventlog {
namespace {

// Runs each query against one fixed event, so a wanted 0 means parsed but not matching, which is
// distinct from -1, where parsing itself must fail.
TEST(Query, Subset) {
  EventRecord e;
  e.provider = "KelBar";
  // A bit above the low 16 is set on purpose: the full value is 72572, and EventID=7036 matches
  // only because the upper half is masked off.
  e.eventID = (1u << 16) | 7036;
  e.level = 2;
  e.task = 3;
  e.data = {{"param1", "Spooler"}};
  struct Case {
    const char* query;
    int want;  // 1 match, 0 no match, -1 not understood
  } cases[] = {
      {"*", 1},
      {"  *  ", 1},
      {"*[System[Provider[@Name='KelBar']]]", 1},
      {"*[System[Provider[@Name=\"Other\"]]]", 0},
      {"*[System[EventID=7036]]", 1},  // the low 16 bits
      {"*[System[EventID!=7036]]", 0},
      {"*[System[Level<=2]]", 1},
      {"*[System[Level<2]]", 0},
      {"*[System[Level>=3]]", 0},
      {"*[System[Level>1 and Task=3]]", 1},
      {"*[System[(Level=1 or Level=2) and Provider[@Name='KelBar']]]", 1},
      {"*[System[Level=1 or Level=5]]", 0},
      {"*[EventData[Data[@Name='param1']='Spooler']]", 1},
      {"*[EventData[Data[@Name='param1']='Other']]", 0},
      {"*[System[Task=3]] and *[EventData[Data[@Name='param1']='Spooler']]", -1},
      {"*[System[Task=3] and EventData[Data[@Name='param1']='Spooler']]", 1},
      {"*[System[Task=3] or EventData[Data[@Name='x']='y']]", 1},
      {"*[", -1},
      {"", -1},
      {"*[System[Level=]]", -1},
      {"*[System[Keywords=1]]", -1},
      {"*[System[Provider[@Name='KelBar']]", -1},
      {"*[System[Level=4]] extra", -1},
      {"<QueryList/>", -1},
      {"*[System[Provider[@Name='unterminated]]]", -1},
  };
  for (const auto& c : cases) {
    auto q = ParseQuery(c.query);
    if (c.want < 0) {
      EXPECT_FALSE(q) << c.query;
      continue;
    }
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(q) << c.query << ": " << q.error();
    EXPECT_EQ((*q)->Matches(e), c.want == 1) << c.query;
  }
}

TEST(UTF16, RoundTripAndInvalidInput) {
  EXPECT_EQ(FromUTF16(ToUTF16("a\xc3\xa9\xf0\x9f\x98\x80z")), "a\xc3\xa9\xf0\x9f\x98\x80z");
  // A character beyond U+FFFF takes a surrogate pair, hence two units.
  EXPECT_EQ(ToUTF16("\xf0\x9f\x98\x80").size(), 2u);
  // The stray 0xff and the cut-off lead byte 0xc3 are replaced separately, giving two U+FFFD, each
  // three bytes in UTF-8.
  EXPECT_EQ(FromUTF16(ToUTF16("bad\xff\xc3")), "bad\xef\xbf\xbd\xef\xbf\xbd");
  // A low surrogate with no high one before it is invalid, while the 'x' after it must survive.
  const char16_t lone[] = {0xdc00, u'x'};
  EXPECT_EQ(FromUTF16(std::u16string_view(lone, 2)), "\xef\xbf\xbdx");
}

class EvtFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_shared<FakeBackend>();
    SetBackend(fake);
  }
  // The backend is global to the process, so the journal is put back to keep the fake from leaking
  // into later tests.
  void TearDown() override { SetBackend(nullptr); }
  std::shared_ptr<FakeBackend> fake;
};

// Passed as the user context, so it must outlive the subscription that points to it.
struct Got {
  std::vector<std::string> xml;
  std::vector<uint32_t> errors;
  EVT_HANDLE last = nullptr;
};

// Expects events from "KelBar" with record id 42, the message "the message" and no opcode text;
// other events need their own callback. Uses EXPECT throughout, since ASSERT returns without a
// value and would not compile in a function returning uint32_t.
uint32_t Record(EVT_SUBSCRIBE_NOTIFY_ACTION action, void* ctx, EVT_HANDLE event) {
  auto* g = static_cast<Got*>(ctx);
  if (action == EvtSubscribeActionError) {
    // For an error the handle is not an object but the status code cast to a pointer, so it must
    // not be rendered or dereferenced.
    g->errors.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(event)));
    return 0;
  }
  uint32_t used = 0, count = 0;
  // The size first: 122 and the bytes needed.
  EXPECT_FALSE(EvtRender(nullptr, event, EvtRenderEventXml, 0, nullptr, &used, &count));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The size is in bytes, the string counts two-byte units.
  std::u16string buf(used / 2, u'\0');
  // One byte short must fail as well and report the full size again, which the next call uses.
  EXPECT_FALSE(EvtRender(nullptr, event, EvtRenderEventXml, used - 1, buf.data(), &used, &count));
  EXPECT_TRUE(EvtRender(nullptr, event, EvtRenderEventXml, used, buf.data(), &used, &count));
  g->xml.push_back(FromUTF16(std::u16string_view(buf.c_str())));
  // The provider's name through a render context.
  const char16_t* paths[] = {u"Event/System/Provider/@Name", u"Event/System/EventRecordID", u"Event/System/Nope"};
  EVT_HANDLE rc = EvtCreateRenderContext(3, paths, EvtRenderContextValues);
  EXPECT_FALSE(EvtRender(rc, event, EvtRenderEventValues, 0, nullptr, &used, &count));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::vector<unsigned char> vals(used);
  EXPECT_TRUE(EvtRender(rc, event, EvtRenderEventValues, used, vals.data(), &used, &count));
  EXPECT_EQ(count, 3u);
  const auto* v = reinterpret_cast<const EVT_VARIANT*>(vals.data());
  EXPECT_EQ(v[0].Type, EvtVarTypeString);
  // The string pointer leads into vals, so it is good only while that buffer lives.
  EXPECT_EQ(FromUTF16(v[0].StringVal), "KelBar");
  EXPECT_EQ(v[1].Type, EvtVarTypeUInt64);
  EXPECT_EQ(v[1].UInt64Val, 42u);
  EXPECT_EQ(v[2].Type, EvtVarTypeNull);
  EvtClose(rc);
  // Publisher texts: defined ones, 15027 for the others.
  EVT_HANDLE pub = EvtOpenPublisherMetadata(nullptr, u"KelBar", nullptr, 0, 0);
  EXPECT_NE(pub, nullptr);
  EXPECT_FALSE(EvtFormatMessage(pub, event, 0, 0, nullptr, EvtFormatMessageEvent, 0, nullptr, &used));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Here the size counts UTF-16 units with the NUL, so it is not halved as it was for rendering.
  std::u16string msg(used, u'\0');
  EXPECT_TRUE(EvtFormatMessage(pub, event, 0, 0, nullptr, EvtFormatMessageEvent, used, msg.data(), &used));
  EXPECT_EQ(FromUTF16(msg.c_str()), "the message");
  EXPECT_FALSE(EvtFormatMessage(pub, event, 0, 0, nullptr, EvtFormatMessageOpcode, 0, nullptr, &used));
  EXPECT_EQ(GetLastError(), ERROR_EVT_MESSAGE_NOT_FOUND);
  EvtClose(pub);
  g->last = event;
  return 0;
}

TEST_F(EvtFixture, SubscribeRenderAndClose) {
  Got got;
  EXPECT_EQ(EvtSubscribe(nullptr, nullptr, u"NoSuch", u"*", nullptr, &got, Record, EvtSubscribeToFutureEvents),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_EVT_CHANNEL_NOT_FOUND);
  // The lower-case channel name is accepted, so it is the unclosed bracket that makes this call
  // fail.
  EXPECT_EQ(EvtSubscribe(nullptr, nullptr, u"application", u"*[", nullptr, &got, Record, EvtSubscribeToFutureEvents),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_EVT_INVALID_QUERY);
  EXPECT_EQ(EvtSubscribe(nullptr, nullptr, u"application", u"*", nullptr, &got, Record,
                         EvtSubscribeStartAfterBookmark),
            nullptr);  // a bookmark is needed
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  EVT_HANDLE sub = EvtSubscribe(nullptr, nullptr, u"application", u"*[System[Level=2]]", nullptr, &got, Record,
                                EvtSubscribeToFutureEvents);
  ASSERT_NE(sub, nullptr);
  // Level 2 satisfies the subscription's query, and the provider and record id are those the
  // callback expects.
  EventRecord e = FakeEvent(
      "<Event><System><Provider Name='KelBar'/><EventID>1</EventID><Level>2</Level>"
      "<EventRecordID>42</EventRecordID></System></Event>");
  e.message = "the message";
  EXPECT_EQ(fake->Emit(e), 1);
  EventRecord info = e;
  // The query is checked against the record's fields, not its XML, so changing the field alone is
  // enough to filter the event out.
  info.level = 4;
  EXPECT_EQ(fake->Emit(info), 0);
  ASSERT_EQ(got.xml.size(), 1u);
  EXPECT_EQ(got.xml[0], e.xml);
  fake->Fail(ERROR_EVT_QUERY_RESULT_STALE);
  EXPECT_EQ(got.errors, std::vector<uint32_t>{ERROR_EVT_QUERY_RESULT_STALE});

  EXPECT_TRUE(EvtClose(sub));
  // Closing must destroy the backend's subscription, which removes itself from the fake's list;
  // the next emit then reaches nobody.
  EXPECT_EQ(fake->Subscriptions(), 0);
  EXPECT_EQ(fake->Emit(e), 0);
  EXPECT_FALSE(EvtClose(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(EvtFixture, BookmarksAndChannels) {
  EVT_HANDLE bm = EvtCreateBookmark(u"s=1;i=5");
  uint32_t used = 0, count = 0;
  EXPECT_FALSE(EvtRender(nullptr, bm, EvtRenderBookmark, 0, nullptr, &used, &count));
  std::u16string buf(used / 2, u'\0');
  ASSERT_TRUE(EvtRender(nullptr, bm, EvtRenderBookmark, used, buf.data(), &used, &count));
  EXPECT_EQ(FromUTF16(buf.c_str()), "s=1;i=5");
  Got got;
  // A null query is accepted here. Nothing is emitted, so the callback does not run; the test
  // looks only at what the backend was asked for.
  EVT_HANDLE sub = EvtSubscribe(nullptr, nullptr, u"System", nullptr, bm, &got, Record, EvtSubscribeStartAfterBookmark);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(fake->Subscribed().back().bookmark, "s=1;i=5");
  EvtClose(sub);
  EvtClose(bm);

  fake->AddChannel("KelCustom");
  EVT_HANDLE en = EvtOpenChannelEnum(nullptr, 0);
  std::vector<std::string> names;
  // Each name takes two calls: the one with no room fails with 122 and must not advance, so the
  // second gets the same name. After the last name the sizing call fails with 259, which leaves
  // the loop and is checked below.
  for (;;) {
    if (EvtNextChannelPath(en, 0, nullptr, &used)) break;
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    std::u16string name(used, u'\0');
    ASSERT_TRUE(EvtNextChannelPath(en, used, name.data(), &used));
    names.push_back(FromUTF16(name.c_str()));
  }
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  // The fake's three initial channels come first, then the added one, in the order the backend
  // lists them.
  EXPECT_EQ(names, (std::vector<std::string>{"Application", "Security", "System", "KelCustom"}));
  EvtClose(en);

  fake->NoMetadata("Ghost");
  // A provider without metadata fails at opening, before any text is asked for.
  EXPECT_EQ(EvtOpenPublisherMetadata(nullptr, u"Ghost", nullptr, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_EVT_PUBLISHER_METADATA_NOT_FOUND);
}

}  // namespace
}  // namespace kelvane::platform::eventlog
