/*
 * Turns systemd journal entries into event records with their XML, follows the journal for
 * subscribers and writes native entries. A subscription is placed in the journal before its thread
 * starts; from then on that thread alone moves the handle, until the destructor has joined it. For
 * an entry it fills the cheap fields first, matches on them, and renders XML just for what it
 * delivers. Between entries it sleeps in poll on the journal's descriptor and on an eventfd that
 * stops it. The cursor ties the parts together: it gives the record number, serves as bookmark,
 * and marks where to go on when the handle is replaced.
 */
#include "platform/eventlog/journal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <thread>

#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"
#include "platform/eventlog/eventlog.h"

namespace kelvane::platform::eventlog {

// AppendXmlEscaped relies on this moving `i` past what it read; were `i` left in place, its loop
// would not end.
char32_t DecodeUTF8(std::string_view s, size_t& i);

namespace {

constexpr std::string_view kSchema = "http://schemas.microsoft.com/win/2004/08/events/event";

// Gives the first field of that name, compared with case, or null. Fields that may repeat, such as
// KELVANE_DATA, are looped over by the callers instead. The pointer reaches into the entry and
// dies with a change of its fields.
const std::string* Field(const JournalEntry& e, std::string_view name) {
  for (const auto& [k, v] : e.fields) {
    if (k == name) return &v;
  }
  return nullptr;
}

// The whole string must be a decimal number: "", "12x", "-1" and a value beyond 64 bits all give
// `dflt`.
uint64_t Number(const std::string* s, uint64_t dflt = 0) {
  if (s == nullptr) return dflt;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), n);
  return ec == std::errc() && p == s->data() + s->size() ? n : dflt;
}

// Maps syslog priorities to event levels: 0 to 2 give 1, 3 gives 2, 4 gives 3, 5 and 6 give 4, 7
// gives 5. A missing or unreadable priority counts as information, level 4.
int LevelOf(const std::string* priority) {
  if (priority == nullptr) return 4;
  switch (Number(priority, 6)) {
    case 0:
    case 1:
    case 2:
      return 1;
    case 3:
      return 2;
    case 4:
      return 3;
    case 7:
      return 5;
    default:
      return 4;
  }
}

const char* LevelName(int level) {
  switch (level) {
    case 1:
      return "Critical";
    case 2:
      return "Error";
    case 3:
      return "Warning";
    case 5:
      return "Verbose";
    default:
      return "Information";
  }
}

// Cuts the cursor at ';' so that the key matches just at the start of a part: in "s=ab;i=1f;t=10"
// the key "i=" gives 0x1f, that is 31. A missing key, no hex digits or an overflow give 0.
uint64_t HexField(std::string_view cursor, std::string_view key) {
  size_t at = 0;
  while (at < cursor.size()) {
    size_t end = cursor.find(';', at);
    if (end == std::string_view::npos) end = cursor.size();
    std::string_view part = cursor.substr(at, end - at);
    if (part.starts_with(key)) {
      part.remove_prefix(key.size());
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n, 16);
      return ec == std::errc() ? n : 0;
    }
    at = end + 1;
  }
  return 0;
}

