#include "pkg/zepstatsd/server.h"

#include <netdb.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "pkg/aggregator/aggregator.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/expvar/expvar.h"
#include "pkg/telemetry/utils/utils.h"
#include "pkg/util/context.h"
#include "pkg/util/hostname/hostname.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/stats/stats.h"
#include "pkg/util/strfmt.h"
#include "pkg/zepstatsd/expvars.h"
#include "pkg/zepstatsd/listeners/named_pipe.h"
#include "pkg/zepstatsd/listeners/udp.h"
#include "pkg/zepstatsd/listeners/uds.h"
#include "pkg/zepstatsd/mapper/mapper.h"

namespace kelvane::zepstatsd {
namespace {

// A bucket list read from `key`: none when the key is unset, unreadable
// (logged at error level) or empty (logged at debug level).
std::optional<std::vector<double>> bucketsFrom(const config::Config& cfg, std::string_view key) {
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

int workerCountFor(int procs) { return std::max(2, procs - 2); }

int usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

std::optional<std::string_view> nextMessage(std::string_view& contents, bool eolRequired, bool* unterminated) {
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

std::expected<std::unique_ptr<Server>, util::Error> NewServer(aggregator::BufferedAggregator* agg,
                                                              ServerOptions opts) {
  config::Config& cfg = opts.cfg != nullptr ? *opts.cfg : config::Global();
  if (agg == nullptr) return std::unexpected(util::Error("zepstatsd: no aggregator"));

  // 1. Latency telemetry, once per process.
  static std::once_flag tlmOnce;
  std::call_once(tlmOnce, [&] {
    initChannelLatency(bucketsFrom(cfg, "telemetry.zepstatsd.aggregator_channel_latency_buckets"));
    listeners::InitTelemetry(bucketsFrom(cfg, "telemetry.zepstatsd.listeners_latency_buckets"));
    packets::InitTelemetry(bucketsFrom(cfg, "telemetry.zepstatsd.listeners_channel_latency_buckets"));
  });
  const auto& vars = Expvars();

  std::unique_ptr<Server> s(new Server());
  s->aggregator_ = agg;

  // 2. Per-second packet statistics.
  std::shared_ptr<expvar::Int> packetsLastSecond;
  if (cfg.GetBool("zepstatsd_stats_enable")) {
    auto st = stats::NewStats(static_cast<uint32_t>(std::max<int64_t>(cfg.GetInt("zepstatsd_stats_buffer"), 1)));
    if (st) {
      s->Statistics_ = std::move(*st);
      packetsLastSecond = std::make_shared<expvar::Int>();
      vars.Map->Set("PacketsLastSecond", packetsLastSecond);
    } else {
      log::Errorf("Zepstatsd: unable to keep packet statistics: %s", st.error());
    }
  }
  // 3.
  const bool metricsStats = cfg.GetBool("zepstatsd_metrics_stats_enable");
  if (metricsStats) log::Info("Zepstatsd: metrics statistics will be stored.");

  // 4. The packet queue.
  const auto queueSize = static_cast<size_t>(std::max<int64_t>(cfg.GetInt("zepstatsd_queue_size"), 1));
  s->listenersOut_ = std::make_unique<packets::PacketsChannel>(queueSize);
  s->packetsIn_ = s->listenersOut_.get();

  // 6. Pools.
  const auto bufferSize = static_cast<size_t>(std::max<int64_t>(cfg.GetInt("zepstatsd_buffer_size"), 1));
  s->telemetryEnabled_ = utils::IsEnabled(cfg);
  s->sharedPacketPool_ = std::make_unique<packets::Pool>(bufferSize, s->telemetryEnabled_);
  s->sharedPacketPoolManager_ = std::make_unique<packets::PoolManager>(s->sharedPacketPool_.get(), true);

  // 7. Listeners.
  if (!cfg.GetString("zepstatsd_socket").empty()) {
    auto l = listeners::NewUDSListener(cfg, s->listenersOut_.get(), s->sharedPacketPoolManager_.get());
    if (l) {
      s->uds_ = l->get();
      s->listeners_.push_back(std::move(*l));
      s->udsListenerRunning_ = true;
    } else {
      log::Error(l.error().message());
    }
  }
  if (cfg.GetInt("zepstatsd_port") > 0) {
    auto l = listeners::NewUDPListener(cfg, s->listenersOut_.get(), s->sharedPacketPoolManager_.get());
    if (l) {
      s->udp_ = l->get();
      s->listeners_.push_back(std::move(*l));
    } else {
      log::Error(l.error().message());
    }
  }
  if (const std::string pipe = cfg.GetString("zepstatsd_pipe_name"); !pipe.empty()) {
    auto l = listeners::NewNamedPipeListener(cfg, pipe, s->listenersOut_.get(), s->sharedPacketPoolManager_.get());
    if (l) {
      s->pipe_ = l->get();
      s->listeners_.push_back(std::move(*l));
    } else {
      log::Errorf("named pipe error: %v", l.error());
    }
  }
  // 8.
  if (s->listeners_.empty()) {
    return std::unexpected(util::Error("listening on neither udp nor socket, please check your configuration"));
  }

  // 9. Namespace, exemptions, blocklist.
  std::string prefix = cfg.GetString("statsd_metric_namespace");
  if (!prefix.empty() && prefix.back() != '.') prefix += '.';
  s->settings_.metricPrefix = prefix;
  s->settings_.metricPrefixBlacklist = cfg.GetStringSlice("statsd_metric_namespace_blacklist");
  s->settings_.metricBlocklist = cfg.GetStringSlice("statsd_metric_blocklist");

  // 10. Default host name.
  if (opts.hostname) {
    s->settings_.defaultHostname = *opts.hostname;
  } else {
    auto h = hostname::GetHostname(util::Background());
    if (h) {
      s->settings_.defaultHostname = *h;
    } else {
      log::Errorf("Zepstatsd: unable to determine default hostname: %s", h.error());
    }
  }

  // 11.
  s->histToDist_ = cfg.GetBool("histogram_copy_to_distribution");
  s->histToDistPrefix_ = cfg.GetString("histogram_copy_to_distribution_prefix");
  s->settings_.SetExtraTags(opts.extraTags ? *opts.extraTags : cfg.GetStringSlice("zepstatsd_tags"));
  s->settings_.entityIDPrecedenceEnabled = cfg.GetBool("zepstatsd_entity_id_precedence");

  // 12. Line-end rules.
  for (const std::string& kind : cfg.GetStringSlice("zepstatsd_eol_required")) {
    if (kind == "udp") {
      s->eolTerminationUDP_ = true;
    } else if (kind == "uds") {
      s->eolTerminationUDS_ = true;
    } else if (kind == "named_pipe") {
      s->eolTerminationNamedPipe_ = true;
    } else {
      log::Errorf("Invalid zepstatsd_eol_required value: %s", kind);
    }
  }

  // 13.
  s->sharedFloat64List_ = std::make_unique<float64ListPool>(s->telemetryEnabled_);
  s->health_ = health::RegisterLiveness("zepstatsd-main");
  s->disableVerboseLogs_ = cfg.GetBool("zepstatsd_disable_verbose_logs");
  s->internerSize_ = cfg.GetInt("zepstatsd_string_interner_size");
  s->started_ = true;

  // 14. Raw forwarding.
  const std::string fwdHost = cfg.GetString("statsd_forward_host");
  const int64_t fwdPort = cfg.GetInt("statsd_forward_port");
  if (!fwdHost.empty() && fwdPort != 0) {
    const std::string address = util::Sprintf("%s:%d", fwdHost, fwdPort);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    int fd = -1;
    std::string why;
    if (int rc = ::getaddrinfo(fwdHost.c_str(), std::to_string(fwdPort).c_str(), &hints, &res); rc != 0) {
      why = "dial udp " + address + ": lookup " + fwdHost + ": " + ::gai_strerror(rc);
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
    if (fd < 0) {
      log::Warnf("Could not connect to statsd forward host : %s", why.empty() ? "dial udp " + address : why);
    } else {
      s->forwardFd_ = fd;
      s->forwardedIn_ = std::make_unique<packets::PacketsChannel>(queueSize);
      s->packetsIn_ = s->forwardedIn_.get();
      s->forwarderTask_ = std::thread([p = s.get()] { p->forwarder(); });
    }
  }

  // 15. Mapper.
  auto profiles = mapper::GetMappingProfiles(cfg);
  if (!profiles) {
    log::Warnf("Could not parse mapping profiles: %v", profiles.error());
  } else if (!profiles->empty()) {
    auto m = mapper::NewMetricMapper(*profiles, static_cast<int>(cfg.GetInt("zepstatsd_mapper_cache_size")));
    if (!m) {
      log::Warnf("Could not create metric mapper: %v", m.error());
    } else {
      s->settings_.mapper = std::shared_ptr<const mapper::MetricMapper>(std::move(*m));
    }
  }

  // Extra tags are the same for every sample; a mapper's depend on the name.
  s->plainTags_ = !s->settings_.mapper;

  // 16.
  s->handleMessages();
  if (packetsLastSecond) {
    auto* st = s->Statistics_.get();
    s->statisticsTasks_.emplace_back([st] { st->Process(); });
    s->statisticsTasks_.emplace_back([st, target = packetsLastSecond] { st->Update(target.get()); });
  }
  if (metricsStats) s->EnableMetricsStats();
  return s;
}

void Server::handleMessages() {
  for (auto& l : listeners_) {
    listenerTasks_.emplace_back([l = l.get()] { l->Listen(); });
  }
  const int n = workerCountFor(usableProcessors());
  for (int i = 0; i < n; ++i) {
    auto w = std::make_unique<worker>(this, *aggregator_, *sharedFloat64List_, internerSize_, telemetryEnabled_);
    worker* wp = w.get();
    w->task = std::thread([this, wp] { run(*wp); });
    workers_.push_back(std::move(w));
  }
}

void Server::forwarder() {
  while (auto list = listenersOut_->Recv()) {
    for (const packets::Packet* p : *list) {
      if (::send(forwardFd_, p->Contents.data(), p->Contents.size(), 0) < 0) {
        log::Warnf("Forwarding packet failed : %s", std::strerror(errno));
      }
    }
    forwardedIn_->Send(std::move(*list));
  }
  // The listeners' queue is closed and drained: nothing more will come.
  forwardedIn_->Close();
}

void Server::run(worker& w) {
  bool done = false;
  util::Chan<util::Time>* heartbeat = health_ ? health_.C() : nullptr;
  while (!done) {
    util::Select()
        .Recv(packetsIn_,
              [&](std::optional<packets::Packets> list) {
                if (!list) {
                  done = true;  // closed and drained at Stop
                  return;
                }
                parsePackets(w, *list);
              })
        .Recv(heartbeat,
              [&](std::optional<util::Time> t) {
                if (!t) heartbeat = nullptr;  // deregistered
              })
        .Wait();
  }
}

bool Server::eolEnabled(packets::SourceType source) const {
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

void Server::errLog(std::string_view format, std::string_view message, const util::Error& err) const {
  if (disableVerboseLogs_) {
    log::Debugf(format, message, err);
  } else {
    log::Errorf(format, message, err);
  }
}

// The name of the next metric message (up to its first ":") is looked up in
// the interner while the current one is parsed.
void Server::prefetchNextName(worker& w, std::string_view rest) {
  constexpr size_t kLongestName = 256;
  const std::string_view head = rest.substr(0, kLongestName);
  const size_t colon = head.find(':');
  if (colon == std::string_view::npos || colon == 0 || head[0] == '_') return;
  const std::string_view name = head.substr(0, colon);
  if (name.find('\n') != std::string_view::npos) return;
  w.parser_.interner().Prefetch(name);
}

void Server::parsePackets(worker& w, packets::Packets& list) {
  const auto& vars = Expvars();
  for (packets::Packet* p : list) {
    if (log::ShouldLog(log::LogLevel::kTrace)) log::Tracef("Zepstatsd receive: %q", p->Contents);
    const bool eol = eolEnabled(p->Source);
    std::string_view contents = p->Contents;
    for (;;) {
      bool unterminated = false;
      auto msg = nextMessage(contents, eol, &unterminated);
      if (!msg) {
        if (unterminated) vars.UnterminatedMetricErrors->Add(1);
        break;
      }
      if (msg->empty()) continue;
      if (Statistics_) Statistics_->StatEvent(1);
      prefetchNextName(w, contents);
      switch (findMessageType(*msg)) {
        case messageType::metricSampleType: {
          const bool debug = Debug.Enabled();
          w.samples.clear();
          if (auto err = parseMetricMessage(settings_, origins_, w.samples, w.parser_, *msg, p->Origin, debug)) {
            errLog("Zepstatsd: error parsing metric message '%q': %s", *msg, err);
            continue;
          }
          // Without a mapper, a sample's tags follow from its tags field
          // alone (with the extra tags, less the special ones): their hash
          // is kept with the field in the parser's cache.
          parser::tagListMemo* memo = plainTags_ ? w.parser_.lastTagListMemo() : nullptr;
          auto fillKey = [&](metrics::MetricSample& s) {
            if (memo != nullptr && memo->set) {
              w.keys.Fill(s, memo->tagsHash);
              return;
            }
            const std::optional<uint64_t> tagsHash = w.keys.Fill(s);
            if (memo != nullptr && tagsHash) *memo = parser::tagListMemo{true, *tagsHash};
          };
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
            // The sample list is refilled for the next message: its records
            // trade places with the batch's instead of being copied.
            w.batcher_.appendSampleSwap(sample);
            if (copy) w.batcher_.appendSampleSwap(w.histCopy);
          }
          break;
        }
        case messageType::serviceCheckType: {
          metrics::ServiceCheck sc;
          if (auto err = parseServiceCheckMessage(settings_, w.parser_, *msg, p->Origin, sc)) {
            errLog("Zepstatsd: error parsing service check '%q': %s", *msg, err);
            continue;
          }
          w.batcher_.appendServiceCheck(std::move(sc));
          break;
        }
        case messageType::eventType: {
          metrics::Event ev;
          if (auto err = parseEventMessage(settings_, w.parser_, *msg, p->Origin, ev)) {
            errLog("Zepstatsd: error parsing event '%q': %s", *msg, err);
            continue;
          }
          w.batcher_.appendEvent(std::move(ev));
          break;
        }
      }
    }
    sharedPacketPoolManager_->Put(p);
  }
  list.clear();
  w.batcher_.flush();
}

void Server::Stop() {
  std::call_once(stopOnce_, [this] {
    // 1. Listeners: reading ends and what they hold goes on the queue while
    // the forwarder and the workers still run.
    for (auto& l : listeners_) l->Stop();
    for (auto& t : listenerTasks_) {
      if (t.joinable()) t.join();
    }
    // 2. Let the forwarder and then the workers drain what was received.
    listenersOut_->Close();
    if (forwarderTask_.joinable()) forwarderTask_.join();
    if (forwardedIn_) forwardedIn_->Close();
    for (auto& w : workers_) {
      if (w->task.joinable()) w->task.join();
    }
    // 3. Statistics.
    if (Statistics_) {
      Statistics_->Stop();
      for (auto& t : statisticsTasks_) {
        if (t.joinable()) t.join();
      }
    }
    // 4. Health.
    if (health_) (void)health::Deregister(health_);
    if (forwardFd_ >= 0) {
      ::close(forwardFd_);
      forwardFd_ = -1;
    }
    started_ = false;
  });
}

Server::~Server() {
  // A server that failed half-way was never started; its tasks still end here.
  Stop();
}

}  // namespace kelvane::zepstatsd
