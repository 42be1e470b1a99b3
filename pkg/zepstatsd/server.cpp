#include "pkg/zepstatsd/server.h"

#include "pkg/zepstatsd/server_impl.h"

#include <netdb.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "pkg/aggregator/aggregator.h"
#include "pkg/aggregator/inputs.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/expvar/expvar.h"
#include "pkg/telemetry/utils/utils.h"
#include "pkg/util/context.h"
#include "pkg/util/hostname/hostname.h"
#include "pkg/util/log/log.h"
#include "pkg/util/memory.h"
#include "pkg/util/select.h"
#include "pkg/util/stats/stats.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"
#include "pkg/zepstatsd/expvars.h"
#include "pkg/zepstatsd/listeners/named_pipe.h"
#include "pkg/zepstatsd/listeners/udp.h"
#include "pkg/zepstatsd/listeners/uds.h"
#include "pkg/zepstatsd/log_limit.h"
#include "pkg/zepstatsd/mapper/mapper.h"
#include "pkg/zepstatsd/settings_bounds.h"

namespace kelvane::zepstatsd {
namespace {

// A bucket list read from `key`: none when the key is unset, unreadable
// (logged at error level) or empty (logged at debug level).
std::optional<std::vector<double>> BucketsFrom(const config::Config& cfg, std::string_view key) {
  if (!cfg.IsSet(key)) return std::nullopt;
  auto list = cfg.GetFloat64SliceE(key);
  if (!list) {
    log::Errorf("%s, falling back to default values", list.error());
    return std::nullopt;
  }
  if (list->empty()) {
    log::Debugf("'%s' is empty, falling back to default values", key);
    return std::nullopt;
  }
  return *list;
}

}  // namespace

int WorkerCountFor(int procs) { return std::max(2, procs - 2); }

int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

std::optional<std::string_view> NextMessage(std::string_view& contents, bool eolRequired, bool* unterminated) {
  if (contents.empty()) return std::nullopt;
  std::string_view msg;
  const auto lf = contents.find('\n');
  if (lf != std::string_view::npos) {
    msg = contents.substr(0, lf);
    contents.remove_prefix(lf + 1);
  } else {
    if (eolRequired) {
      if (unterminated != nullptr) *unterminated = true;
      return std::nullopt;
    }
    msg = contents;
    contents = {};
  }
  if (!msg.empty() && msg.back() == '\r') msg.remove_suffix(1);
  return msg;
}

namespace {

// The latency histograms of the aggregator queue, the listeners and the
// packet queue, made once per process with the buckets of the first
// server's configuration.
void InitLatencyTelemetryOnce(const config::Config& cfg) {
  static std::once_flag once;
  std::call_once(once, [&] {
    initChannelLatency(BucketsFrom(cfg, "telemetry.zepstatsd.aggregator_channel_latency_buckets"));
    listeners::InitTelemetry(BucketsFrom(cfg, "telemetry.zepstatsd.listeners_latency_buckets"));
    packets::InitTelemetry(BucketsFrom(cfg, "telemetry.zepstatsd.listeners_channel_latency_buckets"));
  });
}

// The connected socket of the raw forwarding to `host`:`port`, or why
// there is none.
std::expected<int, std::string> DialForwardHost(const std::string& host, int64_t port) {
  const std::string address = util::Sprintf("%s:%d", host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int fd = -1;
  std::string why;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res); rc != 0) {
    why = "dial udp " + address + ": lookup " + host + ": " + ::gai_strerror(rc);
  } else {
    for (const addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
      fd = ::socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        why = "dial udp " + address + ": " + std::strerror(errno);
        ::close(fd);
        fd = -1;
      }
    }
    ::freeaddrinfo(res);
  }
  if (fd < 0) return std::unexpected(why.empty() ? "dial udp " + address : why);
  return fd;
}

}  // namespace

std::expected<std::unique_ptr<Server>, util::Error> NewServer(aggregator::BufferedAggregator* agg, ServerOptions opts) {
  return NewServerImpl(agg, std::move(opts));
}