std::string SystemTime(uint64_t usec) {
  const auto secs = static_cast<time_t>(usec / 1000000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  // The fraction has seven digits, units of 100 ns, hence the microseconds times ten: 356618 is
  // written as 3566180.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%07lluZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<unsigned long long>((usec % 1000000) * 10));
  return buf;
}

// The sizes are compared first, since strncasecmp takes one length for both and views need not end
// in a NUL.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

void Element(std::string& out, std::string_view name, std::string_view text) {
  out += '<';
  out += name;
  out += '>';
  AppendXmlEscaped(out, text);
  out += "</";
  out += name;
  out += '>';
}

// ---- the reader ----

sd_journal* Open(const std::string& ns, int& err) {
  sd_journal* j = nullptr;
  // A null namespace selects the default journal. `err` is written on failure only, as a positive
  // errno value.
  const int r = ::sd_journal_open_namespace(&j, ns.empty() ? nullptr : ns.c_str(), SD_JOURNAL_LOCAL_ONLY);
  if (r < 0) {
    err = -r;
    return nullptr;
  }
  (void)::sd_journal_set_data_threshold(j, 0);
  // The threshold of 0 set above makes sd-journal hand out field values whole; with a limit it may
  // cut large ones.
  return j;
}

// Reads the entry the handle stands on, so a successful sd_journal_next must come first. When the
// cursor cannot be had it returns false and leaves `e.cursor` at the previous entry.
bool ReadEntry(sd_journal* j, JournalEntry& e) {
  e.fields.clear();
  const void* data = nullptr;
  size_t len = 0;
  ::sd_journal_restart_data(j);
  // The data belongs to sd-journal and is valid until the next call on the handle, so name and
  // value are copied out.
  while (::sd_journal_enumerate_data(j, &data, &len) > 0) {
    std::string_view f(static_cast<const char*>(data), len);
    // Split at the first '=', so a value may hold more of them: "A=b=c" gives "A" and "b=c".
    const size_t eq = f.find('=');
    if (eq == std::string_view::npos) continue;
    e.fields.emplace_back(std::string(f.substr(0, eq)), std::string(f.substr(eq + 1)));
  }
  (void)::sd_journal_get_realtime_usec(j, &e.realtimeUsec);
  char* c = nullptr;
  if (::sd_journal_get_cursor(j, &c) < 0) return false;
  e.cursor = c;
  ::free(c);
  return true;
}

// Set from one thread while readers load it on another. Relaxed order is enough because no other
// data is published through it.
std::atomic<uint64_t> readsPerOpen{4096};

// Owns the journal handle, the eventfd and the reader thread. Start is meant to be called once;
// the fields it sets need no lock because they are written before the thread exists.
class JournalSubscription final : public BackendSubscription {
 public:
  JournalSubscription(sd_journal* j, std::string ns, SubscribeRequest req)
      : j_(j), ns_(std::move(ns)), req_(std::move(req)) {
    // A failure leaves -1 here and is reported by Start, as the constructor has no error to
    // return.
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // A namespace whose journald has not written its files yet: the reader
    // looks for them until they exist (a namespace's folder made later is
    // not watched).
    uint64_t usage = 0;
    awaitingFiles_ = !ns_.empty() && ::sd_journal_get_usage(j_, &usage) >= 0 && usage == 0;
  }
  ~JournalSubscription() override {
    // After a failed Start there is no thread, and just the descriptors are released. Otherwise
    // the order matters: wake, join, then close, because the thread uses both the eventfd and the
    // journal until it ends.
    if (thread_.joinable()) {
      const uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
      thread_.join();
    }
    if (wake_ >= 0) ::close(wake_);
    ::sd_journal_close(j_);
  }

  bool Start(uint32_t& error) {
    // Asking for the descriptor also makes sd-journal watch for changes. Done before placing the
    // handle, it lets entries appended from here on wake the reader.
    if (wake_ < 0 || ::sd_journal_get_fd(j_) < 0) {
      error = ERROR_NOT_ENOUGH_MEMORY;
      return false;
    }
    if (!Position()) {
      error = ERROR_INVALID_PARAMETER;
      return false;
    }
    auto t = util::TryStartThread("eventlog-sub", [this] { Run(); });
    if (!t) {
      error = ERROR_NOT_ENOUGH_MEMORY;
      return false;
    }
    thread_ = std::move(*t);
    return true;
  }

 private:
  // Leaves the handle so that the next sd_journal_next gives the first entry wanted, and returns
  // false when the seek itself failed.
  bool Position() {
    switch (req_.flags) {
      case EvtSubscribeStartAtOldestRecord:
        return ::sd_journal_seek_head(j_) >= 0;
      case EvtSubscribeStartAfterBookmark: {
        const std::string& c = req_.bookmark;
        // A cursor seek lands on the closest entry when the exact one is gone, and takes effect
        // only with the following step. So all three calls are needed: seek, step onto the entry,
        // and test that it is the right one.
        if (!c.empty() && ::sd_journal_seek_cursor(j_, c.c_str()) >= 0 && ::sd_journal_next(j_) > 0 &&
            ::sd_journal_test_cursor(j_, c.c_str()) > 0) {
          return true;  // on the bookmark's entry: reading goes on after it
        }
        // The journal no longer holds that entry: from the next one in time.
        dropped_ = true;
        // One microsecond is added to go past the bookmark's own time: "t=10" is 16, so reading
        // starts at 17. A bookmark without a time gives 1, in effect the oldest entry.
        return ::sd_journal_seek_realtime_usec(j_, CursorRealtime(c) + 1) >= 0;
      }
      default:
        // The tail lies behind the last entry; the step back puts the handle on that entry, so
        // that reading gives just what is added later. An empty journal has nothing to step to,
        // which is no error here.
        if (::sd_journal_seek_tail(j_) < 0) return false;
        (void)::sd_journal_previous(j_);
        return true;
    }
  }

  void Run() {
    // Reported from the reader's thread before anything is delivered, so the subscriber learns of
    // the gap first.
    if (dropped_ && req_.fail) req_.fail(ERROR_NOT_FOUND);
    // Lives outside the loop because its cursor remembers the last entry read, matching or not.
    // That is the place Resume goes back to.
    JournalEntry entry;
    uint64_t read = 0;
    for (;;) {
      // sd-journal keeps what it has read of the files mapped, and each
      // page read stays resident: a reader going through a large journal
      // would hold all of it. Opening the journal again now and then lets
      // those pages go (the page cache keeps them for the next read).
      if (read >= readsPerOpen.load(std::memory_order_relaxed) && !entry.cursor.empty()) {
        // Starts over even when Resume keeps the old handle, so that a failed reopening is tried
        // again after another full round and not at every entry.
        read = 0;
        Resume(entry.cursor);
      }
      const int r = ::sd_journal_next(j_);
      if (r > 0) {
        read++;
        if (!ReadEntry(j_, entry)) continue;
        EventRecord rec = FieldsFromEntry(entry);
        // Matching comes before RenderXml, so entries nobody asked for cost no XML.
        if (req_.matches && !req_.matches(rec)) continue;
        RenderXml(entry, rec);
        req_.deliver(rec);
        continue;
      }
      if (r < 0 && req_.fail) req_.fail(ERROR_EVT_QUERY_RESULT_STALE);
      uint64_t timeout = 0;
      int ms = -1;
      // The timeout is an absolute time on the monotonic clock in microseconds, and UINT64_MAX
      // stands for none, which leaves `ms` at -1: wait without limit.
      if (::sd_journal_get_timeout(j_, &timeout) >= 0 && timeout != UINT64_MAX) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
        // Rounded up, so that poll does not wake just before the time: 1500 us left give 2 ms. The
        // cap of 60000 keeps the value within an int, and a time already past gives 0.
        ms = timeout > nowUs ? static_cast<int>(std::min<uint64_t>((timeout - nowUs + 999) / 1000, 60000)) : 0;
      }
      // After a failed read the loop waits up to a second and tries again, in place of spinning or
      // sleeping without limit.
      if (r < 0) ms = 1000;
      // New files of the namespace do not wake this poll, so the reader looks for them itself at
      // least every 250 ms.
      if (awaitingFiles_ && (ms < 0 || ms > 250)) ms = 250;
      pollfd fds[2] = {{::sd_journal_get_fd(j_), static_cast<short>(::sd_journal_get_events(j_)), 0},
                       {wake_, POLLIN, 0}};
      const int n = ::poll(fds, 2, ms);
      // An interrupted poll leaves both revents at the 0 they were set to, so the loop just goes
      // around again.
      if (n < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      (void)::sd_journal_process(j_);
      if (awaitingFiles_) Reopen();
    }
  }

  // The journal opened again, on the entry of `cursor` (reading goes on
  // after it). Kept as it was when the journal cannot be opened or the
  // entry is not found in it (its file deleted meanwhile): the current
  // handle still reads the rest of that file, and the next reopen tries
  // again. Placing by time instead could skip or repeat entries.
  void Resume(const std::string& cursor) {
    int err = 0;
    sd_journal* j = Open(ns_, err);
    // The new handle must have a working descriptor before the old one is given up, since Run
    // polls it.
    if (j == nullptr || ::sd_journal_get_fd(j) < 0) {
      if (j != nullptr) ::sd_journal_close(j);
      return;
    }
    // The step puts the handle on the entry already read, so the next step in Run gives the one
    // after it: nothing is repeated or left out.
    if (!(::sd_journal_seek_cursor(j, cursor.c_str()) >= 0 && ::sd_journal_next(j) > 0 &&
          ::sd_journal_test_cursor(j, cursor.c_str()) > 0)) {
      ::sd_journal_close(j);
      return;
    }
    ::sd_journal_close(j_);
    j_ = j;
  }

  // Follows the namespace's files once they exist; every entry in them was
  // written after the subscription began.
  void Reopen() {
    int err = 0;
    sd_journal* j = Open(ns_, err);
    uint64_t usage = 0;
    if (j == nullptr) return;
    // Still no files: the old handle stays, and Run comes back here after its next wait.
    if (::sd_journal_get_usage(j, &usage) < 0 || usage == 0 || ::sd_journal_get_fd(j) < 0) {
      ::sd_journal_close(j);
      return;
    }
    ::sd_journal_close(j_);
    j_ = j;
    awaitingFiles_ = false;
    // Starts at the head even for a subscription to future events: seeking the tail would pass
    // over the entries that came with the new files. With a bookmark its position is tried first.
    if (req_.flags != EvtSubscribeStartAfterBookmark || !Position()) (void)::sd_journal_seek_head(j_);
  }

  sd_journal* j_;
  const std::string ns_;
  SubscribeRequest req_;
  // Written once, by the destructor, and never read, so it stays readable and the stop cannot be
  // lost.
  int wake_ = -1;
  // Set by Position when the bookmark's entry was not found; Run turns it into an error report.
  bool dropped_ = false;
  bool awaitingFiles_ = false;
  std::thread thread_;
};

// Holds no journal handle of its own: each call opens one, so a channel listing and the
// subscriptions never share the state of a handle.
class JournalBackend final : public Backend {
 public:
  explicit JournalBackend(std::string ns) : ns_(std::move(ns)) {}

  // The three standard channels come first, then the others sorted. Names differing just in case
  // count as one, so "application" in an entry adds nothing. A journal that cannot be opened still
  // gives the three.
  std::vector<std::string> Channels() override {
    std::vector<std::string> out = {"Application", "Security", "System"};
    int err = 0;
    sd_journal* j = Open(ns_, err);
    if (j == nullptr) return out;
    std::vector<std::string> more;
    if (::sd_journal_query_unique(j, "KELVANE_CHANNEL") >= 0) {
      const void* data = nullptr;
      size_t len = 0;
      for (::sd_journal_restart_unique(j); ::sd_journal_enumerate_available_unique(j, &data, &len) > 0;) {
        std::string_view f(static_cast<const char*>(data), len);
        // The data reads "KELVANE_CHANNEL=Custom". sizeof counts the closing NUL, hence the -1,
        // and what remains is "Custom".
        f.remove_prefix(std::min(f.size(), sizeof("KELVANE_CHANNEL=") - 1));
        if (f.empty()) continue;
        auto known = [&](const std::string& c) { return SameText(c, f); };
        if (std::none_of(out.begin(), out.end(), known) && std::none_of(more.begin(), more.end(), known)) {
          more.emplace_back(f);
        }
      }
    }
    ::sd_journal_close(j);
    std::sort(more.begin(), more.end());
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }

  std::unique_ptr<BackendSubscription> Subscribe(SubscribeRequest req, uint32_t& error) override {
    int err = 0;
    sd_journal* j = Open(ns_, err);
    if (j == nullptr) {
      error = ERROR_EVT_CHANNEL_NOT_FOUND;
      return nullptr;
    }
    auto sub = std::make_unique<JournalSubscription>(j, ns_, std::move(req));
    // Start has set `error` by then, and dropping `sub` closes the handle it took over.
    if (!sub->Start(error)) return nullptr;
    return sub;
  }

 private:
  std::string ns_;
};

}  // namespace

