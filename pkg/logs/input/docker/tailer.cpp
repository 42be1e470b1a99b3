/*
 * Reads container logs from the Docker engine on one thread per StreamReader, which drives all its
 * streams through a single libcurl multi handle, and turns the bytes into pipeline messages. Open
 * and Close queue commands for that thread and wait on a channel for the outcome. Received bytes
 * pass from the libcurl callback through a buffer per stream to OnData, the decoder, Forward and
 * SendPending. The timestamp of the last forwarded line is the position from which a stream is
 * opened again. The reader must be started before Open, and a finished tailer takes no more data.
 */
#include "pkg/logs/input/docker/tailer.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "pkg/logs/parser/parser.h"
#include "pkg/util/docker/engine.h"
#include "pkg/util/docker/types.h"
#include "pkg/util/log/log.h"
#include "pkg/util/rfc3339.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::logs::input::docker {

namespace {

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00.000000000Z";
constexpr auto kReopenDelay = std::chrono::seconds(1);
constexpr auto kTagsRefresh = std::chrono::seconds(1);
constexpr size_t kMaxErrorBody = 4096;
constexpr size_t kSendBatch = 256;
// These two work together: a pass that read something, but less than 16 KiB, is followed by a 2 ms
// pause so that the next read finds more.
constexpr size_t kCoalesceBelow = 16 * 1024;
constexpr auto kCoalesceWait = std::chrono::milliseconds(2);
constexpr size_t kKeptReceiveBuffer = 128 * 1024;

using MonoClock = std::chrono::steady_clock;

// Container IDs go into the request path: only what an engine ID holds.
bool SafeForPath(std::string_view id) {
  // With an empty ID the path would name no container. Characters such as '/' and '?' are refused
  // below because they would change the path or start the query.
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string TwoDigits(int v) { return util::Sprintf("%02d", v); }

}  // namespace

std::string FormatSince(const Since& s) {
  if (s.zero) return std::string(kZeroTime);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(s.t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000, frac = ns % 1000000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative fraction. For -1 ns,
  // secs 0 and frac -1 become -1 and 999999999, which prints as 1969-12-31T23:59:59.999999999Z.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  const std::chrono::sys_seconds whole{std::chrono::seconds(secs)};
  const auto day = std::chrono::floor<std::chrono::days>(whole);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{whole - day};
  return util::Sprintf(
      "%04d-%s-%sT%s:%s:%s.%09dZ", static_cast<int>(ymd.year()),
      TwoDigits(static_cast<int>(static_cast<unsigned>(ymd.month()))),
      TwoDigits(static_cast<int>(static_cast<unsigned>(ymd.day()))), TwoDigits(static_cast<int>(hms.hours().count())),
      TwoDigits(static_cast<int>(hms.minutes().count())), TwoDigits(static_cast<int>(hms.seconds().count())), frac);
}

// The inverse of FormatSince: text beginning with the zero time's date and time gives the default
// Since again, whatever its fraction, and other text must be valid RFC 3339.
std::expected<Since, util::Error> ParseSince(std::string_view text) {
  if (text.starts_with("0001-01-01T00:00:00")) return Since{};
  auto t = util::ParseRFC3339(text);
  if (!t) return std::unexpected(t.error());
  return Since::At(*t);
}

// The engine takes seconds and nanoseconds joined by a point. The fraction is padded to nine
// digits, since 2 ns must read ".000000002" and not ".2"; the zero position becomes "0", which
// asks for the whole log.
std::string EngineSince(const Since& s) {
  if (s.zero) return "0";
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(s.t.time_since_epoch()).count();
  return util::Sprintf("%d.%09d", ns / 1000000000, ns % 1000000000);
}

std::expected<Since, util::Error> SinceFor(const auditor::Registry& registry, const std::string& identifier,
                                           int64_t creationTime) {
  const std::string offset = registry.GetOffset(identifier);
  // Such an offset is not a timestamp and would fail in ParseSince, so it is handled first.
  if (!offset.empty() && offset[0] == 0x03) return Since{};
  if (!offset.empty()) return ParseSince(offset);
  // Without a recorded position, a creation time of 0 starts at the present moment; any other
  // value gives the default Since.
  if (creationTime == 0) return Since::At(util::Now());
  return Since{};
}

std::string ShortContainerID(std::string_view id) { return std::string(id.substr(0, 12)); }

// Decides whether the newline at chunk[end] ends a line or is a byte of a Docker frame header:
// stream type 1 or 2, three zero bytes, then a four-byte big-endian size. A frame of 10 bytes has
// the size 00 00 00 0a, whose last byte looks like a newline. The unfinished line may begin in
// buffered and continue in chunk from start.
bool HeaderMatcher::Match(std::string_view buffered, std::string_view chunk, size_t start, size_t end) {
  if (chunk[end] != '\n') return false;
  const size_t len = buffered.size() + (end - start);
  if (len < 4) return true;
  // Reads the two pieces as one sequence, because a header can be split between two reads.
  auto at = [&](size_t pos) -> unsigned char {
    return static_cast<unsigned char>(pos < buffered.size() ? buffered[pos] : chunk[start + pos - buffered.size()]);
  };
  // k is the place of the newline within the size field, so the header would begin 4 + k bytes
  // before it. For the size 00 00 00 0a at the start of a line, len is 7, k is 3 and p is 0.
  for (size_t k = 0; k <= 3; ++k) {
    if (len < 4 + k) break;
    const size_t p = len - 4 - k;
    if ((at(p) == 1 || at(p) == 2) && at(p + 1) == 0 && at(p + 2) == 0 && at(p + 3) == 0) return false;
  }
  return true;
}

// Jumps from newline to newline and returns the first that Match accepts. The start argument stays
// at the beginning of the unfinished line while from moves on, as Match needs the bytes before the
// newline.
size_t HeaderMatcher::Find(std::string_view buffered, std::string_view chunk, size_t start, size_t from,
                           size_t to) const {
  size_t i = from;
  while (i < to) {
    const void* nl = std::memchr(chunk.data() + i, '\n', to - i);
    if (nl == nullptr) return std::string_view::npos;
    i = static_cast<size_t>(static_cast<const char*>(nl) - chunk.data());
    if (Match(buffered, chunk, start, i)) return i;
    ++i;
  }
  return std::string_view::npos;
}

// ---- Tailer ------------------------------------------------------------------

Tailer::Tailer(std::string containerID, std::shared_ptr<config::LogSource> source, message::MessageChan* output,
               const ::kelvane::config::Config& cfg, std::unique_ptr<tag::Provider> tags)
    : containerID_(std::move(containerID)),
      identifier_("docker:" + containerID_),
      source_(std::move(source)),
      output_(output) {
  tagProvider_ = tags ? std::move(tags) : tag::NewProvider(cfg, "container_id://" + containerID_);
  // The callback captures this, so the tailer must stay at one address for as long as its decoder
  // lives.
  decoder_ = std::make_unique<decoder::Decoder>(source_, parser::NewDockerStreamFormat(containerID_),
                                                std::make_unique<HeaderMatcher>(), decoder::SettingsFromConfig(cfg),
                                                [this](decoder::Message&& m) { Forward(std::move(m)); });
}

Tailer::~Tailer() = default;

// The value is taken as the last position already read: NextSince adds a nanosecond to it, as it
// does after a forwarded line.
void Tailer::SetStart(const Since& s) {
  util::MutexLock lock(mu_);
  lastSince_ = FormatSince(s);
}

Since Tailer::NextSince() const {
  std::string last;
  {
    util::MutexLock lock(mu_);
    last = lastSince_;
  }
  auto s = ParseSince(last);
  // A position that cannot be parsed means going on from now, rather than reading the whole log
  // again.
  if (!s) return Since::At(util::Now());
  if (s->zero) return *s;
  // One nanosecond further, so that the last line read is not asked for a second time.
  return Since::At(s->t + std::chrono::nanoseconds(1));
}

void Tailer::OnData(std::string_view chunk) {
  // Data after Finish is dropped, since the decoder has been stopped.
  if (finished_) return;
  source_->BytesRead.fetch_add(static_cast<int64_t>(chunk.size()), std::memory_order_relaxed);
  if (source_->ParentSource) {
    source_->ParentSource->BytesRead.fetch_add(static_cast<int64_t>(chunk.size()), std::memory_order_relaxed);
  }
  tagsCheckDue_ = true;
  decoder_->HandleInput(chunk);
  // Sends what Forward left below a full batch. With 600 lines in one read, Forward sends 256
  // twice and the remaining 88 go out here.
  SendPending();
}

void Tailer::SendPending() {
  if (pending_.empty()) return;
  // With a processor set, the batch is processed directly on this thread; otherwise it goes to the
  // output channel. The batch is cleared either way, so nothing is sent twice.
  if (processor_ != nullptr) {
    (void)processor_->ProcessMany(pending_);
  } else {
    (void)output_->SendMany(pending_);
  }
  pending_.clear();
}

void Tailer::Forward(decoder::Message&& m) {
  // An empty line is not forwarded and does not move the recorded position either.
  if (m.Content.empty()) return;
  // The clock is read once per read from the engine, not once per line.
  if (!tags_ || tagsCheckDue_) {
    tagsCheckDue_ = false;
    const auto now = MonoClock::now();
    if (!tags_ || now - tagsAt_ >= kTagsRefresh) {
      tags_ = std::make_shared<const std::vector<std::string>>(tagProvider_->GetTags());
      tagsAt_ = now;
    }
  }
  // A spent message is filled again: its origin, its content's memory
  // (given to the decoder for a line to come) and the message itself.
  std::string timestamp = std::move(m.Timestamp);
  std::unique_ptr<message::Message> msg = decoder_->ToPipelineMessage(std::move(m));
  if (msg->Origin) {
    msg->Origin->Reuse(source_, identifier_, tags_);
  } else {
    msg->Origin = std::make_shared<message::Origin>(source_);
    msg->Origin->Identifier = identifier_;
    msg->Origin->SetSharedTags(tags_);
  }
  msg->Origin->Offset = std::move(timestamp);
  {
    util::MutexLock lock(mu_);
    // The same timestamp serves as the message's offset and as the place to reopen from. The lock
    // is needed because NextSince can be called from a thread other than the reader's.
    lastSince_.assign(msg->Origin->Offset);
  }
  forwarded_.fetch_add(1, std::memory_order_relaxed);
  pending_.push_back(std::move(msg));
  if (pending_.size() >= kSendBatch) SendPending();
}

// Can be called more than once: a Close that comes after the reader has ended finds the tailer
// already finished. Stopping the decoder comes before the last SendPending, so that lines it still
// gives out are sent too.
void Tailer::Finish() {
  if (finished_) return;
  finished_ = true;
  decoder_->Stop();
  SendPending();
  source_->RemoveInput(containerID_);
}

// ---- StreamReader --------------------------------------------------------------

struct StreamReader::Impl {
  struct Stream {
    Impl* impl = nullptr;
    std::shared_ptr<Tailer> tailer;
    CURL* easy = nullptr;
    MonoClock::time_point lastData{};
    // Set while the stream is closed and waits for its next open; Timers acts on it.
    std::optional<MonoClock::time_point> reopenAt;
    long status = 0;
    bool headersDone = false;
    bool reopening = false;
    // A dead stream is not opened again, but stays in the map until a close command removes it.
    bool dead = false;
    std::string errorBody;
    // What the engine sent in this pass of the reader: the engine writes
    // each line as a chunk of its own, and libcurl hands each chunk over
    // apart; the tailer gets them at once, after the pass.
    std::string received;
    char errbuf[CURL_ERROR_SIZE] = {0};
    // The first open's answer, until it is given.
    std::shared_ptr<util::Chan<util::Error>> opened;
  };
  // An open command carries since and opened; a close command carries only done.
  struct Command {
    bool open = false;
    std::shared_ptr<Tailer> tailer;
    Since since;
    std::shared_ptr<util::Chan<util::Error>> opened;
    std::shared_ptr<util::Chan<util::Signal>> done;
  };

  std::shared_ptr<::kelvane::docker::Engine> engine;
  util::Duration readTimeout;
  std::function<void(const std::string&)> onError;
  CURLM* multi = nullptr;
  util::Mutex mu;
  std::vector<Command> commands GUARDED_BY(mu);
  bool running GUARDED_BY(mu) = false;
  bool stopping GUARDED_BY(mu) = false;
  // Stays true after stopping is set, until the thread has handled its final commands, so that a
  // Close during the stop is still served.
  bool posting GUARDED_BY(mu) = false;
  // Closed once the thread handled its last command.
  std::shared_ptr<util::Chan<util::Signal>> ended GUARDED_BY(mu);
  std::atomic<size_t> count{0};
  // The thread's own.
  size_t readThisPass = 0;
  // Streams are held by pointer because libcurl keeps the address of each one for its callbacks.
  std::map<Tailer*, std::unique_ptr<Stream>> streams;

  static size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
    auto* s = static_cast<Stream*>(ud);
    const std::string_view line(p, size * n);
    // libcurl passes one header line per call, and the blank line ends the block. Only then is the
    // status taken, so a 1xx block is skipped and the real answer awaited.
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {  // not an interim answer
        s->status = code;
        s->headersDone = true;
        // A followed log may stay silent for long, so Open gets its success with the headers. For
        // any other status the answer waits for Done, when the error body is complete.
        if (code == 200) s->impl->Answer(*s, {});
      }
    }
    return size * n;
  }