std::expected<std::unique_ptr<ServerImpl>, util::Error> NewServerImpl(aggregator::BufferedAggregator* agg,
                                                                      ServerOptions opts) {
  config::Config& cfg = opts.cfg != nullptr ? *opts.cfg : config::Global();
  if (agg == nullptr) return std::unexpected(util::Error("zepstatsd: no aggregator"));
  // Before anything is sized from them.
  (void)CheckSizeSettings(cfg);
  InitLatencyTelemetryOnce(cfg);
  (void)Expvars();  // "zepstatsd" is published once a server exists, whether or not it starts

  std::unique_ptr<ServerImpl> s(new ServerImpl(*agg));
  std::shared_ptr<expvar::Int> packetsLastSecond = s->SetUpPacketStatistics(cfg);
  const bool metricsStats = cfg.GetBool("zepstatsd_metrics_stats_enable");
  if (metricsStats) log::Info("Zepstatsd: metrics statistics will be stored.");
  s->SetUpQueueAndPools(cfg);
  if (util::Error err = s->SetUpListeners(cfg)) return std::unexpected(std::move(err));
  s->ApplyNamingSettings(cfg, opts);
  s->ApplyLineEnds(cfg);
  s->ApplyWorkerSettings(cfg);
  s->started_ = true;
  s->SetUpForwarding(cfg);
  s->SetUpMapper(cfg);
  s->StartTasks(std::move(packetsLastSecond));
  if (metricsStats) s->EnableMetricsStats();
  return s;
}

ServerImpl::ServerImpl(aggregator::BufferedAggregator& agg) : aggregator_(&agg) {}

// Per-second packet statistics (zepstatsd_stats_enable), published as
// "PacketsLastSecond"; nullptr when off or unavailable.
std::shared_ptr<expvar::Int> ServerImpl::SetUpPacketStatistics(config::Config& cfg) {
  if (!cfg.GetBool("zepstatsd_stats_enable")) return nullptr;
  auto st = stats::NewStats(static_cast<uint32_t>(std::max<int64_t>(cfg.GetInt("zepstatsd_stats_buffer"), 1)));
  if (!st) {
    log::Errorf("Zepstatsd: unable to keep packet statistics: %s", st.error());
    return nullptr;
  }
  Statistics_ = std::move(*st);
  auto packetsLastSecond = std::make_shared<expvar::Int>();
  Expvars().map->Set("PacketsLastSecond", packetsLastSecond);
  return packetsLastSecond;
}

// The packet queue the listeners fill, and the pools of packets.
void ServerImpl::SetUpQueueAndPools(config::Config& cfg) {
  queueSize_ = static_cast<size_t>(std::max<int64_t>(cfg.GetInt("zepstatsd_queue_size"), 1));
  listenersOut_ = std::make_unique<packets::PacketsChannel>(queueSize_);
  packetsIn_ = listenersOut_.get();

  const auto bufferSize = static_cast<size_t>(std::max<int64_t>(cfg.GetInt("zepstatsd_buffer_size"), 1));
  telemetryEnabled_ = utils::IsEnabled(cfg);
  sharedPacketPool_ = std::make_unique<packets::Pool>(bufferSize, telemetryEnabled_);
  sharedPacketPoolManager_ = std::make_unique<packets::PoolManager>(sharedPacketPool_.get(), true);
  capture_ = std::make_unique<replay::TrafficCapture>(cfg);
}

// The Unix-socket, UDP and named-pipe listeners that are configured; one
// that cannot be made is logged and left out. An error when none is left.
util::Error ServerImpl::SetUpListeners(config::Config& cfg) {
  if (!cfg.GetString("zepstatsd_socket").empty()) {
    auto l = listeners::NewUDSListener(cfg, listenersOut_.get(), sharedPacketPoolManager_.get(), capture_.get());
    if (l) {
      uds_ = l->get();
      listeners_.push_back(std::move(*l));
      udsListenerRunning_ = true;
    } else {
      log::Error(l.error().message());
    }
  }
  if (cfg.GetInt("zepstatsd_port") > 0) {
    auto l = listeners::NewUDPListener(cfg, listenersOut_.get(), sharedPacketPoolManager_.get());
    if (l) {
      udp_ = l->get();
      listeners_.push_back(std::move(*l));
    } else {
      log::Error(l.error().message());
    }
  }
  if (const std::string pipe = cfg.GetString("zepstatsd_pipe_name"); !pipe.empty()) {
    auto l = listeners::NewNamedPipeListener(cfg, pipe, listenersOut_.get(), sharedPacketPoolManager_.get());
    if (l) {
      pipe_ = l->get();
      listeners_.push_back(std::move(*l));
    } else {
      log::Errorf("named pipe error: %v", l.error());
    }
  }
  if (listeners_.empty()) {
    return util::Error("listening on neither udp nor socket, please check your configuration");
  }
  return {};
}

