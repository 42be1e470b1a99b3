/*
 * Gathers statsd messages into packets and packets into lists, and sends the lists to a queue. An
 * Assembler joins messages with newlines in a packet taken from the pool and hands full or overdue
 * packets to a Buffer, which sends its list when it is full or overdue. Both are flushed either by
 * a thread of their own or by an owner that calls FlushIfDue. PoolManager decides when a packet's
 * last holder has let go, and Pool then keeps it for reuse. An Assembler calls into its Buffer
 * under its own lock, so the Buffer must outlive it and be closed after it.
 */
#include "pkg/zepstatsd/packets/packets.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/telemetry/telemetry.h"
#include "pkg/telemetry/utils/utils.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/thread.h"

namespace kelvane::zepstatsd::packets {
namespace {

constexpr char kSubsystem[] = "zepstatsd";

// The fields are never null: a metric that cannot be registered is replaced by a no-op one, so
// callers use them without a check.
struct Telemetry {
  std::shared_ptr<telemetry::Gauge> channelSize;
  std::shared_ptr<telemetry::Counter> flushTimer;
  std::shared_ptr<telemetry::Counter> flushFull;
  std::shared_ptr<telemetry::Counter> poolGet;
  std::shared_ptr<telemetry::Counter> poolPut;
  std::shared_ptr<telemetry::Gauge> poolUsage;
};

// Registered once per process, on first use.
const Telemetry& Tlm() {
  static const Telemetry t = [] {
    Telemetry t;
    t.channelSize =
        telemetry::NewGauge(kSubsystem, "packets_channel_size", {}, "Number of packets in the packets channel")
            .value_or(telemetry::NoOpGauge());
    t.flushTimer = telemetry::NewCounter(kSubsystem, "packets_buffer_flush_timer", {},
                                         "Count of packets buffer flush triggered by the timer")
                       .value_or(telemetry::NoOpCounter());
    t.flushFull = telemetry::NewCounter(kSubsystem, "packets_buffer_flush_full", {},
                                        "Count of packets buffer flush triggered because the buffer is full")
                      .value_or(telemetry::NoOpCounter());
    t.poolGet = telemetry::NewCounter(kSubsystem, "packet_pool_get", {}, "Count of get done in the packet pool")
                    .value_or(telemetry::NoOpCounter());
    t.poolPut = telemetry::NewCounter(kSubsystem, "packet_pool_put", {}, "Count of put done in the packet pool")
                    .value_or(telemetry::NoOpCounter());
    t.poolUsage = telemetry::NewGauge(kSubsystem, "packet_pool", {}, "Usage of the packet pool in zepstatsd")
                      .value_or(telemetry::NoOpGauge());
    return t;
  }();
  return t;
}

// Starts as a no-op histogram, so a Buffer can observe before InitTelemetry has run. The atomic
// pointer lets InitTelemetry swap in the real one while other threads are using it.
std::atomic<std::shared_ptr<telemetry::Histogram>>& ChannelLatency() {
  static std::atomic<std::shared_ptr<telemetry::Histogram>> h{telemetry::NewHistogramNoOp()};
  return h;
}

// A zero or negative period would make a ticker spin.
util::Duration SaneTimeout(util::Duration d) { return d > util::Duration::zero() ? d : std::chrono::milliseconds(100); }

}  // namespace

// Only the first call in the process has an effect; buckets passed by a later call are ignored. If
// registration fails, the no-op histogram stays in place.
void InitTelemetry(const std::optional<std::vector<double>>& buckets) {
  static std::once_flag once;
  std::call_once(once, [&] {
    std::vector<double> b = buckets.value_or(std::vector<double>{250, 500, 750, 1000, 10000});
    auto h = telemetry::NewHistogram(kSubsystem, "listener_channel_latency", {},
                                     "Time in nanoseconds to push a packets from a listeners to zepstatsd pipeline",
                                     std::move(b));
    if (h) ChannelLatency().store(*h);
  });
}

// ---- Pool ------------------------------------------------------------------

Pool::Pool(size_t buffer_size) : Pool(buffer_size, utils::IsEnabled(config::Global())) {}

Pool::Pool(size_t buffer_size, bool tlm_enabled) : size_(buffer_size), tlmEnabled_(tlm_enabled) {
  if (tlmEnabled_) Tlm();
}

// all_ holds packets that are in use as well as idle ones, so no packet may be touched once its
// pool is gone.
Pool::~Pool() {
  for (Packet* p : all_) delete p;
}

Packet* Pool::Get() {
  if (tlmEnabled_) {
    Tlm().poolGet->Inc();
    Tlm().poolUsage->Inc();
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!free_.empty()) {
      Packet* p = free_.back();
      free_.pop_back();
      // minIdle_ is the lowest number of idle packets since the last trim. TrimIdle takes it as
      // the number that could have been missing all that time without a new allocation.
      minIdle_ = std::min(minIdle_, free_.size());
      return p;
    }
    minIdle_ = 0;
  }
  // Allocated outside mu_, so that other callers of Get and Put do not wait for it.
  auto* p = new Packet();
  p->Buffer.assign(size_, 0);
  std::lock_guard<std::mutex> lk(allMu_);
  all_.insert(p);
  return p;
}

