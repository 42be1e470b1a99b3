/*
 * Tests the event layer on two levels. Entries built by hand are turned into records and XML
 * without any journal. The LiveJournal tests run a journald in a namespace with a random name,
 * write to it and read back through the Evt functions, Export and journalctl. Writing and reading
 * happen in different processes and threads, so these tests poll for a result and never assume
 * that an entry just sent can be read. Where such a journald cannot run, they are skipped with the
 * reason.
 */
#include "platform/eventlog/journal.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "pkg/util/eventually.h"
#include "platform/eventlog/eventlog.h"

extern char** environ;

namespace kelvane::platform::eventlog {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Time and cursor are the same for every case, so the record number expected is 31 (0x1f)
// throughout.
JournalEntry Entry(std::vector<std::pair<std::string, std::string>> fields) {
  JournalEntry e;
  e.fields = std::move(fields);
  e.realtimeUsec = 1797722334356618;  // 2026-12-19T23:18:54.356618Z
  e.cursor = "s=ab;i=1f;b=cd;m=1;t=66304d924e48a;x=1";
  return e;
}

TEST(JournalEvent, Fields) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string channel, provider;
    uint32_t eventID;
    int level;
  } cases[] = {
      {"native", {{"KELVANE_CHANNEL", "Custom"}, {"KELVANE_PROVIDER", "P"}, {"SYSLOG_IDENTIFIER", "S"},
                  {"KELVANE_EVENT_ID", "7036"}, {"PRIORITY", "3"}}, "Custom", "P", 7036, 2},
      {"kernel", {{"_TRANSPORT", "kernel"}, {"SYSLOG_IDENTIFIER", "kernel"}, {"PRIORITY", "0"}}, "System", "kernel", 0,
       1},
      {"audit", {{"_TRANSPORT", "audit"}, {"_COMM", "auditd"}, {"PRIORITY", "4"}}, "Security", "auditd", 0, 3},
      {"syslog", {{"_TRANSPORT", "syslog"}, {"SYSLOG_IDENTIFIER", "KelBar"}, {"PRIORITY", "5"}}, "Application",
       "KelBar", 0, 4},
      {"debug, no identifier", {{"_COMM", "sh"}, {"PRIORITY", "7"}}, "Application", "sh", 0, 5},
      {"no priority, bad id", {{"KELVANE_EVENT_ID", "x"}}, "Application", "", 0, 4},
  };
  // The rows also pin the fallbacks: a kernel transport makes the channel System, an id of "x"
  // counts as 0, and a missing priority gives level 4.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventRecord r = FieldsFromEntry(Entry(c.fields));
    EXPECT_EQ(r.channel, c.channel);
    EXPECT_EQ(r.provider, c.provider);
    EXPECT_EQ(r.eventID, c.eventID);
    EXPECT_EQ(r.level, c.level);
    EXPECT_EQ(r.recordID, 0x1fu);
    EXPECT_EQ(r.bookmark, "s=ab;i=1f;b=cd;m=1;t=66304d924e48a;x=1");
  }
}