// What names and tags become: the namespace and its exemptions, the
// blocklist, the default host name, the histogram copies and the extra
// tags.
void ServerImpl::ApplyNamingSettings(config::Config& cfg, const ServerOptions& opts) {
  std::string prefix = cfg.GetString("statsd_metric_namespace");
  if (!prefix.empty() && prefix.back() != '.') prefix += '.';
  settings_.metricPrefix = prefix;
  settings_.metricPrefixBlacklist = cfg.GetStringSlice("statsd_metric_namespace_blacklist");
  settings_.metricBlocklist = cfg.GetStringSlice("statsd_metric_blocklist");

  if (opts.hostname) {
    settings_.defaultHostname = *opts.hostname;
  } else {
    auto h = hostname::GetHostname(util::Background());
    if (h) {
      settings_.defaultHostname = *h;
    } else {
      log::Errorf("Zepstatsd: unable to determine default hostname: %s", h.error());
    }
  }

  histToDist_ = cfg.GetBool("histogram_copy_to_distribution");
  histToDistPrefix_ = cfg.GetString("histogram_copy_to_distribution_prefix");
  settings_.SetExtraTags(opts.extraTags ? *opts.extraTags : cfg.GetStringSlice("zepstatsd_tags"));
  settings_.entityIDPrecedenceEnabled = cfg.GetBool("zepstatsd_entity_id_precedence");
}

// The sources whose messages must end with a line feed.
void ServerImpl::ApplyLineEnds(config::Config& cfg) {
  for (const std::string& kind : cfg.GetStringSlice("zepstatsd_eol_required")) {
    if (kind == "udp") {
      eolTerminationUDP_ = true;
    } else if (kind == "uds") {
      eolTerminationUDS_ = true;
    } else if (kind == "named_pipe") {
      eolTerminationNamedPipe_ = true;
    } else {
      log::Errorf("Invalid zepstatsd_eol_required value: %s", kind);
    }
  }
}

// What the workers share and how they log.
void ServerImpl::ApplyWorkerSettings(config::Config& cfg) {
  sharedFloat64List_ = std::make_unique<float64ListPool>(telemetryEnabled_);
  disableVerboseLogs_ = cfg.GetBool("zepstatsd_disable_verbose_logs");
  internerSize_ = cfg.GetInt("zepstatsd_string_interner_size");
  if (const int64_t expiry = cfg.GetInt("zepstatsd_context_expiry_seconds"); expiry > 0) {
    descriptionAge_ = std::chrono::seconds(expiry);
  }
}

// Raw forwarding of every packet (statsd_forward_host and _port): the
// forwarder task sits between the listeners' queue and a second one the
// workers read. Without a connection the workers read the listeners'.
void ServerImpl::SetUpForwarding(config::Config& cfg) {
  const std::string host = cfg.GetString("statsd_forward_host");
  const int64_t port = cfg.GetInt("statsd_forward_port");
  if (host.empty() || port == 0) return;
  auto fd = DialForwardHost(host, port);
  if (!fd) {
    log::Warnf("Could not connect to statsd forward host : %s", fd.error());
    return;
  }
  forwardFd_ = *fd;
  forwardedIn_ = std::make_unique<packets::PacketsChannel>(queueSize_);
  packetsIn_ = forwardedIn_.get();
  forwarderTask_ = util::StartThread("statsd-forward", [this] { ForwardPackets(); });
}