void Pool::Put(Packet* p) {
  if (p == nullptr) return;
  // Reset before the packet joins the free list, because another thread may take it as soon as the
  // lock is released. The bytes in Buffer are left as they were; Contents tells which of them
  // count.
  p->Origin.clear();
  p->Contents = {};
  p->Source = SourceType::UDP;
  if (tlmEnabled_) {
    Tlm().poolPut->Inc();
    Tlm().poolUsage->Add(-1);
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (free_.size() < kMaxIdle) {
      free_.push_back(p);
      return;
    }
  }
  // The free list is full, so the packet is deleted instead of kept.
  Forget(std::span<Packet* const>(&p, 1));
}

// The batch form of Put: packets are reset and counted first, and then one lock covers the whole
// list. Null entries are skipped in both passes. Those beyond kMaxIdle are collected and deleted
// after the lock is released.
void Pool::PutAll(std::span<Packet* const> packets) {
  size_t n = 0;
  for (Packet* p : packets) {
    if (p == nullptr) continue;
    p->Origin.clear();
    p->Contents = {};
    p->Source = SourceType::UDP;
    ++n;
  }
  if (n == 0) return;
  if (tlmEnabled_) {
    Tlm().poolPut->Add(static_cast<double>(n));
    Tlm().poolUsage->Add(-static_cast<double>(n));
  }
  std::vector<Packet*> extra;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (Packet* p : packets) {
      if (p == nullptr) continue;
      if (free_.size() < kMaxIdle) {
        free_.push_back(p);
      } else {
        extra.push_back(p);
      }
    }
  }
  Forget(extra);
}

void Pool::Forget(std::span<Packet* const> packets) {
  if (packets.empty()) return;
  {
    std::lock_guard<std::mutex> lk(allMu_);
    // Removed from all_ before the delete, or the destructor would delete the packet a second
    // time.
    for (Packet* p : packets) all_.erase(p);
  }
  for (Packet* p : packets) delete p;
}

// Deletes idle packets that were not needed since the last call and returns how many. If the idle
// count never fell below kKeepIdle + 5, five packets go; at kKeepIdle or below, none do.
size_t Pool::TrimIdle() {
  std::vector<Packet*> unused;
  {
    std::lock_guard<std::mutex> lk(mu_);
    const size_t spare = std::min(minIdle_, free_.size());
    if (spare > kKeepIdle) {
      const size_t n = spare - kKeepIdle;
      unused.assign(free_.end() - static_cast<std::ptrdiff_t>(n), free_.end());
      free_.resize(free_.size() - n);
    }
    // A new measuring period begins at the present idle count, from which each Get can lower it.
    minIdle_ = free_.size();
  }
  Forget(unused);
  return unused.size();
}

size_t Pool::Idle() const {
  std::lock_guard<std::mutex> lk(mu_);
  return free_.size();
}

size_t Pool::Made() const {
  std::lock_guard<std::mutex> lk(allMu_);
  return all_.size();
}

// ---- PoolManager -------------------------------------------------------------