// Running readers load the value on every pass and so take up a change at once. 0 is stored as 1,
// the smallest round.
void SetJournalReadsPerOpen(uint64_t n) { readsPerOpen.store(n == 0 ? 1 : n, std::memory_order_relaxed); }

uint64_t CursorSeqnum(std::string_view cursor) { return HexField(cursor, "i="); }
uint64_t CursorRealtime(std::string_view cursor) { return HexField(cursor, "t="); }

void AppendXmlEscaped(std::string& out, std::string_view text) {
  // Printable ASCII other than the five escaped characters is copied a run at a time.
  auto plain = [](unsigned char b) {
    return b >= 0x20 && b < 0x80 && b != '&' && b != '<' && b != '>' && b != '\'' && b != '"';
  };
  // Each branch moves `i` itself: by a run, by one ASCII character, or by what DecodeUTF8
  // consumed.
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (plain(b)) {
      size_t end = i + 1;
      while (end < text.size() && plain(static_cast<unsigned char>(text[end]))) end++;
      out.append(text.data() + i, end - i);
      i = end;
      continue;
    }
    if (b < 0x80) {
      switch (b) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '\'':
          out += "&apos;";
          break;
        case '"':
          out += "&quot;";
          break;
        default:
          // Control characters other than tab, line feed and carriage
          // return cannot stand in XML.
          if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') {
            out += "\xef\xbf\xbd";
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      i++;
      continue;
    }
    const size_t start = i;
    const char32_t c = DecodeUTF8(text, i);
    // U+FFFD can be a decoding failure or a character that really stands in the text. Just the
    // second is three bytes long with exactly these values.
    if (c == 0xfffd && !(i - start == 3 && text.substr(start, 3) == "\xef\xbf\xbd")) {
      out += "\xef\xbf\xbd";
    } else {
      out.append(text.substr(start, i - start));
    }
  }
}

