#include "pkg/logs/input/listener/listener.h"

#include <deque>
#include <future>
#include <thread>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/logs/message/message.h"
#include "pkg/logs/parser/parser.h"
#include "pkg/telemetry/telemetry.h"
#include "pkg/util/asio/asio.h"
#include "pkg/util/asio/cloexec.h"
#include "pkg/util/log/log.h"
#include "pkg/util/log/throttle.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::logs::input::listener {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kTick = std::chrono::milliseconds(20);
constexpr auto kEvictionLogPeriod = std::chrono::minutes(1);
constexpr auto kPauseLogPeriod = std::chrono::minutes(1);

// A send that never blocks and, when the queue is full, leaves the message
// with the caller to try again later.
bool TrySendOrKeep(message::MessageChan& ch, std::unique_ptr<message::Message>& value) {
  util::detail::SelectCase c{&ch, true, &value};
  return util::detail::SelectImpl(&c, 1, false, nullptr) == 0 && c.ok;
}

// The network input's counters in the agent's telemetry.
struct Telemetry {
  std::shared_ptr<telemetry::Counter> accepted, refused, evicted, idleClosed;
};

const Telemetry& Tlm() {
  static const Telemetry t = [] {
    auto counter = [](const char* name, const char* help) {
      auto c = telemetry::NewCounter("logs_tcp_listener", name, {}, help);
      return c ? *c : telemetry::NoOpCounter();
    };
    return Telemetry{counter("connections_accepted", "Connections accepted by the logs TCP listeners"),
                     counter("connections_refused", "Connections refused at the limit, every open one busy"),
                     counter("connections_evicted", "Idle connections closed at the limit to make room"),
                     counter("connections_idle_closed", "Connections closed after the idle timeout")};
  }();
  return t;
}

util::Error AsError(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return util::Error("EOF");
  return util::Error(ec.message());
}

// Lines of one connection or socket on their way to a pipeline: the
// decoder's output waits here while the pipeline is full.
class LineSink {
 public:
  LineSink(std::shared_ptr<config::LogSource> source, message::MessageChan* out, const decoder::Settings& settings)
      : source_(std::move(source)), out_(out) {
    decoder_ = std::make_unique<decoder::Decoder>(source_, parser::Noop(), decoder::NewLineMatcher(), settings,
                                                  [this](decoder::Message&& m) { enqueue(std::move(m)); });
  }
  decoder::Decoder& Decoder() { return *decoder_; }
  // Hands what waits to the pipeline without blocking; true when nothing waits.
  bool Flush() {
    while (!pending_.empty()) {
      if (!TrySendOrKeep(*out_, pending_.front())) return false;
      pending_.pop_front();
    }
    return true;
  }
  // Hands everything over, waiting for the pipeline (at stop).
  void FlushBlocking() {
    for (auto& m : pending_) (void)out_->Send(std::move(m));
    pending_.clear();
  }
  bool Empty() const { return pending_.empty(); }

 private:
  void enqueue(decoder::Message&& m) {
    if (m.Content.empty()) return;
    auto origin = std::make_shared<message::Origin>(source_);
    pending_.push_back(message::NewMessage(std::move(m.Content), std::move(origin), "info", m.IngestionTimestamp));
  }

  std::shared_ptr<config::LogSource> source_;
  message::MessageChan* out_;
  std::unique_ptr<decoder::Decoder> decoder_;
  std::deque<std::unique_ptr<message::Message>> pending_;
};

class TCPListener;

// One accepted TCP connection. Everything it does runs on the event loop:
// its reads, the idle check of Tick and its close never race.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(TCPListener& owner, tcp::socket sock, message::MessageChan* out);
  void Start() { read(); }
  // Flushes what waits, resumes reading once the pipeline takes lines
  // again, and closes the connection when it has sent nothing for the
  // idle timeout.
  void Tick(SteadyClock::time_point now);
  // Closes the connection; what it holds, an unfinished line included, goes out.
  void Close();
  bool Done() const { return ended_ && sink_.Empty(); }
  bool Open() const { return !ended_; }
  // Open and waiting for data (not held back by a full pipeline), since
  // IdleSince.
  bool Idle() const { return !ended_ && reading_; }
  SteadyClock::time_point IdleSince() const { return idleSince_; }
  void FlushBlocking() { sink_.FlushBlocking(); }

 private:
  void read();
  void end(const util::Error& err);

  TCPListener& owner_;
  tcp::socket sock_;
  LineSink sink_;
  SteadyClock::time_point idleSince_;
  bool reading_ = false;
  bool ended_ = false;
  bool timedOut_ = false;
};