// The metric mapper of the mapping profiles, if any.
void ServerImpl::SetUpMapper(config::Config& cfg) {
  auto profiles = mapper::GetMappingProfiles(cfg);
  if (!profiles) {
    log::Warnf("Could not parse mapping profiles: %v", profiles.error());
  } else if (!profiles->empty()) {
    auto m = mapper::NewMetricMapper(*profiles, static_cast<int>(cfg.GetInt("zepstatsd_mapper_cache_size")));
    if (!m) {
      log::Warnf("Could not create metric mapper: %v", m.error());
    } else {
      settings_.mapper = std::shared_ptr<const mapper::MetricMapper>(std::move(*m));
    }
  }
  // Extra tags are the same for every sample; a mapper's depend on the name.
  plainTags_ = !settings_.mapper;
}

// The listeners, the workers and the packet statistics' tasks.
void ServerImpl::StartTasks(std::shared_ptr<expvar::Int> packetsLastSecond) {
  HandleMessages();
  if (packetsLastSecond) {
    auto* st = Statistics_.get();
    statisticsTasks_.push_back(util::StartThread("statsd-stats", [st] { st->Process(); }));
    statisticsTasks_.push_back(
        util::StartThread("statsd-stats", [st, target = std::move(packetsLastSecond)] { st->Update(target.get()); }));
  }
}

void ServerImpl::HandleMessages() {
  const int n = WorkerCountFor(UsableProcessors());
  // The workers' descriptions share 64 MiB, at least 4 MiB each: each
  // worker may see every context.
  const size_t descBytes = std::max<size_t>(size_t{4} << 20, (size_t{64} << 20) / static_cast<size_t>(n));
  // Every worker exists before the first starts: a worker's heartbeat
  // reaches all the others through workers_, which then no longer changes.
  for (int i = 0; i < n; ++i) {
    auto w = std::make_unique<Worker>(*aggregator_, *sharedFloat64List_, internerSize_, telemetryEnabled_);
    w->descs = DescriptionCache(32768, descBytes);
    workers_.push_back(std::move(w));
  }
  // None runs yet: the first starts with the first list queued, others as
  // the queue deepens. The workers read what the forwarder queues when it
  // runs, else what the listeners queue.
  demand_ = std::make_unique<packets::ReaderDemand>(workers_.size(), [this](size_t slot) { StartWorker(slot); });
  if (forwardFd_ < 0) {
    for (auto& l : listeners_) l->SetReaderDemand(demand_.get());
  }
  for (auto& l : listeners_) {
    listenerTasks_.push_back(util::StartThread("statsd-listen", [l = l.get()] { l->Listen(); }));
  }
}

void ServerImpl::StartWorker(size_t slot) {
  Worker& w = *workers_[slot];
  // A worker that ended idle gave back its memory before it was counted
  // out, and has returned from Run or is about to.
  if (w.task.joinable()) w.task.join();
  w.task = util::StartThread("statsd-worker", [this, &w, slot] { Run(w, slot); });
}

void ServerImpl::ParsePacketsForTest(packets::Packets& list, size_t worker) {
  std::unique_ptr<Worker>& w = testWorkers_[worker % std::size(testWorkers_)];
  if (!w) {
    w = std::make_unique<Worker>(*aggregator_, *sharedFloat64List_, internerSize_, telemetryEnabled_);
    w->descs = DescriptionCache(32768, size_t{32} << 20);
  }
  ParsePackets(*w, list);
}

size_t ServerImpl::ReleaseTestWorkerMemoryForTest(size_t worker, std::chrono::steady_clock::time_point now) {
  std::unique_ptr<Worker>& w = testWorkers_[worker % std::size(testWorkers_)];
  return w ? w->ReleaseMemory(now, descriptionAge_) : 0;
}

void ServerImpl::ForwardPackets() {
  while (auto list = listenersOut_->Recv()) {
    for (const packets::Packet* p : *list) {
      if (::send(forwardFd_, p->Contents.data(), p->Contents.size(), 0) < 0) {
        log::Warnf("Forwarding packet failed : %s", std::strerror(errno));
      }
    }
    demand_->Queueing();
    forwardedIn_->Send(std::move(*list));
  }
  // The listeners' queue is closed and drained: nothing more will come.
  forwardedIn_->Close();
}