// Fills what matching needs and leaves the XML, the message and the level, task and opcode names
// to RenderXml. The entry's own channel wins; otherwise the transport decides: kernel gives
// System, audit gives Security, the rest Application.
EventRecord FieldsFromEntry(const JournalEntry& e) {
  EventRecord r;
  if (const auto* ch = Field(e, "KELVANE_CHANNEL"); ch != nullptr && !ch->empty()) {
    r.channel = *ch;
  } else {
    const std::string* t = Field(e, "_TRANSPORT");
    r.channel = t != nullptr && *t == "kernel" ? "System" : t != nullptr && *t == "audit" ? "Security" : "Application";
  }
  // Tried in this order, passing over empty values: the provider named by the entry, the syslog
  // identifier, then the process name. With none of them the provider stays empty.
  for (const char* name : {"KELVANE_PROVIDER", "SYSLOG_IDENTIFIER", "_COMM"}) {
    if (const auto* p = Field(e, name); p != nullptr && !p->empty()) {
      r.provider = *p;
      break;
    }
  }
  r.eventID = static_cast<uint32_t>(Number(Field(e, "KELVANE_EVENT_ID")));
  r.level = LevelOf(Field(e, "PRIORITY"));
  r.task = static_cast<uint32_t>(Number(Field(e, "KELVANE_TASK")));
  r.recordID = CursorSeqnum(e.cursor);
  r.bookmark = e.cursor;
  for (const auto& [k, v] : e.fields) {
    if (k != "KELVANE_DATA") continue;
    // "param2=run=ning" gives the name "param2" and the value "run=ning". Data without '=' has no
    // name and is left out. Order and duplicates are kept.
    const size_t eq = v.find('=');
    if (eq == std::string::npos) continue;
    r.data.emplace_back(v.substr(0, eq), v.substr(eq + 1));
  }
  return r;
}