  static size_t OnData(char* p, size_t size, size_t n, void* ud) {
    auto* s = static_cast<Stream*>(ud);
    if (s->status != 200) {
      // The limit is checked before the append, so the last piece may take the body past 4096
      // bytes. All bytes are still reported as consumed, as libcurl aborts the transfer otherwise.
      if (s->errorBody.size() < kMaxErrorBody) s->errorBody.append(p, size * n);
      return size * n;
    }
    // The clock is read only for a stream's first piece in a pass.
    if (s->received.empty()) s->lastData = MonoClock::now();
    s->impl->readThisPass += size * n;
    s->received.append(p, size * n);
    return size * n;
  }

  // Hands each stream's bytes of this pass to its tailer.
  void Deliver() {
    for (auto& [key, s] : streams) {
      if (s->received.empty()) continue;
      s->tailer->OnData(s->received);
      // Kept for the next pass, unless a burst made it large.
      if (s->received.capacity() > kKeptReceiveBuffer) {
        // Swapping with an empty string releases the memory, which clear would keep.
        std::string().swap(s->received);
      } else {
        s->received.clear();
      }
    }
  }

  // An empty error means success. The channel is dropped after the first answer, so later calls do
  // nothing, and Done can tell a first open from a stream already running.
  void Answer(Stream& s, util::Error err) {
    if (!s.opened) return;
    (void)s.opened->TrySend(std::move(err));  // capacity 1, one answer
    s.opened.reset();
  }