void ServerImpl::Run(Worker& w, size_t slot) {
  // The workers' loop is alive from its first worker on, registered on
  // that worker's thread: the first is started by a listener, which does
  // nothing but read.
  std::call_once(healthOnce_, [this] { health_ = health::RegisterLiveness("zepstatsd-main"); });
  bool done = false;
  util::Chan<util::Time>* heartbeat = health_ ? health_.C() : nullptr;
  const auto idle = std::chrono::milliseconds(workerIdleMs_.load());
  auto lastList = std::chrono::steady_clock::now();
  while (!done) {
    util::Select select;
    select
        .Recv(packetsIn_,
              [&](std::optional<packets::Packets> list) {
                if (!list) {
                  done = true;  // closed and drained at Stop
                  return;
                }
                // The workers start one another as the queue deepens.
                demand_->Taken(packetsIn_->Len());
                ParsePackets(w, *list);
                lastList = std::chrono::steady_clock::now();
              })
        .Recv(heartbeat,
              [&](std::optional<util::Time> t) {
                if (!t) {
                  heartbeat = nullptr;  // deregistered
                  return;
                }
                ReleaseIdleMemory();
              })
        .Recv(&w.release, [&](std::optional<util::Signal>) { ReleaseWorkerMemory(w); });
    // Beside others, a worker idle for `idle` ends; the last one waits on.
    if (demand_->Running() > 1) select.Deadline(lastList + idle);
    if (select.Wait() == util::Select::kTimeout) {
      // What it holds goes back before it is counted out (a later start
      // finds it empty), so that the worker that starts this one again
      // joins a thread that only returns.
      ReleaseWorkerMemory(w);
      if (demand_->Park(slot)) return;
    }
  }
}

namespace {

// Freed at once, this much is worth a walk of the heap to give it back.
constexpr size_t kReleaseBytes = size_t{4} << 20;
// Sample batches and value lists kept idle: a steady flow's.
constexpr size_t kKeepIdleBatches = 64;
constexpr size_t kKeepIdleValueLists = 64;
// A worker's parser, sample list and message list keep up to this much
// each between bursts (more is rebuilt as the next messages need it: a few
// thousand texts interned again, at most once a heartbeat).
constexpr size_t kKeepWorkerBytes = size_t{64} << 10;
constexpr size_t kSampleListRecords = 1024;
// Descriptions of a generation this small are kept, whatever its age.
constexpr size_t kKeepDescriptionBytes = size_t{256} << 10;

}  // namespace

void ServerImpl::ReleaseIdleMemory() {
  // What a burst of traffic made goes back to the system once the burst is
  // over (a heartbeat comes every few seconds, to one worker): the packets,
  // sample batches and value lists the workers share, then what each
  // worker holds, which only it may touch.
  size_t freed = sharedPacketPool_->TrimIdle() * sharedPacketPool_->BufferSize();
  freed += aggregator_->GetMetricSamplePool().TrimIdle(kKeepIdleBatches) * aggregator::kMetricSamplePoolBatchSize *
           sizeof(metrics::MetricSample);
  freed += sharedFloat64List_->TrimIdle(kKeepIdleValueLists);
  if (freed >= kReleaseBytes) util::ReleaseFreeHeapMemory();
  for (auto& w : workers_) (void)w->release.TrySend(util::Signal{});
}

void ServerImpl::ReleaseWorkerMemory(Worker& w) {
  if (w.ReleaseMemory(std::chrono::steady_clock::now(), descriptionAge_) >= kReleaseBytes) {
    util::ReleaseFreeHeapMemory();
  }
}

size_t Worker::ReleaseMemory(std::chrono::steady_clock::time_point now,
                             std::chrono::steady_clock::duration descriptionAge) {
  size_t freed = 0;
  if (descs.bytes() >= kKeepDescriptionBytes) {
    // The hints point into the entries the renewal drops.
    batcher.forgetHints();
    freed += descs.RenewIfOlder(now, descriptionAge, kKeepDescriptionBytes);
  }
  if (parser.HeldBytes() > kKeepWorkerBytes) freed += parser.Release();
  if (samples.empty() && samples.HeldBytes() > kKeepWorkerBytes) freed += samples.Release(kSampleListRecords);
  if (pending.capacity() * sizeof(PendingMessage) > kKeepWorkerBytes) {
    freed += pending.capacity() * sizeof(PendingMessage);
    std::vector<PendingMessage>().swap(pending);
  }
  histCopy = metrics::MetricSample{};
  return freed;
}