// Expects `r` as FieldsFromEntry made it from the same entry, because provider, id, level and data
// are taken from there.
void RenderXml(const JournalEntry& e, EventRecord& r) {
  std::vector<std::string> strings;
  for (const auto& [k, v] : e.fields) {
    if (k == "KELVANE_STRING") strings.push_back(v);
  }
  const std::string* message = Field(e, "MESSAGE");

  std::string& x = r.xml;
  x.clear();
  x.reserve(1024);
  x += "<Event xmlns='";
  x += kSchema;
  x += "'><System><Provider Name='";
  AppendXmlEscaped(x, r.provider);
  x += "'/>";
  // The upper 16 bits of the id are written as qualifiers: 1073741833 is 0x40000009, which gives
  // Qualifiers 16384 and EventID 9. An id such as 7036 has none, and the attribute is left out.
  const uint32_t qualifiers = r.eventID >> 16;
  if (qualifiers != 0) {
    x += "<EventID Qualifiers='" + std::to_string(qualifiers) + "'>";
  } else {
    x += "<EventID>";
  }
  x += std::to_string(r.eventID & 0xffff);
  x += "</EventID><Version>0</Version><Level>" + std::to_string(r.level) + "</Level><Task>" +
       std::to_string(r.task) + "</Task><Opcode>0</Opcode><Keywords>0x80000000000000</Keywords><TimeCreated SystemTime='" +
       SystemTime(e.realtimeUsec) + "'/><EventRecordID>" + std::to_string(r.recordID) +
       "</EventRecordID><Correlation/><Execution ProcessID='";
  if (const auto* pid = Field(e, "_PID")) AppendXmlEscaped(x, *pid);
  x += "' ThreadID='0'/>";
  Element(x, "Channel", r.channel);
  const std::string* host = Field(e, "_HOSTNAME");
  Element(x, "Computer", host != nullptr ? std::string_view(*host) : std::string_view());
  x += "<Security/></System>";
  // One source of data is used, in this order: named data, plain strings, the message text.
  // Strings passed over here still fill the registered message below.
  if (!r.data.empty()) {
    x += "<EventData>";
    for (const auto& [n, v] : r.data) {
      x += "<Data Name='";
      AppendXmlEscaped(x, n);
      x += "'>";
      AppendXmlEscaped(x, v);
      x += "</Data>";
    }
    x += "</EventData>";
  } else if (!strings.empty()) {
    x += "<EventData>";
    for (const auto& s : strings) Element(x, "Data", s);
    x += "</EventData>";
  } else if (message != nullptr) {
    x += "<EventData>";
    Element(x, "Data", *message);
    x += "</EventData>";
  } else {
    x += "<EventData/>";
  }
  x += "</Event>";

  // The publisher's texts.
  if (auto registered = RegisteredMessage(r.provider, r.eventID, strings)) {
    // A registered text, looked up by the whole id with its qualifiers, wins over the entry's
    // MESSAGE. With neither, the message stays unset.
    r.message = std::move(*registered);
  } else if (message != nullptr) {
    r.message = *message;
  }
  r.levelName = LevelName(r.level);
  if (const auto* t = Field(e, "KELVANE_TASK_NAME")) r.taskName = *t;
  if (const auto* o = Field(e, "KELVANE_OPCODE_NAME")) r.opcodeName = *o;
}