  void OpenStream(Stream& s) {
    s.reopenAt.reset();
    s.status = 0;
    s.headersDone = false;
    s.errorBody.clear();
    s.errbuf[0] = 0;
    // Read at each open, so a reopened stream goes on after the last line forwarded in the
    // meantime.
    const Since since = s.tailer->NextSince();
    const std::string path = util::Sprintf("/containers/%s/logs?stdout=1&stderr=1&follow=1&timestamps=1&since=%s",
                                           s.tailer->ContainerID(), EngineSince(since));
    s.easy = curl_easy_init();
    engine->SetupStreamHandle(s.easy, path);
    curl_easy_setopt(s.easy, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
    curl_easy_setopt(s.easy, CURLOPT_HEADERDATA, &s);
    curl_easy_setopt(s.easy, CURLOPT_WRITEFUNCTION, &Impl::OnData);
    curl_easy_setopt(s.easy, CURLOPT_WRITEDATA, &s);
    curl_easy_setopt(s.easy, CURLOPT_ERRORBUFFER, s.errbuf);
    // Lets Run get from a finished libcurl handle back to its stream.
    curl_easy_setopt(s.easy, CURLOPT_PRIVATE, &s);
    curl_easy_setopt(s.easy, CURLOPT_BUFFERSIZE, 64L * 1024);
    // Starts the timeout for the answer; without it a reopened stream would be measured from its
    // last data before the break.
    s.lastData = MonoClock::now();
    curl_multi_add_handle(multi, s.easy);
  }

  // Does nothing for a stream that waits to be reopened. The handle has to leave the multi handle
  // before it is cleaned up.
  void CloseStream(Stream& s) {
    if (!s.easy) return;
    curl_multi_remove_handle(multi, s.easy);
    curl_easy_cleanup(s.easy);
    s.easy = nullptr;
  }

  // Only sets the time; Timers makes the request. The caller must have closed the stream first,
  // because OpenStream overwrites the handle.
  void Reopen(Stream& s, std::string_view reason) {
    log::Debugf("%s for container %v", reason, ShortContainerID(s.tailer->ContainerID()));
    s.reopening = true;
    s.reopenAt = MonoClock::now() + kReopenDelay;
  }

  void Failed(Stream& s, const util::Error& err) {
    s.dead = true;
    s.tailer->Source()->Status.Error(err);
    const std::string shortID = ShortContainerID(s.tailer->ContainerID());
    if (s.reopening) {
      log::Warnf("Could not restart the docker reader for container %v: %v:", shortID, err);
    } else {
      (void)log::Errorf("Could not tail logs for container %v: %v", shortID, err);
    }
    // This runs on the reader's thread, so the callback must not call Open or Close: both wait for
    // a command that only this thread takes.
    onError(s.tailer->ContainerID());
  }

  void Done(Stream& s, CURLcode rc) {
    const long status = s.status;
    CloseStream(s);
    // The first open is still unanswered: the failure goes to the caller of Open and not through
    // onError.
    if (s.opened) {
      util::Error err;
      if (rc != CURLE_OK) {
        err = util::Errorf("cannot reach the Docker engine: %s", s.errbuf[0] ? s.errbuf : curl_easy_strerror(rc));
      } else if (status != 200) {
        err = util::Errorf("Error response from daemon: %s", ::kelvane::docker::ErrorMessage(s.errorBody));
      }
      const bool failed = static_cast<bool>(err);
      Answer(s, std::move(err));
      if (failed) {
        s.dead = true;
        return;
      }
    } else if (rc != CURLE_OK || status != 200) {
      Failed(s,
             rc != CURLE_OK
                 ? util::Errorf("cannot reach the Docker engine: %s", s.errbuf[0] ? s.errbuf : curl_easy_strerror(rc))
                 : util::Errorf("Error response from daemon: %s", ::kelvane::docker::ErrorMessage(s.errorBody)));
      return;
    }
    // The end of the stream: the container stopped; read again from the last line.
    s.tailer->Source()->Status.Error(
        util::Errorf("log decoder returns an EOF error that will trigger a Reader restart, container: %v",
                     ShortContainerID(s.tailer->ContainerID())));
    Reopen(s, "log decoder returns an EOF error that will trigger a Reader restart");
  }

  void TakeCommands() {
    std::vector<Command> cmds;
    {
      util::MutexLock lock(mu);
      // The queue is emptied under the lock but handled without it, so callers can post while a
      // tailer delivers its last lines.
      cmds.swap(commands);
    }
    for (auto& c : cmds) {
      if (c.open) {
        auto s = std::make_unique<Stream>();
        s->impl = this;
        s->tailer = c.tailer;
        s->opened = c.opened;
        // Must come before OpenStream, which builds its request from this position.
        c.tailer->SetStart(c.since);
        Stream& ref = *s;
        streams[c.tailer.get()] = std::move(s);
        count.store(streams.size());
        OpenStream(ref);
      } else {
        auto it = streams.find(c.tailer.get());
        if (it != streams.end()) {
          CloseStream(*it->second);
          Answer(*it->second, util::Error("the tailer was stopped"));
          streams.erase(it);
          count.store(streams.size());
        }
        // Done even for a tailer without a stream. The signal follows Finish, so when Close
        // returns, the last lines have been handed on.
        c.tailer->Finish();
        c.done->Close();
      }
    }
  }

  // Idle streams, due reopens and multi-line flushes; the next time
  // something is due.
  MonoClock::time_point Timers() {
    const auto now = MonoClock::now();
    // At most one second ahead, which also bounds how late an unanswered reopen is noticed, as
    // that case sets no time of its own.
    auto next = now + std::chrono::seconds(1);
    for (auto& [key, s] : streams) {
      if (s->easy && s->headersDone && now - s->lastData >= readTimeout) {
        CloseStream(*s);
        // An answered stream that went quiet is simply read again from its last line; this does
        // not count as a failure.
        Reopen(*s, "Restarting reader after a read timeout");
      } else if (s->easy && !s->headersDone && !s->opened && now - s->lastData >= readTimeout) {
        // Opened again, and the engine never answered.
        CloseStream(*s);
        Failed(*s, util::Error("the Docker engine did not answer the logs request"));
      }
      if (s->easy && s->headersDone) next = std::min(next, s->lastData + readTimeout);
      if (s->reopenAt && !s->dead) {
        if (*s->reopenAt <= now) {
          OpenStream(*s);
        } else {
          next = std::min(next, *s->reopenAt);
        }
      }
      // Applies to waiting and dead streams as well: a multi-line message held by the decoder is
      // due whether or not more data comes. SendPending is called here because no OnData follows.
      if (auto due = s->tailer->decoder_->NextFlush()) {
        if (*due <= now) {
          s->tailer->decoder_->CheckFlush(now);
          s->tailer->SendPending();
        } else {
          next = std::min(next, *due);
        }
      }
    }
    return next;
  }

  void Run() {
    for (;;) {
      {
        util::MutexLock lock(mu);
        if (stopping) break;
      }
      TakeCommands();
      int running = 0;
      readThisPass = 0;
      curl_multi_perform(multi, &running);
      // Delivered before finished transfers are looked at, so the last bytes of a stream reach its
      // tailer before its end is handled.
      Deliver();
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        Stream* s = nullptr;
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &s);
        // The result is passed by value, because Done cleans up the handle and m is not valid
        // after that.
        if (s) Done(*s, m->data.result);
      }
      // A busy stream that gave only a little: let the engine gather more
      // before the next read, rather than waking for every line it writes.
      if (readThisPass > 0 && readThisPass < kCoalesceBelow) std::this_thread::sleep_for(kCoalesceWait);
      const auto next = Timers();
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - MonoClock::now()).count();
      // The wait is kept between 1 and 1000 ms: a time already past gives 1, and one 250 ms away
      // gives 250. Post and Stop end it early through curl_multi_wakeup.
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::clamp<int64_t>(wait, 1, 1000)), nullptr);
    }
    std::shared_ptr<util::Chan<util::Signal>> end;
    {
      util::MutexLock lock(mu);
      end = ended;
    }
    // Commands queued before the stop was noticed are still taken, so a stream opened here is
    // ended by the loop below.
    TakeCommands();
    for (auto& [key, s] : streams) {
      CloseStream(*s);
      Answer(*s, util::Error("the reader was stopped"));
      s->tailer->Finish();
    }
    streams.clear();
    count.store(0);
    {
      // Commands that came in meanwhile are answered by their callers.
      util::MutexLock lock(mu);
      // Answering these and clearing posting happen under one lock, so a command is either
      // answered here or refused by Post; no caller is left waiting.
      for (auto& c : commands) {
        if (c.opened) (void)c.opened->TrySend(util::Error("the reader was stopped"));
        if (c.done) {
          c.tailer->Finish();
          c.done->Close();
        }
      }
      commands.clear();
      posting = false;
    }
    // Closed last: a Close that was refused waits for this before it touches its tailer.
    end->Close();
  }

  // False once the thread no longer takes commands.
  bool Post(Command c) {
    {
      util::MutexLock lock(mu);
      if (!posting) return false;
      commands.push_back(std::move(c));
    }
    // Without the wake-up the command could wait up to a second in curl_multi_poll.
    curl_multi_wakeup(multi);
    return true;
  }
};