bool ServerImpl::EolEnabled(packets::SourceType source) const {
  switch (source) {
    case packets::SourceType::UDP:
      return eolTerminationUDP_;
    case packets::SourceType::UDS:
      return eolTerminationUDS_;
    case packets::SourceType::NamedPipe:
      return eolTerminationNamedPipe_;
  }
  return false;
}

void ServerImpl::ErrLog(std::string_view format, std::string_view message, const util::Error& err) const {
  // Outside input decides how often and how long these lines are: they
  // are rate-limited and carry only the start of the message and error.
  if (disableVerboseLogs_ && !log::ShouldLog(log::LogLevel::Debug)) return;
  int64_t skipped = 0;
  if (!ParseErrorLogLimiter().Allow(&skipped)) return;
  std::string line = util::Sprintf(format, CutForLog(message), CutForLog(err.message()));
  line += SkippedNote(skipped);
  if (disableVerboseLogs_) {
    log::Debug(line);
  } else {
    log::Error(line);
  }
}

// The name of the next metric message (up to its first ":") is looked up in
// the interner while the current one is parsed.
void ServerImpl::PrefetchNextName(Worker& w, std::string_view rest) {
  constexpr size_t kLongestName = 256;
  const std::string_view head = rest.substr(0, kLongestName);
  const size_t colon = head.find(':');
  if (colon == std::string_view::npos || colon == 0 || head[0] == '_') return;
  const std::string_view name = head.substr(0, colon);
  if (name.find('\n') != std::string_view::npos) return;
  w.parser.interner().Prefetch(name);
}

void ServerImpl::ParsePackets(Worker& w, packets::Packets& list) {
  const auto& vars = Expvars();
  for (size_t k = 0; k < list.size(); ++k) {
    packets::Packet* p = list[k];
    // The next packet's bytes were written on the listener's core: asked
    // for while this one is handled.
    if (k + 1 < list.size()) {
      const std::string_view next = list[k + 1]->Contents;
      for (size_t off = 0; off < next.size(); off += 64) __builtin_prefetch(next.data() + off);
    }
    if (log::ShouldLog(log::LogLevel::Trace)) log::Tracef("Zepstatsd receive: %q", p->Contents);
    const bool eol = EolEnabled(p->Source);
    // Without an origin, a metric message may be one seen before: it is cut
    // for the description lookup as it is cut off the packet, and the slot
    // of its description asked for.
    const bool describe = p->Origin.empty() && !Debug.Enabled();
    w.pending.clear();
    std::string_view contents = p->Contents;
    for (;;) {
      bool unterminated = false;
      const std::optional<std::string_view> msg = NextMessage(contents, eol, &unterminated);
      if (!msg) {
        if (unterminated) vars.UnterminatedMetricErrors->Add(1);
        break;
      }
      if (msg->empty()) continue;
      PendingMessage& m = w.pending.emplace_back();
      m.msg = *msg;
      if (describe && findMessageType(m.msg) == MessageType::MetricSampleType) {
        m.split = CutMessage(m.msg, m.key);
        if (m.split) w.descs.PrefetchSlots(m.key);
      }
    }
    // The rest of what a known message reads is asked for two messages
    // ahead of the one handled.
    const size_t n = w.pending.size();
    if (describe) {
      for (size_t i = 0; i < n && i < 2; ++i) {
        if (w.pending[i].split) w.descs.PrefetchPair(w.pending[i].key);
      }
    }
    for (size_t i = 0; i < n; ++i) {
      if (describe) {
        if (i + 2 < n && w.pending[i + 2].split) w.descs.PrefetchPair(w.pending[i + 2].key);
      } else if (i + 1 < n) {
        PrefetchNextName(w, w.pending[i + 1].msg);
      }
      if (Statistics_) Statistics_->StatEvent(1);
      const PendingMessage& m = w.pending[i];
      if (m.split) {
        // A message seen before, unless its samples are looked at here
        // (debug statistics): its samples point at its description.
        if (!Debug.Enabled()) {
          const DescriptionEntry* known = w.descs.FindEntry(m.key);
          if (known != nullptr && AppendKnown(w, *known, m.key.values)) continue;
        }
        HandleMetricMessage(w, m.msg, p->Origin, &m.key);
        continue;
      }
      HandleMessage(w, m.msg, p->Origin, nullptr);
    }
  }
  // The whole list goes back to the pool at once, and the counts of its
  // messages to the shared counters, before its samples go on.
  sharedPacketPoolManager_->PutAll(list);
  list.clear();
  w.tally.Flush();
  w.batcher.flush();
}