// The release of a packet given a second holder (Hold): true when `p` is
// such a packet, which then goes back to the pool at its last release;
// false for a packet of one holder, left to the mode.
bool PoolManager::PutCounted(Packet* p) {
  if (p->holders.load(std::memory_order_acquire) == 0) return false;
  // fetch_sub returns the value before the subtraction. With two holders the first release sees 2
  // and leaves the packet alone; the second sees 1 and returns it to the pool, with the count back
  // at 0 for its next use.
  if (p->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) pool_->Put(p);
  return true;
}

// Outside passthru mode a packet without a holder count is released twice: the first call notes it
// in refs_, and the second finds it there and returns it to the pool.
void PoolManager::Put(Packet* p) {
  if (p == nullptr) return;
  if (PutCounted(p)) return;
  if (IsPassthru()) {
    pool_->Put(p);
    return;
  }
  // Shared among callers of Put, but it keeps out Flush, which takes rw_ exclusively before it
  // empties refs_.
  std::shared_lock<std::shared_mutex> rl(rw_);
  bool second = false;
  {
    std::lock_guard<std::mutex> lk(refsMu_);
    if (refs_.erase(p) > 0) {
      second = true;
    } else {
      refs_.insert(p);
    }
  }
  // Done after refsMu_ is released, so the set is not locked while the pool does its work.
  if (second) pool_->Put(p);
}

void PoolManager::PutAll(std::span<Packet* const> packets) {
  bool counted = false;
  for (Packet* p : packets) {
    if (p != nullptr && p->holders.load(std::memory_order_acquire) != 0) {
      counted = true;
      break;
    }
  }
  // The batch path returns each packet at once, which is right only in passthru mode and when no
  // packet has a holder count. A single counted packet sends the whole list through Put one by
  // one.
  if (IsPassthru() && !counted) {
    pool_->PutAll(packets);
    return;
  }
  for (Packet* p : packets) Put(p);
}

void PoolManager::SetPassthru(bool on) {
  if (on) {
    passthru_.store(1, std::memory_order_release);
    // The mode is stored first, so that callers who see it bypass refs_ instead of refilling the
    // set being emptied.
    Flush();
  } else {
    passthru_.store(0, std::memory_order_release);
  }
}

size_t PoolManager::Count() const {
  std::shared_lock<std::shared_mutex> rl(rw_);
  std::lock_guard<std::mutex> lk(refsMu_);
  return refs_.size();
}

void PoolManager::Flush() {
  std::unique_lock<std::shared_mutex> wl(rw_);
  std::unordered_set<Packet*> held;
  {
    std::lock_guard<std::mutex> lk(refsMu_);
    // Swapping empties refs_ in one step, so a packet handed back below is no longer noted as
    // waiting for a second release.
    held.swap(refs_);
  }
  for (Packet* p : held) pool_->Put(p);
}

// ---- Buffer ------------------------------------------------------------------

Buffer::Buffer(size_t buffer_size, util::Duration flush_timeout, PacketsChannel* output, PoolManager* release,
               util::Clock& clock, FlushDriver driver)
    : bufferSize_(std::max<size_t>(buffer_size, 1)),
      output_(output),
      release_(release),
      clock_(clock),
      timeout_(SaneTimeout(flush_timeout)),
      ownerDriven_(driver == FlushDriver::Owner) {
  packets_.reserve(bufferSize_);
  // Without a thread, a list that is not full leaves only when the owner calls FlushIfDue or
  // Close.
  if (ownerDriven_) return;
  // Run reads ticker_, so it has to be in place before the thread starts.
  ticker_ = clock.NewTicker(timeout_);
  task_ = util::StartThread("statsd-buffer", [this] { Run(); });
}

Buffer::~Buffer() { Close(); }

void Buffer::Append(Packet* p) {
  std::lock_guard<std::mutex> lk(m_);
  // Set only for the first packet of a list, so the timeout runs from the oldest packet and later
  // arrivals do not extend it.
  if (ownerDriven_ && packets_.empty()) heldSince_ = clock_.Now();
  packets_.push_back(p);
  if (closed_) {
    // No timer any more: hand it on at once rather than keep it.
    FlushLocked();
    return;
  }
  if (packets_.size() >= bufferSize_) {
    // m_ stays locked for as long as Send takes, so other callers of Append wait meanwhile and
    // lists enter the queue one at a time.
    FlushLocked();
    Tlm().flushFull->Inc();
  }
}