TEST(JournalEvent, Xml) {
  // The id is 0x40000009, so the XML must split it into 16384 and 9 while the lookup still uses it
  // whole.
  RegisterMessage("KelReg", 1073741833, "Service %1 is %2.");  // looked up by the whole id
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<std::string> contains;
    std::string message;  // "" with `noMessage`: absent
    bool noMessage = false;
  } cases[] = {
      {"named data in entry order",
       {{"SYSLOG_IDENTIFIER", "KelBar"}, {"KELVANE_EVENT_ID", "7036"}, {"KELVANE_DATA", "param1=Spooler"},
        {"KELVANE_DATA", "param2=run=ning"}, {"KELVANE_STRING", "ignored"}, {"MESSAGE", "m"}, {"_PID", "12"},
        {"_HOSTNAME", "vm"}, {"PRIORITY", "6"}},
       {"<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><Provider Name='KelBar'/>"
        "<EventID>7036</EventID>",
        "<Level>4</Level><Task>0</Task>", "<TimeCreated SystemTime='2026-12-19T23:18:54.3566180Z'/>",
        "<EventRecordID>31</EventRecordID>", "<Execution ProcessID='12' ThreadID='0'/>",
        "<Channel>Application</Channel><Computer>vm</Computer>",
        "<EventData><Data Name='param1'>Spooler</Data><Data Name='param2'>run=ning</Data></EventData></Event>"},
       "m"},
      {"strings, qualifiers, registered message",
       {{"SYSLOG_IDENTIFIER", "KelReg"}, {"KELVANE_EVENT_ID", "1073741833"}, {"KELVANE_TASK", "3"},
        {"KELVANE_STRING", "Spooler"}, {"KELVANE_STRING", "running"}, {"MESSAGE", "raw"}},
       {"<EventID Qualifiers='16384'>9</EventID>", "<Task>3</Task>",
        "<EventData><Data>Spooler</Data><Data>running</Data></EventData>"},
       "Service Spooler is running."},
      {"message only, escaped",
       {{"SYSLOG_IDENTIFIER", "a'b"}, {"MESSAGE", "<disk> & \"full\"\x01 \xff"}},
       {"<Provider Name='a&apos;b'/>", "<EventData><Data>&lt;disk&gt; &amp; &quot;full&quot;\xef\xbf\xbd \xef\xbf\xbd</Data>"},
       "<disk> & \"full\"\x01 \xff"},
      {"nothing", {{"_COMM", "x"}}, {"<EventData/></Event>"}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventRecord r = RecordFromEntry(Entry(c.fields));
    // Searched as parts of the XML, so a case lists just the pieces it is about; adjoining
    // elements in one string also pin their order.
    for (const auto& s : c.contains) EXPECT_NE(r.xml.find(s), std::string::npos) << s << "\n" << r.xml;
    if (c.noMessage) {
      // An entry without text must leave the message unset, which is different from an empty one.
      EXPECT_FALSE(r.message);
    } else {
      ASSERT_TRUE(r.message);
      EXPECT_EQ(*r.message, c.message);
    }
  }
  EventRecord r = RecordFromEntry(Entry({{"PRIORITY", "2"}, {"KELVANE_TASK_NAME", "Printing"}}));
  EXPECT_EQ(r.levelName, "Critical");
  EXPECT_EQ(r.taskName, "Printing");
  EXPECT_FALSE(r.opcodeName);
  // Cursor numbers are hexadecimal: "10" is 16.
  EXPECT_EQ(CursorRealtime("s=1;t=10;x=2"), 16u);
  EXPECT_EQ(CursorSeqnum("no cursor"), 0u);
}

// Whether a control group file system is mounted here: journald needs one
// to start ("Failed to acquire cgroup root path"), and a runner with a /sys
// of its own (`ip netns exec` mounts a fresh one) has none.
bool ControlGroupsMounted() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // ... - <type> <source> <options>
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    // Takes the word after " - ": from " - cgroup2 cgroup2 rw" it cuts "cgroup2".
    const std::string type = line.substr(dash + 3, line.find(' ', dash + 3) - dash - 3);
    if (type == "cgroup" || type == "cgroup2") return true;
  }
  return false;
}

constexpr const char* kJournald = "/lib/systemd/systemd-journald";
constexpr const char* kUnshare = "/usr/bin/unshare";
// Where this runner has no control groups mounted, journald runs in a mount
// namespace of its own with them mounted there: nothing else sees that
// mount, and it goes with journald.
constexpr const char* kMountControlGroups = "mount -t cgroup2 cgroup2 /sys/fs/cgroup";

// Why a journald of a test's namespace cannot run here, "" where it can.
std::string WhyNoJournald() {
  // The cheap checks come first; the trial mount at the end runs just where the other conditions
  // hold.
  if (::geteuid() != 0 || !fs::exists(kJournald)) return "needs root and journald";
  if (ControlGroupsMounted()) return "";
  if (!fs::exists(kUnshare)) {
    return "journald needs the control groups, which this runner's /sys has not mounted, and there is no " +
           std::string(kUnshare) + " to mount them for it";
  }
  // The mount tried in a namespace that ends with the command.
  std::string out;
  // Being root with unshare at hand does not prove that the mount is allowed, for instance in a
  // container, so it is tried for real.
  if (util::Error err = RunCommand(
          {kUnshare, "--mount", "--propagation", "private", "/bin/sh", "-c", kMountControlGroups}, 10s, out)) {
    return "journald needs the control groups, which this runner's /sys has not mounted, and they cannot be "
           "mounted for it (" +
           std::string(kMountControlGroups) + ": " + err.message() + ")";
  }
  return "";
}