void ServerImpl::HandleMessage(Worker& w, std::string_view msg, std::string_view origin, const MessageKey* key) {
  switch (findMessageType(msg)) {
    case MessageType::MetricSampleType:
      HandleMetricMessage(w, msg, origin, key);
      return;
    case MessageType::ServiceCheckType: {
      metrics::ServiceCheck sc;
      if (auto err = parseServiceCheckMessage(settings_, w.parser, msg, origin, sc)) {
        ErrLog("Zepstatsd: error parsing service check '%q': %s", msg, err);
        return;
      }
      w.batcher.appendServiceCheck(std::move(sc));
      return;
    }
    case MessageType::EventType: {
      metrics::Event ev;
      if (auto err = parseEventMessage(settings_, w.parser, msg, origin, ev)) {
        ErrLog("Zepstatsd: error parsing event '%q': %s", msg, err);
        return;
      }
      w.batcher.appendEvent(std::move(ev));
      return;
    }
  }
}

namespace {

// A value of 1 to 15 decimal digits and nothing else, as most are: exact
// as a double, the same the general parse gives.
inline bool ParseDigits(std::string_view s, double& out) {
  if (s.empty() || s.size() > 15) return false;
  uint64_t m = 0;
  for (const char c : s) {
    const auto d = static_cast<unsigned>(static_cast<unsigned char>(c) - '0');
    if (d > 9) return false;
    m = m * 10 + d;
  }
  out = static_cast<double>(m);
  return true;
}

}  // namespace

bool ServerImpl::AppendKnown(Worker& w, const DescriptionEntry& e, std::string_view values) {
  const std::shared_ptr<const void>& owner = w.descs.generation();
  const Description& d = w.descs.Item(e);
  // The most common: a plain counter, gauge, ... without a copy and one
  // integer value.
  if (double v;
      e.plain && !e.hasCopy && e.mtype != static_cast<uint8_t>(metrics::MetricType::Set) && ParseDigits(values, v)) {
    batcher::Compact c;
    c.desc = &d.sample;
    if (e.hasContextKey) c.contextKey = e.contextKey;
    c.mtype = e.type();
    c.flushFirstValue = e.flushFirstValue;
    c.hint = &e.hint;
    w.batcher.appendCompact(c, owner, v, {});
    w.tally.samples += 1;
    return true;
  }
  // A plain entry holds what its samples copy; otherwise the description
  // is read.
  batcher::Compact c;
  if (e.plain) {
    c.desc = &d.sample;
    if (e.hasContextKey) c.contextKey = e.contextKey;
    c.mtype = e.type();
    c.flushFirstValue = e.flushFirstValue;
  } else {
    c = batcher::CompactOf(d.sample);
  }
  c.hint = &e.hint;
  const bool copy = e.plain ? e.hasCopy : d.copy != nullptr;
  batcher::Compact cc;
  if (copy) {
    cc = batcher::CompactOf(*d.copy);
    cc.hint = &e.copyHint;
  }
  const auto append = [&](double value, std::string_view raw) {
    w.batcher.appendCompact(c, owner, value, raw);
    if (copy) w.batcher.appendCompact(cc, owner, value, raw);
  };
  if (c.mtype == metrics::MetricType::Set) {
    append(0, values);
    w.tally.samples += 1;
    return true;
  }
  if (values.find(':') == std::string_view::npos) {
    const std::expected<double, util::Error> v = parseFloat64(values);
    if (!v) return false;
    append(*v, {});
    w.tally.samples += 1;
    return true;
  }
  std::expected<std::vector<double>, util::Error> list = w.parser.parseFloat64List(values);
  if (!list) return false;
  for (double v : *list) append(v, {});
  w.tally.samples += static_cast<int64_t>(list->size());
  w.parser.pool().put(std::move(*list));
  return true;
}