class Input {
 public:
  virtual ~Input() = default;
  virtual void Start() = 0;
  virtual void Tick(SteadyClock::time_point now) = 0;
  virtual void Stop() = 0;
  virtual const std::shared_ptr<config::LogSource>& Source() const = 0;
};

class TCPListener final : public Input {
 public:
  TCPListener(asio::io_context& io, pipeline::Provider& pp, std::shared_ptr<config::LogSource> source,
              const Options& opts, Stats& stats)
      : io_(io), pp_(pp), source_(std::move(source)), opts_(opts), stats_(stats), acceptor_(io), pause_(io) {
    port_ = static_cast<int>(source_->Config->Port);
    // The source's own idle timeout, else the listeners' default (also when
    // the source's does not parse, so that a typo does not lift the limit).
    idleTimeout_ = opts_.idleTimeout;
    if (!source_->Config->IdleTimeout.empty()) {
      auto d = util::ParseDuration(source_->Config->IdleTimeout);
      if (!d) {
        log::Errorf("Error parsing log's idle_timeout as a duration: %s", d.error());
      } else {
        idleTimeout_ = std::chrono::duration_cast<std::chrono::nanoseconds>(*d);
      }
    }
  }

  void Start() override {
    log::Infof("Starting TCP forwarder on port %d, with read buffer size: %d", port_, opts_.frameSize);
    if (auto err = listen()) {
      log::Errorf("Can't start TCP forwarder on port %d: %v", port_, err);
      source_->Status.Error(err);
      return;
    }
    source_->Status.Success();
    accept();
  }

  void Tick(SteadyClock::time_point now) override {
    for (auto& c : conns_) c->Tick(now);
    std::erase_if(conns_, [](const std::shared_ptr<Connection>& c) { return c->Done(); });
  }

  void Stop() override {
    log::Infof("Stopping TCP forwarder on port %d", port_);
    stopped_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    pause_.cancel();
    for (auto& c : conns_) c->Close();
    for (auto& c : conns_) c->FlushBlocking();
    conns_.clear();
  }

  const std::shared_ptr<config::LogSource>& Source() const override { return source_; }
  const Options& Opts() const { return opts_; }
  std::chrono::nanoseconds IdleTimeout() const { return idleTimeout_; }

