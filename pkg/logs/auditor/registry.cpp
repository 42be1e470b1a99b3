/*
 * Keeps an in-memory map from origin identifier to resume position, loads it from a JSON file at
 * start and writes it back about once a second and at stop. Senders push spent messages into a
 * queue; one task drains it, updates the map, and also runs the expiry and flush timers. The map
 * has its own mutex, so inputs can look up offsets while the task records. A separate mutex guards
 * the channels and the thread across start and stop. The file codec reads three layouts but writes
 * only the newest. A second auditor discards what it is sent.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>
#include "pkg/util/nlohmann/json.h"

#include "pkg/logs/auditor/registry_impl.h"
#include "pkg/logs/message/pacer.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/log/log.h"
#include "pkg/util/rfc3339.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::logs::auditor {

namespace {

// Deliveries come a burst (a sender's write) at a time: the queue holds
// several bursts, so a sender rarely waits for the auditor.
constexpr size_t kChanSize = 1024;
// Most delivered messages recorded per wake-up.
constexpr size_t kDrainBatch = 1024;
// Drains under this many, while deliveries keep coming, are followed by a
// pause in which they gather (message::DrainPacer).
constexpr size_t kGatherBelow = 128;
// A named object rather than a literal, so that both arms of the choice in run() are lvalues and
// the reference taken there binds without copying a string.
const std::string kNoTailingMode;

// Whether recording `next` right after `msg` leaves the registry as
// recording `next` alone would: the same origin and source, and `next` no
// older (an older message is refused).
bool SameRun(const message::Message& msg, const message::Message& next) {
  // Sources are compared as well as identifiers because the tailing mode comes from the source:
  // skipping a message of another source could record the wrong mode. With timestamps 5 then 5 the
  // first is skipped; with 10 then 5 it is not, since UpdateRegistry will refuse the 5 and the 10
  // must already be stored.
  return msg.Origin && next.Origin && msg.Origin->LogSource == next.Origin->LogSource &&
         msg.IngestionTimestamp <= next.IngestionTimestamp && msg.Origin->Identifier == next.Origin->Identifier;
}
// Expiry also runs in Start and Stop, so this period only bounds how long an expired entry lingers
// while the auditor is running.
constexpr util::Duration kCleanupPeriod = std::chrono::minutes(5);
// While flushes succeed, this is roughly how much progress a crash can lose; messages delivered
// after the last flush would be read again.
constexpr util::Duration kFlushPeriod = std::chrono::seconds(1);

// A failed file operation with its errno, so that the auditor can tell
// access and missing-folder failures from the others.
class FileError final : public util::ErrorNode {
 public:
  // The code is passed in rather than read from errno here, because building the strings for the
  // other arguments may change errno.
  FileError(std::string op, std::string path, int code) : op_(std::move(op)), path_(std::move(path)), code_(code) {}
  std::string Message() const override { return util::Sprintf("%s %s: %s", op_, path_, std::strerror(code_)); }
  int Code() const { return code_; }

 private:
  std::string op_, path_;
  int code_;
};

util::Error FileErr(std::string op, const std::string& path, int code) {
  return util::Error::Make<FileError>(std::move(op), path, code);
}

// The folder is needed both to place the temporary file and to sync after the rename.
// "/run/a.json" gives "/run", "/a.json" gives "/", and a bare "a.json" gives ".", so the result
// can always be opened as a folder.
std::string Dir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string Base(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// WriteFileAtomic and RemoveStaleTemps must agree on this prefix, or leftovers would pile up. For
// "/run/registry.json" it is ".registry.json.tmp-", which cannot match the registry file itself.
std::string TempPrefix(const std::string& path) { return "." + Base(path) + ".tmp-"; }

// Removes what an interrupted replacement left behind.
void RemoveStaleTemps(const std::string& path) {
  // Called from recoverRegistry, before the task that flushes periodically exists, so it does not
  // delete a file which that task is still writing. A folder that cannot be opened is skipped
  // silently; the open of the registry that follows reports its own failure.
  const std::string dir = Dir(path);
  const std::string prefix = TempPrefix(path);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name.starts_with(prefix)) ::unlink((dir + "/" + std::string(name)).c_str());
  }
  ::closedir(d);
}

// The member named exactly `key`, else the first one equal to it without
// regard to letter case.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  // The exact match goes first so that an object holding both "Offset" and "offset" yields the
  // former whatever the iteration order.
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    const std::string& k = i.key();
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t n = 0; n < k.size() && same; n++) {
      // The cast matters: std::tolower has undefined behaviour for negative values other than EOF,
      // and bytes of non-ASCII keys can be negative as plain char.
      same = std::tolower(static_cast<unsigned char>(k[n])) == std::tolower(static_cast<unsigned char>(key[n]));
    }
    if (same) return &*i;
  }
  return nullptr;
}

util::Error TypeError(std::string_view field, std::string_view want, const nlohmann::json& got) {
  return util::Errorf("json: cannot unmarshal %s into field %s of type %s", got.type_name(), field, want);
}

// A missing or null member is not an error: `out` keeps the value the caller gave it. Only a value
// of another type fails. ReadInt and ReadTime treat absence the same way, which is why callers
// initialize their variables first.
util::Error ReadString(const nlohmann::json& obj, std::string_view key, std::string& out) {
  const nlohmann::json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return TypeError(key, "string", *v);
  out = v->get<std::string>();
  return {};
}

util::Error ReadInt(const nlohmann::json& obj, std::string_view key, int64_t& out) {
  const nlohmann::json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_number_integer()) {
    // The library keeps non-negative integers as unsigned, so a value past the signed range has to
    // be caught before the conversion wraps it. 9223372036854775807 is accepted and
    // 9223372036854775808 is refused. Numbers with a fraction or exponent are floats to the parser
    // and end in the type error below.
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return TypeError(key, "int64", *v);
    }
    out = v->get<int64_t>();
    return {};
  }
  return TypeError(key, "int64", *v);
}

// An RFC 3339 time and the zone it was written in.
util::Error ReadTime(const nlohmann::json& obj, std::string_view key, util::Time& out, std::chrono::minutes& zone) {
  const nlohmann::json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return TypeError(key, "time.Time", *v);
  const std::string s = v->get<std::string>();
  auto t = util::ParseRFC3339(s);
  if (!t) return t.error();
  out = *t;
  zone = std::chrono::minutes(0);
  // The parsed time is an instant and no longer tells its zone, so the offset is taken from the
  // last six characters. "+02:00" gives 2 * 60 + 0 = 120 minutes and "-03:30" gives -210; a text
  // ending in "Z" has no sign at that place and stays at 0. MarshalRegistry uses the zone to write
  // the time back as it was read.
  if (s.size() >= 6 && (s[s.size() - 6] == '+' || s[s.size() - 6] == '-')) {
    const int h = (s[s.size() - 5] - '0') * 10 + (s[s.size() - 4] - '0');
    const int m = (s[s.size() - 2] - '0') * 10 + (s[s.size() - 1] - '0');
    zone = std::chrono::minutes(h * 60 + m);
    if (s[s.size() - 6] == '-') zone = -zone;
  }
  return {};
}

// The "Registry" object of a file, or null when absent.
std::expected<const nlohmann::json*, util::Error> RegistryObject(const nlohmann::json& doc) {
  const nlohmann::json* r = Member(doc, "Registry");
  if (r == nullptr || r->is_null()) return nullptr;
  if (!r->is_object()) return std::unexpected(TypeError("Registry", "map", *r));
  return r;
}

// Entries here are keyed by bare path, so "file:" is put in front to match the identifiers used
// since: "/b" becomes "file:/b". Entries without a positive offset are dropped. One malformed
// entry rejects the whole file, as in the other two readers, so a partly read registry is never
// returned.
std::expected<RegistryMap, util::Error> UnmarshalV0(const nlohmann::json& doc) {
  auto reg = RegistryObject(doc);
  if (!reg) return std::unexpected(reg.error());
  RegistryMap out;
  if (*reg == nullptr) return out;
  for (auto it = (*reg)->begin(); it != (*reg)->end(); ++it) {
    if (!it->is_object()) return std::unexpected(TypeError(it.key(), "struct", *it));
    std::string path;
    int64_t offset = 0;
    RegistryEntry e;
    if (auto err = ReadString(*it, "Path", path)) return std::unexpected(err);
    if (auto err = ReadTime(*it, "Timestamp", e.LastUpdated, e.Zone)) return std::unexpected(err);
    if (auto err = ReadInt(*it, "Offset", offset)) return std::unexpected(err);
    if (offset <= 0) continue;
    // Offsets are text in memory, since an origin may resume from a timestamp instead of a number.
    e.Offset = std::to_string(offset);
    out["file:" + it.key()] = std::move(e);
  }
  return out;
}

// An entry holds a numeric offset or a timestamp, and the number wins when it is positive. Offset
// 12 gives "12"; offset 0 with timestamp "ts" gives "ts"; offset 0 with no timestamp leaves
// nothing to resume from, and the entry is dropped.
std::expected<RegistryMap, util::Error> UnmarshalV1(const nlohmann::json& doc) {
  auto reg = RegistryObject(doc);
  if (!reg) return std::unexpected(reg.error());
  RegistryMap out;
  if (*reg == nullptr) return out;
  for (auto it = (*reg)->begin(); it != (*reg)->end(); ++it) {
    if (!it->is_object()) return std::unexpected(TypeError(it.key(), "struct", *it));
    std::string timestamp;
    int64_t offset = 0;
    RegistryEntry e;
    if (auto err = ReadString(*it, "Timestamp", timestamp)) return std::unexpected(err);
    if (auto err = ReadInt(*it, "Offset", offset)) return std::unexpected(err);
    if (auto err = ReadTime(*it, "LastUpdated", e.LastUpdated, e.Zone)) return std::unexpected(err);
    if (offset > 0) {
      e.Offset = std::to_string(offset);
    } else if (!timestamp.empty()) {
      e.Offset = timestamp;
    } else {
      continue;
    }
    out[it.key()] = std::move(e);
  }
  return out;
}

// The layout MarshalRegistry writes. Offset must be a string here, so a bare 5 is an error, and
// entries are kept even when their offset is empty. Unknown members are ignored.
std::expected<RegistryMap, util::Error> UnmarshalV2(const nlohmann::json& doc) {
  auto reg = RegistryObject(doc);
  if (!reg) return std::unexpected(reg.error());
  RegistryMap out;
  if (*reg == nullptr) return out;
  for (auto it = (*reg)->begin(); it != (*reg)->end(); ++it) {
    if (!it->is_object()) return std::unexpected(TypeError(it.key(), "struct", *it));
    RegistryEntry e;
    if (auto err = ReadTime(*it, "LastUpdated", e.LastUpdated, e.Zone)) return std::unexpected(err);
    if (auto err = ReadString(*it, "Offset", e.Offset)) return std::unexpected(err);
    if (auto err = ReadString(*it, "TailingMode", e.TailingMode)) return std::unexpected(err);
    if (auto err = ReadInt(*it, "IngestionTimestamp", e.IngestionTimestamp)) return std::unexpected(err);
    out[it.key()] = std::move(e);
  }
  return out;
}

}  // namespace

// The zone kept in each entry goes into the timestamp, so an entry read from disk and not updated
// since is written back with the same offset from UTC.
std::expected<std::string, util::Error> MarshalRegistry(const RegistryMap& registry) {
  std::string out;
  util::JsonWriter w(out);
  w.BeginObject();
  w.Field("Version", 2);
  w.Key("Registry").BeginObject();
  for (const auto& [id, e] : registry) {  // std::map: byte order
    w.Key(id).BeginObject();
    w.Field("LastUpdated", util::FormatRFC3339Nano(e.LastUpdated, e.Zone));
    w.Field("Offset", e.Offset);
    w.Field("TailingMode", e.TailingMode);
    w.Field("IngestionTimestamp", e.IngestionTimestamp);
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  if (auto err = w.Finish()) return std::unexpected(err);
  return out;
}

std::expected<RegistryMap, util::Error> UnmarshalRegistry(std::string_view text) {
  // The last argument turns exceptions off: malformed text comes back as a discarded value, which
  // is tested before anything else touches the document.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    if (doc.is_discarded()) return std::unexpected(util::Error("invalid character in registry file: not valid JSON"));
    return std::unexpected(util::Error("registry retrieved from disk must have a version number"));
  }
  auto v = doc.find("Version");
  if (v == doc.end() || !v->is_number()) {
    return std::unexpected(util::Error("registry retrieved from disk must have a version number"));
  }
  // The fraction is dropped before the comparison, so 2.9 is read as version 2 while 3 is refused.
  // Unlike the other members, "Version" is looked up by its exact spelling only.
  const double version = std::trunc(v->get<double>());
  if (version == 0) return UnmarshalV0(doc);
  if (version == 1) return UnmarshalV1(doc);
  if (version == 2) return UnmarshalV2(doc);
  return std::unexpected(util::Error("invalid registry version number"));
}

// The order is what makes the replacement atomic: the data is complete and synced before the
// rename gives it the real name. Renaming first could leave a truncated registry after a crash.
// The temporary file sits in the same folder because rename cannot cross file systems. On failure
// it is removed and the old file stays untouched.
util::Error WriteFileAtomic(const std::string& path, std::string_view data) {
  const std::string dir = Dir(path);
  std::string tmp = dir + "/" + TempPrefix(path) + "XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return FileErr("open", path, errno);
  util::Error err;
  for (size_t done = 0; done < data.size() && !err;) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // An interrupted write is retried from the same position, and a short write goes on from where
    // it stopped. Any other failure sets err, which ends the loop.
    if (n < 0) {
      if (errno != EINTR) err = FileErr("write", tmp, errno);
      continue;
    }
    done += static_cast<size_t>(n);
  }
  // mkostemp creates the file with mode 0600, which would keep other users from reading the
  // registry.
  if (!err && ::fchmod(fd, 0644) != 0) err = FileErr("chmod", tmp, errno);
  if (!err && ::fsync(fd) != 0) err = FileErr("sync", tmp, errno);
  // The descriptor is closed even after an earlier failure, but the first error is the one kept.
  if (::close(fd) != 0 && !err) err = FileErr("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = FileErr("rename", path, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // The rename itself is made durable by syncing the folder.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// ---- RegistryAuditor --------------------------------------------------------

RegistryAuditor::RegistryAuditor(std::string path, util::Duration ttl, health::Handle health, util::Clock& clock)
    : health_(std::move(health)), registryPath_(std::move(path)), entryTTL_(ttl), clock_(clock) {}

// Stop also writes the file, so it is called only when the auditor is running: one that was never
// started, or is already stopped, leaves the disk alone when destroyed.
RegistryAuditor::~RegistryAuditor() {
  bool running;
  {
    util::MutexLock l(chansMu_);
    running = inputChan_ != nullptr;
  }
  if (running) Stop();
}

message::MessageChan* RegistryAuditor::Channel() { return channel_.load(std::memory_order_acquire); }

// The queue is published before the file is read, so senders can deliver during recovery and their
// messages wait in it. The recovered map is installed before the task starts; done later, it would
// overwrite positions the task had already recorded. The task gets raw pointers, so it need not
// take chansMu_, which Stop holds while waiting for it.
void RegistryAuditor::Start() {
  message::MessageChan* input;
  util::Chan<util::Signal>* done;
  {
    util::MutexLock l(chansMu_);
    if (inputChan_) return;  // already running
    inputChan_ = std::make_unique<message::MessageChan>(kChanSize);
    done_ = std::make_unique<util::Chan<util::Signal>>(0);
    input = inputChan_.get();
    done = done_.get();
    channel_.store(input, std::memory_order_release);
  }
  RegistryMap recovered = recoverRegistry();
  {
    util::MutexLock l(registryMu_);
    registry_ = std::move(recovered);
  }
  CleanupRegistry();
  util::MutexLock l(chansMu_);
  task_ = util::StartThread("auditor", [this, input, done] { run(input, done); });
}

// The channel is first withdrawn so that callers of Channel() get null, then closed, which lets
// the task record what is still queued before it sees the end. Only after the join are cleanup and
// the last flush done, so they include those messages. Without a running task the channel steps do
// nothing, but the file is still written.
void RegistryAuditor::Stop() {
  {
    util::MutexLock l(chansMu_);
    channel_.store(nullptr, std::memory_order_release);
    if (inputChan_) inputChan_->Close();
    if (done_) (void)done_->Recv();
    // The task may still be inside its send when the receive returns: the
    // channels go once it has ended.
    if (task_.joinable()) task_.join();
    done_.reset();
    inputChan_.reset();
  }
  CleanupRegistry();
  if (util::Error err = FlushRegistry()) log::Warn(err.message());
}

// Any failure gives an empty registry instead of stopping the start. A missing file is normal on a
// first run and is logged at debug level only; other failures are logged as errors.
RegistryMap RegistryAuditor::recoverRegistry() {
  RemoveStaleTemps(registryPath_);
  const int fd = ::open(registryPath_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      log::Debugf("Could not find state file at %q, will start with default offsets", registryPath_);
    } else {
      log::Errorf("%v", FileErr("open", registryPath_, errno));
    }
    return {};
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // An interrupted read loses nothing and is repeated. Any other read error discards the text
      // gathered so far, as a partial document would not parse.
      if (errno == EINTR) continue;
      log::Errorf("%v", FileErr("read", registryPath_, errno));
      ::close(fd);
      return {};
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto parsed = UnmarshalRegistry(text);
  if (!parsed) {
    log::Errorf("%v", parsed.error());
    return {};
  }
  return std::move(*parsed);
}

// Runs on the auditor thread until the input is closed and empty. One select serves the deliveries
// and both timers, so recording, expiry and periodic flushes never overlap one another.
void RegistryAuditor::run(message::MessageChan* input, util::Chan<util::Signal>* done) {
  util::Ticker cleanup = clock_.NewTicker(kCleanupPeriod);
  util::Ticker flush = clock_.NewTicker(kFlushPeriod);
  bool fileWarned = false;
  util::Chan<util::Time>* heartbeat = health_ ? health_.C() : nullptr;
  // A busy pipeline delivers many messages between two wake-ups: they are
  // recorded together, and only the last of a run from one origin (the
  // furthest offset) writes the entry.
  std::vector<std::unique_ptr<message::Message>> batch;
  batch.reserve(kDrainBatch);
  // Messages without an origin have no position to record and are skipped. A missing source or
  // configuration only costs the tailing mode.
  auto record = [&](const message::Message& msg) {
    if (!msg.Origin) return;
    const std::string& tailingMode = msg.Origin->LogSource && msg.Origin->LogSource->Config
                                         ? msg.Origin->LogSource->Config->TailingMode
                                         : kNoTailingMode;
    UpdateRegistry(msg.Origin->Identifier, msg.Origin->Offset, tailingMode, msg.IngestionTimestamp);
  };
  message::DrainPacer pacer(kGatherBelow);
  for (bool stop = false; !stop;) {
    pacer.Pause();
    util::Select()
        .Recv(heartbeat, [] {})
        .Recv(input,
              [&](std::optional<std::unique_ptr<message::Message>> m) {
                if (!m) {
                  stop = true;
                  return;
                }
                batch.push_back(std::move(*m));
                // One message is already in the batch, so taking at most 1023 more keeps it within
                // the 1024 reserved.
                input->TryRecvMany(batch, kDrainBatch - 1);
                for (size_t i = 0; i < batch.size(); i++) {
                  const message::Message& msg = *batch[i];
                  // The next message of the same origin supersedes this one.
                  if (i + 1 < batch.size() && SameRun(msg, *batch[i + 1])) continue;
                  record(msg);
                }
                pacer.Drained(batch.size());
                // Kept for the inputs to fill again.
                message::GiveSpentMessages(batch);
              })
        .Recv(&cleanup.C(), [&] { CleanupRegistry(); })
        .Recv(&flush.C(),
              [&] {
                util::Error err = FlushRegistry();
                if (!err) return;
                const auto* fe = util::AsExact<FileError>(err);
                // Access failures and a missing folder tend to last, and with a flush every second
                // they would fill the log. They are reported once per run of the task, while other
                // errors are logged each time. The flush is still attempted at every tick, so
                // writing resumes when the cause is gone.
                const bool quiet = fe && (fe->Code() == EACCES || fe->Code() == EPERM || fe->Code() == ENOENT);
                if (!quiet) {
                  log::Warn(err.message());
                } else if (!fileWarned) {
                  fileWarned = true;
                  log::Warn(err.message());
                }
              })
        .Wait();
  }
  cleanup.Stop();
  flush.Stop();
  // The channel has no buffer, so this waits until Stop receives.
  done->Send(util::Signal{});
}

void RegistryAuditor::UpdateRegistry(const std::string& identifier, const std::string& offset,
                                     const std::string& tailingMode, int64_t ingestion) {
  if (identifier.empty()) return;
  util::MutexLock l(registryMu_);
  auto it = registry_.find(identifier);
  // A strictly newer stored timestamp wins, so a late delivery cannot move a position back: with
  // 200 stored, 100 is refused. An equal timestamp replaces the entry, as several messages may
  // share one and the last delivered is the furthest.
  if (it != registry_.end() && it->second.IngestionTimestamp > ingestion) return;
  registry_[identifier] = RegistryEntry{clock_.Now(), std::chrono::minutes(0), offset, tailingMode, ingestion};
}

void RegistryAuditor::CleanupRegistry() {
  // Age counts from the last accepted update, not from the message's own timestamp. With a
  // lifetime of 23 hours, an entry last updated 24 hours ago is erased, and one exactly 23 hours
  // old stays.
  const util::Time limit = clock_.Now() - entryTTL_;
  util::MutexLock l(registryMu_);
  std::erase_if(registry_, [&](const auto& kv) { return kv.second.LastUpdated < limit; });
}

RegistryMap RegistryAuditor::Copy() const {
  util::MutexLock l(registryMu_);
  return registry_;
}

util::Error RegistryAuditor::FlushRegistry() {
  // Works on a copy, so registryMu_ is not held during the disk writes and syncs, and lookups and
  // updates need not wait for them.
  auto text = MarshalRegistry(Copy());
  if (!text) return text.error();
  return WriteFileAtomic(registryPath_, *text);
}

// Returns a copy, since the entry may be replaced or erased once the lock is released. An unknown
// identifier gives an empty string.
std::string RegistryAuditor::GetOffset(std::string_view identifier) const {
  util::MutexLock l(registryMu_);
  auto it = registry_.find(std::string(identifier));
  return it == registry_.end() ? std::string() : it->second.Offset;
}

std::string RegistryAuditor::GetTailingMode(std::string_view identifier) const {
  util::MutexLock l(registryMu_);
  auto it = registry_.find(std::string(identifier));
  return it == registry_.end() ? std::string() : it->second.TailingMode;
}

std::shared_ptr<RegistryAuditor> New(const std::string& runPath, const std::string& filename, util::Duration ttl,
                                     health::Handle health) {
  // "/run" and "/run/" both give "/run/registry.json"; an empty folder leaves the file name
  // relative to the working directory.
  std::string path = runPath.empty() ? filename : runPath + (runPath.ends_with('/') ? "" : "/") + filename;
  return std::make_shared<RegistryAuditor>(std::move(path), ttl, std::move(health));
}

// ---- NullAuditor ------------------------------------------------------------

NullAuditor::NullAuditor() = default;

// Stops the task if it is still running, since destroying a joinable std::thread ends the program.
NullAuditor::~NullAuditor() {
  util::MutexLock l(mu_);
  if (task_.joinable()) {
    stopChannel_.Send(util::Signal{});
    task_.join();
  }
}

void NullAuditor::Start() {
  util::MutexLock l(mu_);
  if (task_.joinable()) return;
  // The task never takes mu_, so Stop and the destructor can hold it while they join.
  task_ = util::StartThread("null-auditor", [this] {
    for (bool stop = false; !stop;) {
      util::Select()
          .Recv(&channel_, [](std::optional<std::unique_ptr<message::Message>>) {})
          .Recv(&stopChannel_, [&] { stop = true; })
          .Wait();
    }
  });
}

// A joined thread is no longer joinable, so a second Stop returns at once and a later Start can
// run a new task on the same channels.
void NullAuditor::Stop() {
  util::MutexLock l(mu_);
  if (!task_.joinable()) return;
  stopChannel_.Send(util::Signal{});
  task_.join();
}

std::shared_ptr<NullAuditor> NewNullAuditor() { return std::make_shared<NullAuditor>(); }

}  // namespace kelvane::logs::auditor