StreamReader::StreamReader(std::shared_ptr<::kelvane::docker::Engine> engine, util::Duration readTimeout,
                           std::function<void(const std::string&)> onError)
    : impl_(std::make_unique<Impl>()) {
  impl_->engine = std::move(engine);
  impl_->readTimeout = readTimeout;
  impl_->onError = std::move(onError);
  impl_->multi = curl_multi_init();
}

StreamReader::~StreamReader() {
  // The thread uses the multi handle, so it must have ended before the handle is cleaned up.
  Stop();
  curl_multi_cleanup(impl_->multi);
}

void StreamReader::Start() {
  util::MutexLock lock(impl_->mu);
  if (impl_->running) return;
  impl_->running = true;
  impl_->stopping = false;
  // Set before the thread exists; commands posted right after Start wait in the queue until its
  // first pass.
  impl_->posting = true;
  // A new channel for each run, since the previous run left its own closed.
  impl_->ended = std::make_shared<util::Chan<util::Signal>>(0);
  thread_ = util::StartThread("logs-docker-rd", [this] { impl_->Run(); });
}

void StreamReader::Stop() {
  {
    util::MutexLock lock(impl_->mu);
    if (!impl_->running) return;
    impl_->stopping = true;
  }
  // The lock has been released by now: Run needs it to see stopping, and holding it through the
  // join would block both threads.
  curl_multi_wakeup(impl_->multi);
  if (thread_.joinable()) thread_.join();
  util::MutexLock lock(impl_->mu);
  impl_->running = false;
}