 private:
  util::Error listen() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    // All local addresses, IPv6 and IPv4 when the host has IPv6. The
    // listener and its connections close on exec: no program the agent
    // starts holds the port.
    tcp::endpoint ep(tcp::v6(), static_cast<unsigned short>(port_));
    ec = asioutil::OpenCloseOnExec(acceptor_, ep.protocol());
    if (!ec) acceptor_.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      acceptor_.close(ec);
      ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port_));
      ec = asioutil::OpenCloseOnExec(acceptor_, ep.protocol());
    }
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) acceptor_.non_blocking(true, ec);
    if (ec) {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      return util::Errorf("listen tcp :%d: %s", port_, ec.message());
    }
    return {};
  }

  void accept() {
    const asio::any_io_executor onto = io_.get_executor();
    asioutil::AsyncAcceptCloseOnExec(acceptor_, onto, [this](const boost::system::error_code& ec, tcp::socket sock) {
      if (stopped_ || ec == asio::error::operation_aborted) return;
      if (ec) return failed(ec);
      backoff_.Reset();
      if (!makeRoom()) {
        stats_.connectionsRefused.fetch_add(1);
        Tlm().refused->Inc();
        log::Warnf("Too many connections on port %d (%d), closing the new one", port_, opts_.maxConnections);
        boost::system::error_code ignored;
        sock.close(ignored);
      } else {
        stats_.connectionsAccepted.fetch_add(1);
        Tlm().accepted->Inc();
        auto c = std::make_shared<Connection>(*this, std::move(sock), pp_.NextPipelineChan());
        conns_.push_back(c);
        c->Start();
        source_->Status.Success();
      }
      accept();
    });
  }

  // After a failed accept (asioutil::AcceptFailureOf). A client's own
  // error: the next at once. A want of resources: a pause, the listener
  // and the clients in its backlog kept (a new socket would take the very
  // descriptor its close freed, and lose the port if another thread took it
  // first); logged at the first failure of a run, at most once a minute.
  // The listener's own error: a new listening socket, then a pause, so that
  // one that lasts cannot spin.
  void failed(const boost::system::error_code& ec) {
    switch (asioutil::AcceptFailureOf(ec)) {
      case asioutil::AcceptFailure::Client:
        accept();
        return;
      case asioutil::AcceptFailure::Resources: {
        stats_.acceptFailures.fetch_add(1);
        acceptFailures_++;
        const bool first = !backoff_.Failing();
        const auto wait = backoff_.Next();
        if (first && pauseLog_.Due()) {
          log::Warnf(
              "Can't accept a connection on port %d: %v; accepting again in %v, the port kept (%d failed in all)",
              port_, ec.message(), wait, acceptFailures_);
        }
        resumeAfter(wait);
        return;
      }
      case asioutil::AcceptFailure::Listener:
        stats_.acceptFailures.fetch_add(1);
        acceptFailures_++;
        log::Warnf("Can't listen on port %d, restarting a listener: %v", port_, ec.message());
        if (auto err = listen()) {
          log::Errorf("Can't restart listener on port %d: %v", port_, err);
          source_->Status.Error(err);
          return;
        }
        source_->Status.Success();
        resumeAfter(backoff_.Next());
        return;
    }
  }

  void resumeAfter(std::chrono::milliseconds wait) {
    pause_.expires_after(wait);
    pause_.async_wait([this](const boost::system::error_code& ec) {
      if (ec || stopped_) return;
      accept();
    });
  }

  // Below the limit, or at it once the connection that has waited longest
  // for data is closed (its lines still go out). False when every open
  // connection is busy sending.
  bool makeRoom() {
    size_t open = 0;
    Connection* longest = nullptr;
    for (auto& c : conns_) {
      if (!c->Open()) continue;
      open++;
      if (c->Idle() && (longest == nullptr || c->IdleSince() < longest->IdleSince())) longest = c.get();
    }
    if (open < opts_.maxConnections) return true;
    if (longest == nullptr) return false;
    stats_.connectionsEvicted.fetch_add(1);
    Tlm().evicted->Inc();
    // A line a minute at most, however fast clients come.
    evicted_++;
    if (evictionLog_.Due()) {
      log::Warnf("Too many connections on port %d (%d), closing the longest idle one to make room (%d in all)", port_,
                 opts_.maxConnections, evicted_);
    }
    longest->Close();
    return true;
  }

 public:
  // The read buffer of every connection of this listener (one loop reads
  // them all, one at a time).
  std::vector<char>& ReadBuffer() {
    if (readBuf_.empty()) readBuf_.resize(static_cast<size_t>(opts_.frameSize));
    return readBuf_;
  }
  void CountIdleClosed() {
    stats_.connectionsIdleClosed.fetch_add(1);
    Tlm().idleClosed->Inc();
  }

 private:
  asio::io_context& io_;
  pipeline::Provider& pp_;
  std::shared_ptr<config::LogSource> source_;
  const Options& opts_;
  Stats& stats_;
  tcp::acceptor acceptor_;
  // The pause of the accepts after a failure, and its length.
  asio::steady_timer pause_;
  asioutil::AcceptBackoff backoff_;
  int64_t acceptFailures_ = 0;
  log::Throttle pauseLog_{kPauseLogPeriod};
  int port_ = 0;
  std::chrono::nanoseconds idleTimeout_{0};
  std::vector<std::shared_ptr<Connection>> conns_;
  bool stopped_ = false;
  std::vector<char> readBuf_;
  log::Throttle evictionLog_{kEvictionLogPeriod};
  int64_t evicted_ = 0;
};