void ServerImpl::HandleMetricMessage(Worker& w, std::string_view msg, std::string_view origin, const MessageKey* key) {
  const bool debug = Debug.Enabled();
  // A message seen before, unless its samples are looked at here (debug
  // statistics, per-origin counts) or it comes with an origin (the caller
  // gives no key then): its samples point at the description kept of it,
  // without copies of its texts.
  const bool describable = key != nullptr && !debug;
  const DescriptionEntry* known = describable ? w.descs.FindEntry(*key) : nullptr;
  if (known != nullptr && AppendKnown(w, *known, key->values)) return;
  w.samples.clear();
  if (auto err = parseMetricMessage(settings_, origins_, w.samples, w.parser, msg, origin, debug, &w.tally)) {
    ErrLog("Zepstatsd: error parsing metric message '%q': %s", msg, err);
    return;
  }
  // Without a mapper, a sample's tags follow from its tags field alone (with
  // the extra tags, less the special ones): their hash is kept with the
  // field in the parser's cache.
  parser::TagListMemo* memo = plainTags_ ? w.parser.lastTagListMemo() : nullptr;
  auto fillKey = [&](metrics::MetricSample& s) {
    if (memo != nullptr && memo->set) {
      w.keys.Fill(s, memo->tagsHash);
      return;
    }
    const std::optional<uint64_t> tagsHash = w.keys.Fill(s);
    if (memo != nullptr && tagsHash) *memo = parser::TagListMemo{true, *tagsHash};
  };
  // A sample with origin fields stays full: the aggregator reads them.
  const bool plain = !w.samples.empty() && w.samples[0].OriginID.empty() && w.samples[0].K8sOriginID.empty() &&
                     w.samples[0].Cardinality.empty();
  Description* fresh = nullptr;
  if (describable && known == nullptr && plain) {
    // The samples not handed over yet may point into the entries.
    if (w.descs.InsertMovesEntries(*key)) w.batcher.forgetHints();
    fresh = w.descs.Insert(*key);
  }
  for (metrics::MetricSample& sample : w.samples) {
    if (debug) Debug.storeMetricStats(sample);
    const bool copy = histToDist_ && sample.Mtype == metrics::MetricType::Histogram;
    if (copy) {
      w.histCopy = sample;
      w.histCopy.Name.assign(histToDistPrefix_);
      w.histCopy.Name.append(sample.Name);
      w.histCopy.Mtype = metrics::MetricType::Distribution;
    }
    fillKey(sample);
    if (copy) fillKey(w.histCopy);
    if (fresh != nullptr) {
      // Every sample of a message is the same but for its value.
      fresh->sample = sample;
      if (copy) fresh->copy = std::make_unique<metrics::MetricSample>(w.histCopy);
      w.descs.Account(*fresh);
      fresh = nullptr;
    }
    // The sample list is refilled for the next message: its records trade
    // places with the batch's instead of being copied.
    w.batcher.appendSampleSwap(sample);
    if (copy) w.batcher.appendSampleSwap(w.histCopy);
  }
}

void ServerImpl::Stop() {
  std::call_once(stopOnce_, [this] {
    // Listeners first: reading ends and what they hold goes on the queue
    // while the forwarder and the workers still run.
    for (auto& l : listeners_) l->Stop();
    for (auto& t : listenerTasks_) {
      if (t.joinable()) t.join();
    }
    // A running capture completes its file with what was handed over.
    if (capture_) capture_->Stop();
    // Then the forwarder and the workers drain what was received.
    listenersOut_->Close();
    if (forwarderTask_.joinable()) forwarderTask_.join();
    if (forwardedIn_) forwardedIn_->Close();
    // No worker starts after this; those running have drained the queue
    // once they return.
    if (demand_) demand_->Stop();
    for (auto& w : workers_) {
      if (w->task.joinable()) w->task.join();
    }
    if (Statistics_) {
      Statistics_->Stop();
      for (auto& t : statisticsTasks_) {
        if (t.joinable()) t.join();
      }
    }
    if (health_) (void)health::Deregister(health_);
    if (forwardFd_ >= 0) {
      ::close(forwardFd_);
      forwardFd_ = -1;
    }
    started_ = false;
  });
}

ServerImpl::~ServerImpl() {
  // A server that failed half-way was never started; its tasks still end here.
  Stop();
}

}  // namespace kelvane::zepstatsd