EventRecord RecordFromEntry(const JournalEntry& entry) {
  EventRecord r = FieldsFromEntry(entry);
  RenderXml(entry, r);
  return r;
}

std::shared_ptr<Backend> NewJournalBackend(std::string ns) { return std::make_shared<JournalBackend>(std::move(ns)); }

// Success means the entry was handed to journald, not that it can be read yet; a reader has to
// wait for it.
util::Error SendNative(const std::string& ns, const std::vector<std::pair<std::string, std::string>>& fields) {
  if (ns.empty()) {
    std::vector<std::string> lines;
    lines.reserve(fields.size());
    for (const auto& [k, v] : fields) lines.push_back(k + "=" + v);
    std::vector<iovec> iov;
    // The iovecs point into `lines`, so this runs once that vector is complete and must end before
    // it does.
    for (auto& l : lines) iov.push_back({l.data(), l.size()});
    const int r = ::sd_journal_sendv(iov.data(), static_cast<int>(iov.size()));
    if (r < 0) return util::Errorf("sd_journal_sendv: %s", std::strerror(-r));
    return {};
  }
  // The native protocol: NAME=value lines, or NAME, a little-endian 64-bit
  // length and the bytes for a value holding a line feed.
  std::string dgram;
  for (const auto& [k, v] : fields) {
    dgram += k;
    if (v.find('\n') == std::string::npos) {
      dgram += '=';
      dgram += v;
    } else {
      dgram += '\n';
      uint64_t n = v.size();
      // Lowest byte first: a length of 300 (0x12c) is sent as 2c 01 and six zero bytes.
      for (int i = 0; i < 8; i++) dgram.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
      dgram += v;
    }
    dgram += '\n';
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = "/run/systemd/journal." + ns + "/socket";
  // The closing NUL must fit as well, so a path as long as the field is already refused.
  if (path.size() >= sizeof addr.sun_path) return util::Errorf("journal namespace %q: socket path too long", ns);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::Errorf("socket: %s", std::strerror(errno));
  const ssize_t n = ::sendto(fd, dgram.data(), dgram.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
                             sizeof addr);
  // Saved before the close, which may change errno.
  const int e = errno;
  ::close(fd);
  if (n < 0) return util::Errorf("send to %s: %s", path, std::strerror(e));
  return {};
}

}  // namespace kelvane::platform::eventlog