void Buffer::FlushLocked() {
  if (packets_.empty()) return;
  Packets sending;
  // The swap leaves packets_ empty and without storage; the reserve gives the next list room to
  // fill up without growing.
  sending.swap(packets_);
  packets_.reserve(bufferSize_);
  if (output_->Closed()) {
    // Nobody will read the queue any more: give the packets back.
    log::Debugf("zepstatsd: packet queue closed, %d packets returned to the pool", sending.size());
    if (release_ != nullptr) {
      for (Packet* p : sending) release_->Put(p);
    }
    return;
  }
  if (demand_ != nullptr) demand_->Queueing();
  // Reads the steady clock and not clock_, so the latency is real elapsed time even when another
  // clock was passed in.
  auto start = std::chrono::steady_clock::now();
  if (!output_->Send(std::move(sending))) {
    log::Debug("zepstatsd: packet queue closed while sending a list of packets");
  }
  auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  ChannelLatency().load()->Observe(static_cast<double>(took.count()));
  Tlm().channelSize->Set(static_cast<double>(output_->Len()));
}

// True means that packets are still waiting and the owner must call again; false means that none
// are left. With a timeout of 100 ms and a first packet at 0 ms, a call at 60 ms returns true, and
// one at 100 ms flushes and returns false.
bool Buffer::FlushIfDue(util::Time now) {
  std::lock_guard<std::mutex> lk(m_);
  if (packets_.empty()) return false;
  if (now - heldSince_ < timeout_) return true;
  FlushLocked();
  Tlm().flushTimer->Inc();
  return false;
}

void Buffer::Run() {
  bool done = false;
  while (!done) {
    util::Select()
        .Recv(ticker_.C(),
              [&] {
                std::lock_guard<std::mutex> lk(m_);
                FlushLocked();
                Tlm().flushTimer->Inc();
              })
        .Recv(close_, [&] { done = true; })
        .Wait();
  }
}

// May be called more than once, as the destructor calls it too. The thread is joined before m_ is
// taken, because its tick handler needs that lock and joining while holding it could wait forever.
void Buffer::Close() {
  std::call_once(closeOnce_, [this] {
    close_.Close();
    if (task_.joinable()) task_.join();
    ticker_.Stop();
    std::lock_guard<std::mutex> lk(m_);
    // Set under the lock together with the last flush, so a later Append sees it and sends its
    // packet at once.
    closed_ = true;
    FlushLocked();
  });
}

// ---- Assembler ------------------------------------------------------------------

Assembler::Assembler(util::Duration flush_timeout, Buffer* packets_buffer, PoolManager* shared_pool_manager,
                     SourceType source, util::Clock& clock, FlushDriver driver)
    : packetsBuffer_(packets_buffer),
      poolManager_(shared_pool_manager),
      source_(source),
      clock_(clock),
      timeout_(SaneTimeout(flush_timeout)),
      ownerDriven_(driver == FlushDriver::Owner) {
  packet_ = poolManager_->Get();
  if (ownerDriven_) return;
  ticker_ = clock.NewTicker(timeout_);
  task_ = util::StartThread("statsd-assemble", [this] { Run(); });
}

Assembler::~Assembler() { Close(); }

void Assembler::AddMessage(std::string_view message) {
  std::lock_guard<std::mutex> lk(mu_);
  AddLocked(message);
}

void Assembler::AddMessages(std::span<const std::string_view> messages) {
  std::lock_guard<std::mutex> lk(mu_);
  for (std::string_view m : messages) AddLocked(m);
}