Connection::Connection(TCPListener& owner, tcp::socket sock, message::MessageChan* out)
    : owner_(owner),
      sock_(std::move(sock)),
      sink_(owner.Source(), out, owner.Opts().decoderSettings) {
  boost::system::error_code ignored;
  sock_.non_blocking(true, ignored);  // reads after a readable wait never block the loop
}

void Connection::read() {
  if (ended_ || reading_) return;
  if (!sink_.Empty()) return;  // resumed by Tick once the pipeline takes the lines
  reading_ = true;
  idleSince_ = SteadyClock::now();
  auto self = shared_from_this();
  // Waits until the socket is readable, then reads into the listener's
  // buffer: a connection that waits holds no read buffer of its own.
  sock_.async_wait(tcp::socket::wait_read, [self](const boost::system::error_code& ec) {
    self->reading_ = false;
    if (self->ended_) return;
    if (ec) {
      if (self->timedOut_) {
        self->owner_.CountIdleClosed();
        self->end(util::Error("read tcp: i/o timeout"));
      } else {
        self->end(AsError(ec));
      }
      return;
    }
    std::vector<char>& buf = self->owner_.ReadBuffer();
    boost::system::error_code rec;
    const size_t n = self->sock_.read_some(asio::buffer(buf), rec);
    if (rec == asio::error::would_block || rec == asio::error::try_again) {
      self->read();  // woken without data
      return;
    }
    if (rec) {
      self->end(AsError(rec));
      return;
    }
    self->owner_.Source()->BytesRead.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
    self->sink_.Decoder().HandleInput(std::string_view(buf.data(), n));
    self->sink_.Flush();
    self->read();
  });
}

void Connection::end(const util::Error& err) {
  if (ended_) return;
  ended_ = true;
  owner_.Source()->Status.Error(err);
  if (err.message() != "EOF") {
    log::Warnf("Couldn't read message from connection: %v", err);
  }
  // The last line of a stream that ends without a line feed still counts.
  sink_.Decoder().FlushAll();
  sink_.Decoder().Stop();
  boost::system::error_code ignored;
  sock_.close(ignored);
  sink_.Flush();
}

void Connection::Close() {
  if (ended_) return;
  ended_ = true;
  sink_.Decoder().FlushAll();
  sink_.Decoder().Stop();
  boost::system::error_code ignored;
  sock_.close(ignored);
}

void Connection::Tick(SteadyClock::time_point now) {
  if (!ended_) sink_.Decoder().CheckFlush(now);
  if (sink_.Flush()) read();
  const auto timeout = owner_.IdleTimeout();
  if (reading_ && !ended_ && !timedOut_ && timeout > std::chrono::nanoseconds::zero() && now - idleSince_ >= timeout) {
    // The pending read ends with operation_aborted and closes the connection.
    timedOut_ = true;
    boost::system::error_code ignored;
    sock_.cancel(ignored);
  }
}

class UDPListener final : public Input {
 public:
  UDPListener(asio::io_context& io, pipeline::Provider& pp, std::shared_ptr<config::LogSource> source,
              const Options& opts)
      : io_(io), pp_(pp), source_(std::move(source)), opts_(opts), sock_(io) {
    port_ = static_cast<int>(source_->Config->Port);
    buf_.resize(static_cast<size_t>(opts_.frameSize) + 1);
  }

  void Start() override {
    log::Infof("Starting UDP forwarder on port: %d, with read buffer size: %d", port_, opts_.frameSize);
    if (auto err = open()) {
      log::Errorf("Can't start UDP forwarder on port %d: %v", port_, err);
      source_->Status.Error(err);
      return;
    }
    source_->Status.Success();
    receive();
  }

  void Tick(SteadyClock::time_point now) override {
    if (!sink_) return;
    if (!stopped_) sink_->Decoder().CheckFlush(now);
    if (sink_->Flush()) receive();
  }

  void Stop() override {
    log::Infof("Stopping UDP forwarder on port: %d", port_);
    stopped_ = true;
    boost::system::error_code ec;
    sock_.close(ec);
    if (sink_) {
      sink_->Decoder().Stop();
      sink_->FlushBlocking();
    }
  }