// Waits until the engine has accepted or refused the request. After a timeout or an error from the
// reader the tailer has been closed and so finished, and another attempt needs a new one.
util::Error StreamReader::Open(const std::shared_ptr<Tailer>& t, const Since& since) {
  if (!SafeForPath(t->ContainerID())) return util::Errorf("invalid container ID %q", t->ContainerID());
  auto opened = std::make_shared<util::Chan<util::Error>>(1);
  Impl::Command c;
  c.open = true;
  c.tailer = t;
  c.since = since;
  c.opened = opened;
  if (!impl_->Post(std::move(c))) return util::Error("the Docker log reader is not running");
  util::Error result;
  bool answered = false;
  util::Select()
      .Recv(*opened,
            [&](std::optional<util::Error> e) {
              // Five seconds beyond the read timeout, so 35 s for a timeout of 30 s. A stop of the
              // reader answers sooner, with an error.
              answered = true;
              if (e) result = std::move(*e);
            })
      .Timeout(impl_->readTimeout + std::chrono::seconds(5), [] {})
      .Wait();
  if (!answered) {
    Close(t);
    return util::Error("the Docker engine did not answer the logs request");
  }
  if (result) Close(t);
  return result;
}

// Returns once the tailer is finished and its last lines are handed on. It must not be called on
// the reader's own thread, which would wait for itself.
void StreamReader::Close(const std::shared_ptr<Tailer>& t) {
  auto done = std::make_shared<util::Chan<util::Signal>>(0);
  Impl::Command c;
  c.tailer = t;
  c.done = done;
  if (impl_->Post(std::move(c))) {
    (void)done->Recv();
    return;
  }
  // Not running (any more): once the thread has ended, nobody else touches the tailer.
  std::shared_ptr<util::Chan<util::Signal>> end;
  {
    util::MutexLock lock(impl_->mu);
    end = impl_->ended;
  }
  // There is no channel if the reader was never started; the tailer is then finished at once.
  if (end) (void)end->Recv();
  t->Finish();
}

// Counts streams until they are closed, including those that wait to be reopened or have failed.
// The atomic copy exists because the map belongs to the reader's thread.
size_t StreamReader::Streams() { return impl_->count.load(); }

}  // namespace kelvane::logs::input::docker