void Assembler::AddLocked(std::string_view message) {
  // packet_ is null only after Close; a message that arrives later gets a packet of its own.
  if (packet_ == nullptr) packet_ = poolManager_->Get();
  const size_t cap = packet_->Buffer.size();
  if (packetLength_ == 0) {
    if (ownerDriven_) heldSince_ = clock_.Now();
    // A message longer than a packet is cut to the packet's capacity.
    const size_t n = std::min(message.size(), cap);
    std::memcpy(packet_->Buffer.data(), message.data(), n);
    packetLength_ = n;
  } else if (cap >= packetLength_ + 1 + message.size()) {
    // The sum counts the separator: with a capacity of 10 and 4 bytes stored, a message of 5 just
    // fits (4 + 1 + 5), while one of 6 starts a new packet.
    packet_->Buffer[packetLength_] = '\n';
    std::memcpy(packet_->Buffer.data() + packetLength_ + 1, message.data(), message.size());
    packetLength_ += message.size() + 1;
  } else {
    // Replaces packet_ with a fresh one. cap still applies, since the pool makes its packets with
    // the same buffer size.
    FlushLocked();
    if (ownerDriven_) heldSince_ = clock_.Now();
    const size_t n = std::min(message.size(), cap);
    std::memcpy(packet_->Buffer.data(), message.data(), n);
    packetLength_ = n;
  }
  if (closed_) {
    // Stopped: nothing will tick any more, so hand it on now.
    FlushLocked();
  }
}

void Assembler::FlushLocked() {
  if (packetLength_ == 0) return;
  // Contents is a view into the packet's own Buffer, so it is good only until the packet is
  // released and filled again.
  packet_->Contents = std::string_view(packet_->Buffer.data(), packetLength_);
  packet_->Source = source_;
  // The packet belongs to the buffer from here on, so a new one is taken before the next message
  // is written.
  packetsBuffer_->Append(packet_);
  packet_ = poolManager_->Get();
  packetLength_ = 0;
}

// Same contract as Buffer::FlushIfDue, but a flush here only moves the packet into the buffer,
// which applies its own timeout before sending.
bool Assembler::FlushIfDue(util::Time now) {
  std::lock_guard<std::mutex> lk(mu_);
  if (packetLength_ == 0) return false;
  if (now - heldSince_ < timeout_) return true;
  FlushLocked();
  return false;
}

void Assembler::Run() {
  bool done = false;
  while (!done) {
    util::Select()
        .Recv(ticker_.C(),
              [&] {
                std::lock_guard<std::mutex> lk(mu_);
                FlushLocked();
              })
        .Recv(close_, [&] { done = true; })
        .Wait();
  }
}

void Assembler::Close() {
  std::call_once(closeOnce_, [this] {
    close_.Close();
    if (task_.joinable()) task_.join();
    ticker_.Stop();
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    // Appends to packetsBuffer_, which must therefore still exist when the assembler is closed.
    FlushLocked();
    // The fresh packet taken by the flush is not needed any more.
    poolManager_->Put(packet_);
    // Makes a late AddMessage take a new packet instead of writing into the one just released.
    packet_ = nullptr;
  });
}

// ---- PacketManager ------------------------------------------------------------

PacketManager::PacketManager(size_t byte_size, size_t packet_count, util::Duration flush_timeout,
                             PacketsChannel* output, PoolManager* shared_pool_manager, util::Clock& clock)
    : PacketsBuffer(packet_count, flush_timeout, output, shared_pool_manager, clock),
      PacketAssembler(flush_timeout, &PacketsBuffer, shared_pool_manager, SourceType::NamedPipe, clock),
      bufferSize_(byte_size) {}

// The assembler goes first because its last flush adds a packet to the buffer; closing the buffer
// then sends that packet with the rest of its list.
void PacketManager::Close() {
  PacketAssembler.Close();
  PacketsBuffer.Close();
}

std::unique_ptr<PacketManager> NewPacketManagerFromConfig(const config::Config& cfg, PacketsChannel* output,
                                                          PoolManager* shared_pool_manager) {
  // Raised to at least 1 while still signed; a negative setting cast to size_t would become a huge
  // size.
  const int64_t byte_size = std::max<int64_t>(cfg.GetInt("zepstatsd_buffer_size"), 1);
  const int64_t count = std::max<int64_t>(cfg.GetInt("zepstatsd_packet_buffer_size"), 1);
  // Passed on unchecked, since the assembler and the buffer each replace a zero or negative
  // timeout with 100 ms.
  const util::Duration timeout = cfg.GetDuration("zepstatsd_packet_buffer_flush_timeout");
  return std::make_unique<PacketManager>(static_cast<size_t>(byte_size), static_cast<size_t>(count), timeout, output,
                                         shared_pool_manager);
}

}  // namespace kelvane::zepstatsd::packets