  const std::shared_ptr<config::LogSource>& Source() const override { return source_; }

 private:
  util::Error open() {
    boost::system::error_code ec;
    sock_.close(ec);
    udp::endpoint ep(udp::v6(), static_cast<unsigned short>(port_));
    ec = asioutil::OpenCloseOnExec(sock_, ep.protocol());
    if (!ec) sock_.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      sock_.close(ec);
      ep = udp::endpoint(udp::v4(), static_cast<unsigned short>(port_));
      ec = asioutil::OpenCloseOnExec(sock_, ep.protocol());
    }
    if (!ec) sock_.bind(ep, ec);
    if (ec) {
      boost::system::error_code ignored;
      sock_.close(ignored);
      return util::Errorf("listen udp :%d: %s", port_, ec.message());
    }
    if (!sink_) sink_ = std::make_unique<LineSink>(source_, pp_.NextPipelineChan(), opts_.decoderSettings);
    return {};
  }

  void receive() {
    if (stopped_ || receiving_ || !sink_ || !sink_->Empty() || !sock_.is_open()) return;
    receiving_ = true;
    sock_.async_receive(asio::buffer(buf_), [this](const boost::system::error_code& ec, size_t n) {
      receiving_ = false;
      if (stopped_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
      if (ec) {
        log::Infof("Resetting the UDP connection on port: %d", port_);
        if (auto err = open()) {
          log::Errorf("Could not reset the UDP connection on port %d: %v", port_, err);
          source_->Status.Error(err);
          return;
        }
        source_->Status.Success();
        receive();
        return;
      }
      std::string datagram(buf_.data(), n);
      FitDatagram(datagram, static_cast<size_t>(opts_.frameSize));
      source_->BytesRead.fetch_add(static_cast<int64_t>(datagram.size()), std::memory_order_relaxed);
      sink_->Decoder().HandleInput(datagram);
      sink_->Flush();
      receive();
    });
  }

  asio::io_context& io_;
  pipeline::Provider& pp_;
  std::shared_ptr<config::LogSource> source_;
  const Options& opts_;
  udp::socket sock_;
  int port_ = 0;
  std::vector<char> buf_;
  std::unique_ptr<LineSink> sink_;
  bool receiving_ = false;
  bool stopped_ = false;
};

}  // namespace

void FitDatagram(std::string& datagram, size_t frameSize) {
  if (datagram.size() > frameSize) {
    datagram.resize(frameSize + 1);
    datagram[frameSize] = '\n';
  } else if (!datagram.empty() && datagram.back() != '\n') {
    datagram.push_back('\n');
  }
}

Options OptionsFromConfig(const ::kelvane::config::Config& cfg) {
  Options o;
  o.frameSize = cfg.GetInt("logs_config.frame_size");
  if (o.frameSize <= 0) {
    log::Warnf("logs_config.frame_size must be above 0, got %d: using %d", o.frameSize, kDefaultFrameSize);
    o.frameSize = kDefaultFrameSize;
  }
  const util::Duration idle = cfg.GetDuration("logs_config.tcp_idle_timeout");
  o.idleTimeout =
      std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(idle), std::chrono::nanoseconds::zero());
  o.decoderSettings = decoder::SettingsFromConfig(cfg);
  return o;
}

class Launcher::Impl {
 public:
  Impl(config::LogSources& sources, pipeline::Provider& pp, Options opts)
      : pp_(pp),
        opts_(std::move(opts)),
        tcpAdded_(sources.GetAddedForType(std::string(config::kTCPType))),
        udpAdded_(sources.GetAddedForType(std::string(config::kUDPType))),
        tcpRemoved_(sources.GetRemovedForType(std::string(config::kTCPType))),
        udpRemoved_(sources.GetRemovedForType(std::string(config::kUDPType))),
        tick_(io_) {
    if (opts_.frameSize <= 0) {
      log::Warnf("logs_config.frame_size must be above 0, got %d: using %d", opts_.frameSize, kDefaultFrameSize);
      opts_.frameSize = kDefaultFrameSize;
    }
  }

  // The event loop starts with the first tcp or udp source.
  void Start() {
    if (started_.exchange(true)) return;
    sourcesThread_ = util::StartThread("logs-listen-src", [this] { watchSources(); });
  }