// Returns 0 when the process could not be spawned. With the mount namespace in between, the pid
// still ends up being journald's own.
pid_t StartJournald(const std::string& ns) {
  std::vector<std::string> args = {kJournald, ns};
  if (!ControlGroupsMounted()) {
    // Under `sh -c` the first argument after the script becomes $0, which passes the namespace
    // without quoting it into the script. `exec` replaces the shell, so the SIGTERM of TearDown
    // reaches journald itself.
    const std::string script = std::string(kMountControlGroups) + " && exec " + kJournald + " \"$0\"";
    args = {kUnshare, "--mount", "--propagation", "private", "/bin/sh", "-c", script, ns};
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// A journald of its own namespace (root only).
class LiveJournal : public ::testing::Test {
 protected:
  // Chooses the namespace but does not start journald, so that a test can subscribe before there
  // are any files.
  void SetUp() override {
    if (const std::string why = WhyNoJournald(); !why.empty()) GTEST_SKIP() << why;
    std::mt19937 rng(std::random_device{}());
    // A random name keeps the sockets and journal folders of different runs apart.
    ns = "kelu" + std::to_string(rng() % 100000000);
    SetJournalNamespace(ns);
  }
  // Returns once the socket exists and a first entry can be read. Its assertions end just this
  // function, not the test that called it.
  void Start() {
    pid = StartJournald(ns);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(util::Eventually([&] { return fs::exists("/run/systemd/journal." + ns + "/socket"); }, 20s));
    // Readers follow the namespace's journal once journald has made it.
    ASSERT_TRUE(util::Eventually([&] {
      // Made anew on each try, because RunCommand appends to it.
      std::string out;
      (void)RunCommand({"journalctl", "--namespace=" + ns, "-q", "-n", "1", "-o", "cat"}, 10s, out);
      return !out.empty();
    }, 20s));
  }
  // Puts back the process-wide settings, then stops journald and waits for its end before
  // deleting, so that it cannot write into folders being removed.
  void TearDown() override {
    SetJournalNamespace("");
    SetJournalReadsPerOpen(4096);
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    // With an error code given, a folder that does not exist is passed over instead of throwing.
    std::error_code ec;
    fs::remove_all("/run/systemd/journal." + ns, ec);
    for (const char* folder : {"/var/log/journal", "/run/log/journal"}) {  // persistent or volatile
      for (const auto& d : fs::directory_iterator(folder, ec)) {
        // The namespace follows the last dot of the folder's name, so comparing the extension
        // picks this run's folders alone.
        if (d.path().extension() == "." + ns) fs::remove_all(d.path(), ec);
      }
    }
  }
  void Send(const std::string& provider, const std::string& message) {
    // A util::Error is true when it holds an error, so ASSERT_FALSE asks for success.
    ASSERT_FALSE(SendNative(ns, {{"SYSLOG_IDENTIFIER", provider}, {"MESSAGE", message}}));
  }

  std::string ns;
  pid_t pid = 0;
};

// Filled by Collect on the subscription's thread while the test looks on, hence the mutex. A
// message and its bookmark have the same index.
struct Seen {
  std::mutex mu;
  std::vector<std::string> messages, bookmarks;
  std::vector<uint32_t> errors;
  size_t Size() {
    std::lock_guard l(mu);
    return messages.size();
  }
};

// The context is the test's Seen, which must outlive the subscription.
uint32_t Collect(EVT_SUBSCRIBE_NOTIFY_ACTION action, void* ctx, EVT_HANDLE event) {
  auto* s = static_cast<Seen*>(ctx);
  std::lock_guard l(s->mu);
  if (action == EvtSubscribeActionError) {
    // For an error action the handle argument carries the error code itself, so it must not be
    // used as an event.
    s->errors.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(event)));
    return 0;
  }
  EVT_HANDLE pub = EvtOpenPublisherMetadata(nullptr, u"KelLive", nullptr, 0, 0);
  uint32_t used = 0;
  std::u16string buf(4096, u'\0');
  // This size counts characters, the whole of the 4096 in the buffer.
  EvtFormatMessage(pub, event, 0, 0, nullptr, EvtFormatMessageEvent, 4096, buf.data(), &used);
  EvtClose(pub);
  s->messages.push_back(FromUTF16(buf.c_str()));
  EVT_HANDLE bm = EvtCreateBookmark(nullptr);
  EvtUpdateBookmark(bm, event);
  uint32_t count = 0;
  std::u16string text(1024, u'\0');
  // This size counts bytes, not characters: 2048 bytes are the 1024 characters of `text`.
  EvtRender(nullptr, bm, EvtRenderBookmark, 2048, text.data(), &used, &count);
  s->bookmarks.push_back(FromUTF16(text.c_str()));
  EvtClose(bm);
  return 0;
}