  void Stop() {
    if (!started_.load() || stopped_.exchange(true)) return;
    (void)stop_.Send(util::Signal{});
    sourcesThread_.join();
    if (!ioThread_.joinable()) return;  // no source ever came
    onLoop([this] {
      tick_.cancel();
      for (auto& in : inputs_) in->Stop();
      retire();
    });
    work_.reset();
    io_.stop();
    ioThread_.join();
    retired_.clear();
  }

  Stats stats_;

 private:
  // Runs `fn` on the event loop and waits for it.
  void onLoop(std::function<void()> fn) {
    std::promise<void> done;
    asio::post(io_, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  void scheduleTick() {
    tick_.expires_after(kTick);
    tick_.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      auto now = SteadyClock::now();
      for (auto& in : inputs_) in->Tick(now);
      scheduleTick();
    });
  }

  // On the sources task, as add and remove.
  void startLoop() {
    if (ioThread_.joinable()) return;
    work_.emplace(asio::make_work_guard(io_));
    scheduleTick();
    ioThread_ = util::StartThread("logs-listen", [this] { io_.run(); });
  }

  void add(const std::shared_ptr<config::LogSource>& src, bool tcp) {
    startLoop();
    onLoop([&] {
      std::unique_ptr<Input> in;
      if (tcp) {
        in = std::make_unique<TCPListener>(io_, pp_, src, opts_, stats_);
      } else {
        in = std::make_unique<UDPListener>(io_, pp_, src, opts_);
      }
      in->Start();
      inputs_.push_back(std::move(in));
    });
  }

  void remove(const std::shared_ptr<config::LogSource>& src) {
    if (!ioThread_.joinable()) return;  // nothing was added
    onLoop([&] {
      for (auto it = inputs_.begin(); it != inputs_.end(); ++it) {
        if ((*it)->Source() == src) {
          (*it)->Stop();
          retired_.push_back(std::move(*it));
          inputs_.erase(it);
          return;
        }
      }
    });
  }

  // Stopped inputs stay alive until the loop has ended, since handlers of
  // their cancelled operations may still run.
  void retire() {
    for (auto& in : inputs_) retired_.push_back(std::move(in));
    inputs_.clear();
  }

  void watchSources() {
    bool done = false;
    while (!done) {
      util::Select()
          .Recv(stop_, [&] { done = true; })
          .Recv(tcpAdded_,
                [&](std::optional<std::shared_ptr<config::LogSource>> s) {
                  if (s) add(*s, true);
                })
          .Recv(udpAdded_,
                [&](std::optional<std::shared_ptr<config::LogSource>> s) {
                  if (s) add(*s, false);
                })
          .Recv(tcpRemoved_,
                [&](std::optional<std::shared_ptr<config::LogSource>> s) {
                  if (s) remove(*s);
                })
          .Recv(udpRemoved_,
                [&](std::optional<std::shared_ptr<config::LogSource>> s) {
                  if (s) remove(*s);
                })
          .Wait();
    }
  }

  pipeline::Provider& pp_;
  Options opts_;
  config::SourceChan& tcpAdded_;
  config::SourceChan& udpAdded_;
  config::SourceChan& tcpRemoved_;
  config::SourceChan& udpRemoved_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  asio::steady_timer tick_;
  std::vector<std::unique_ptr<Input>> inputs_;   // event loop only
  std::vector<std::unique_ptr<Input>> retired_;  // event loop, then Stop after the loop
  util::Chan<util::Signal> stop_{0};
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  std::thread ioThread_;  // the sources task, then Stop once that has ended
  std::thread sourcesThread_;
};

Launcher::Launcher(config::LogSources& sources, pipeline::Provider& pipelineProvider, Options options)
    : impl_(std::make_unique<Impl>(sources, pipelineProvider, std::move(options))) {}

Launcher::~Launcher() { Stop(); }

void Launcher::Start() { impl_->Start(); }
void Launcher::Stop() { impl_->Stop(); }
const Stats& Launcher::GetStats() const { return impl_->stats_; }

}  // namespace kelvane::logs::input::listener