TEST_F(LiveJournal, FutureEventsThenResumeAfterABookmark) {
  Start();
  // Must be in the journal before subscribing; arriving later it would count as a future event and
  // be delivered.
  Send("KelLive", "before");
  // Written to the journal before the subscription starts.
  ASSERT_TRUE(util::Eventually([&] {
    std::string out;
    (void)RunCommand({"journalctl", "--namespace=" + ns, "-q", "-t", "KelLive", "-o", "cat"}, 10s, out);
    return out.find("before") != std::string::npos;
  }, 10s));
  Seen seen;
  EVT_HANDLE sub = EvtSubscribe(nullptr, nullptr, u"Application", u"*[System[Provider[@Name='KelLive']]]", nullptr,
                                &seen, Collect, EvtSubscribeToFutureEvents);
  ASSERT_NE(sub, nullptr) << GetLastError();
  // Sent first, so that the wait for two messages would end with this one among them if the
  // provider filter let it through.
  Send("Other", "not this");
  Send("KelLive", "one");
  Send("KelLive", "two");
  ASSERT_TRUE(util::Eventually([&] { return seen.Size() >= 2; }, 10s));
  EvtClose(sub);  // no callback after this
  // Taken after the close, so a callback still arriving later would make the count differ below.
  const size_t n = seen.Size();
  Send("KelLive", "three");
  Send("KelLive", "four");
  {
    std::lock_guard l(seen.mu);
    EXPECT_EQ(seen.messages, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(seen.messages.size(), n);
  }

  // After the bookmark of "one": "two", "three", "four".
  Seen again;
  EVT_HANDLE bm = EvtCreateBookmark(ToUTF16(seen.bookmarks[0]).c_str());
  sub = EvtSubscribe(nullptr, nullptr, u"Application", u"*[System[Provider[@Name='KelLive']]]", bm, &again, Collect,
                     EvtSubscribeStartAfterBookmark);
  // The bookmark handle is closed while the subscription goes on, which must not depend on it any
  // more.
  EvtClose(bm);
  ASSERT_NE(sub, nullptr);
  ASSERT_TRUE(util::Eventually([&] { return again.Size() >= 3; }, 10s));
  EvtClose(sub);
  // "one" must not come again: reading goes on after the bookmarked entry.
  EXPECT_EQ(again.messages, (std::vector<std::string>{"two", "three", "four"}));
  EXPECT_TRUE(again.errors.empty());

  // A bookmark the journal does not hold: from the next entry in time, with
  // a report.
  std::string gone = seen.bookmarks[1];
  // Changing the id after "s=" makes a cursor the journal does not hold, while its time stays.
  // Reading then starts just after the time of "two", so "three" is the first one expected.
  gone.replace(gone.find("s=") + 2, 4, "0000");
  Seen third;
  bm = EvtCreateBookmark(ToUTF16(gone).c_str());
  // Written in lower case: channel names match without regard to case.
  sub = EvtSubscribe(nullptr, nullptr, u"application", u"*[System[Provider[@Name='KelLive']]]", bm, &third, Collect,
                     EvtSubscribeStartAfterBookmark);
  EvtClose(bm);
  ASSERT_NE(sub, nullptr);
  ASSERT_TRUE(util::Eventually([&] { return third.Size() >= 2; }, 10s));
  EvtClose(sub);
  EXPECT_EQ(third.messages, (std::vector<std::string>{"three", "four"}));
  // The missing bookmark is reported exactly once, and the entries are still delivered.
  EXPECT_EQ(third.errors, std::vector<uint32_t>{ERROR_NOT_FOUND});
}

// The reader opens the journal again every few entries, on the last one
// read: each matching entry once, in order, whether read in the backlog or
// as it comes.
TEST_F(LiveJournal, ReadingAcrossReopeningsLosesAndRepeatsNothing) {
  Start();
  // The count takes in entries that do not match. The 20 written below alone make the reader
  // reopen at least six times, also on entries of "Other".
  SetJournalReadsPerOpen(3);
  std::vector<std::string> want;
  for (int i = 0; i < 10; i++) {
    Send("KelLive", "old" + std::to_string(i));
    Send("Other", "x");
    want.push_back("old" + std::to_string(i));
  }
  ASSERT_TRUE(util::Eventually([&] {
    std::string out;
    (void)RunCommand({"journalctl", "--namespace=" + ns, "-q", "-t", "KelLive", "-o", "cat"}, 10s, out);
    // "old9" is the last matching entry sent, so finding it means that the earlier ones are there
    // too.
    return out.find("old9") != std::string::npos;
  }, 10s));
  Seen seen;
  EVT_HANDLE sub = EvtSubscribe(nullptr, nullptr, u"Application", u"*[System[Provider[@Name='KelLive']]]", nullptr,
                                &seen, Collect, EvtSubscribeStartAtOldestRecord);
  ASSERT_NE(sub, nullptr) << GetLastError();
  // The backlog must be through before more is sent, so that the second half is read as it comes.
  ASSERT_TRUE(util::Eventually([&] { return seen.Size() >= 10; }, 10s));
  for (int i = 0; i < 10; i++) {
    Send("Other", "y");
    Send("KelLive", "new" + std::to_string(i));
    want.push_back("new" + std::to_string(i));
  }
  ASSERT_TRUE(util::Eventually([&] { return seen.Size() >= 20; }, 10s));
  EvtClose(sub);
  std::lock_guard l(seen.mu);
  // Comparing whole lists catches a lost, a repeated and a misplaced entry alike.
  EXPECT_EQ(seen.messages, want);
  EXPECT_TRUE(seen.errors.empty());
}

TEST_F(LiveJournal, ReportedEntriesAreReadBackAndExported) {
  Start();
  Seen seen;
  EVT_HANDLE sub =
      EvtSubscribe(nullptr, nullptr, u"Application", u"*[System[Provider[@Name='KelLive'] and EventID=1000]]",
                   nullptr, &seen, Collect, EvtSubscribeToFutureEvents);
  ASSERT_NE(sub, nullptr);
  RegisterMessage("KelLive", 1000, "Started %1\nwith %2");
  auto src = Source::Register("KelLive");
  ASSERT_TRUE(src);
  ASSERT_FALSE(src->Report(EventType::Warning, 2, 1000, {"agent", "two\nlines"}));
  // The same provider with another id: the subscription must leave it out, while Export, which
  // goes by source alone, must hold it.
  ASSERT_FALSE(src->Report(EventType::Error, 2, 1001, {"other id"}));
  ASSERT_TRUE(util::Eventually([&] { return seen.Size() >= 1; }, 10s));
  EvtClose(sub);
  // The strings fill %1 and %2 in order, and the one with a line feed comes back whole.
  EXPECT_EQ(seen.messages, (std::vector<std::string>{"Started agent\nwith two\nlines"}));
  auto exported = Export("KelLive", 10s);
  ASSERT_TRUE(exported) << exported.error().message();
  // PRIORITY 4 belongs to the warning and 3 to the error. The string with a line feed is not
  // looked for, as the export format writes such values with a binary length instead of
  // NAME=value.
  for (const char* want : {"KELVANE_CHANNEL=Application", "KELVANE_EVENT_ID=1000", "KELVANE_TASK=2", "PRIORITY=4",
                           "KELVANE_STRING=agent", "KELVANE_EVENT_ID=1001", "PRIORITY=3"}) {
    EXPECT_NE(exported->find(want), std::string::npos) << want;
  }
  // The channel list holds the three and every channel named by an entry.
  ASSERT_FALSE(SendNative(ns, {{"KELVANE_CHANNEL", "KelCustom"}, {"MESSAGE", "x"}}));
  // The entry takes a moment to become readable, so the channels are listed afresh on each try
  // until the new one follows the three.
  ASSERT_TRUE(util::Eventually([&] {
    EVT_HANDLE en = EvtOpenChannelEnum(nullptr, 0);
    std::vector<std::string> names;
    uint32_t used = 0;
    std::u16string buf(256, u'\0');
    while (EvtNextChannelPath(en, 256, buf.data(), &used)) names.push_back(FromUTF16(buf.c_str()));
    EvtClose(en);
    return names == std::vector<std::string>{"Application", "Security", "System", "KelCustom"};
  }, 10s));
}

TEST_F(LiveJournal, ASubscriptionBeforeTheNamespacesFilesExistFollowsThem) {
  Seen seen;
  EVT_HANDLE sub = EvtSubscribe(nullptr, nullptr, u"Application", u"*[System[Provider[@Name='KelLive']]]", nullptr,
                                &seen, Collect, EvtSubscribeToFutureEvents);
  ASSERT_NE(sub, nullptr) << GetLastError();
  // journald starts only now, so the subscription above was opened on a namespace without files
  // and has to find them itself.
  Start();
  Send("KelLive", "first");
  ASSERT_TRUE(util::Eventually([&] { return seen.Size() >= 1; }, 10s));
  EvtClose(sub);
  // Written before or after the reader found the files, "first" must arrive, and arrive once.
  EXPECT_EQ(seen.messages, std::vector<std::string>{"first"});
}

}  // namespace
}  // namespace kelvane::platform::eventlog
