// Received statsd bytes on their way from the listeners to the workers.
//
//   Pool pool(8192);                          // packets with 8 KiB buffers
//   PoolManager mgr(&pool);                   // pass-through by default
//   util::Chan<Packets> queue(1024);
//   Buffer buf(32, 100ms, &queue, &mgr);      // lists of up to 32 packets
//   Assembler asm_(100ms, &buf, &mgr, SourceType::UDP);
//   asm_.AddMessage(datagram);                // joined with "\n" into packets
//   ...
//   asm_.Close(); buf.Close();                // both hand on what they hold
//
// A packet belongs to exactly one holder at a time: the assembler or a
// listener while it is filled, the buffer until its list is sent, then the
// worker that receives the list, which gives it back to the pool manager.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "pkg/zepstatsd/packets/reader_demand.h"

#include "pkg/util/chan.h"
#include "pkg/util/clock.h"
#include "pkg/util/duration.h"

namespace kelvane::config {
class Config;
}  // namespace kelvane::config

namespace kelvane::zepstatsd::packets {

// The kind of listener that filled a packet.
enum class SourceType : uint8_t { UDP = 0, UDS = 1, NamedPipe = 2 };

// One received datagram, or several small messages joined by line feeds.
struct Packet {
  // The bytes still to be read, inside Buffer. The worker consumes it
  // message by message.
  std::string_view Contents;
  // Fixed size, the pool's buffer size.
  std::vector<char> Buffer;
  // Container identity of the sender; empty means none.
  std::string Origin;
  SourceType Source = SourceType::UDP;
  // 0: one holder, the pool manager's mode decides when it returns.
  // Otherwise the holders that still hold it (PoolManager::Hold): the
  // packet goes back to its pool at the release of the last. Only
  // PoolManager touches it.
  std::atomic<uint32_t> holders{0};
};

// The unit carried by the packet queue. Once sent, the list and its
// packets belong to the receiver.
using Packets = std::vector<Packet*>;

// The packet queue: bounded, a send waits while it is full.
using PacketsChannel = util::Chan<Packets>;

// Where objects of one kind come from and go back to.
template <class T>
class GenericPool {
 public:
  virtual ~GenericPool() = default;
  virtual T* Get() = 0;
  virtual void Put(T* obj) = 0;
  // Every object of `objs` back at once (nullptr entries are skipped).
  virtual void PutAll(std::span<T* const> objs) {
    for (T* o : objs) Put(o);
  }
};

// A thread-safe pool of packets with buffers of one size. It owns every
// packet it ever made: packets still out when the pool is destroyed are
// freed with it, so the pool must outlive every holder.
class Pool final : public GenericPool<Packet> {
 public:
  // The telemetry switch is read from the process-wide configuration.
  explicit Pool(size_t buffer_size);
  Pool(size_t buffer_size, bool tlm_enabled);
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A packet with empty Contents, empty Origin and a buffer of the pool's
  // size (zeroed when new).
  Packet* Get() override;
  // Nothing for nullptr. Clears the Origin and keeps the packet for reuse.
  void Put(Packet* p) override;
  // As Put for each, under one lock.
  void PutAll(std::span<Packet* const> packets) override;

  size_t BufferSize() const { return size_; }
  // Packets kept for reuse right now.
  size_t Idle() const;
  // Packets made and not yet freed (idle or out).
  size_t Made() const;

  // At most this many idle packets are kept; more are freed.
  static constexpr size_t kMaxIdle = 4096;
  // Idle packets TrimIdle always keeps.
  static constexpr size_t kKeepIdle = 64;

  // Frees the idle packets no Get needed since the previous call (the
  // fewest idle at any moment since then), keeping kKeepIdle; returns how
  // many it freed. Called now and then, it gives back what a burst of
  // traffic made while leaving a steady stream its packets.
  size_t TrimIdle();

 private:
  // Frees `packets`, taken out of the idle ones or never put there.
  void Forget(std::span<Packet* const> packets);

  const size_t size_;
  const bool tlmEnabled_;
  // The idle packets, under a lock held only to take or put one: a
  // listener takes its packets here, and the record of every packet is
  // kept under a lock of its own, taken only when a packet is made or
  // freed (a trim's many at once).
  mutable std::mutex mu_;
  std::vector<Packet*> free_;
  // The fewest packets idle since the last TrimIdle.
  size_t minIdle_ = 0;
  mutable std::mutex allMu_;
  std::unordered_set<Packet*> all_;
};

// Returns a packet to its pool only when every holder has released it. In
// pass-through mode (the default) every release returns it at once; with
// pass-through off (while a traffic capture holds packets too) the first
// release keeps it and the second returns it.
//
// A packet given a second holder with Hold (the capture's writer) counts
// its own releases, in either mode: it returns at its second release, and
// SetPassthru's Flush never returns it early. Held by count, a packet a
// worker still parses cannot go back to the pool when the capture stops
// before the worker is done, nor return twice.
class PoolManager {
 public:
  explicit PoolManager(GenericPool<Packet>* pool, bool passthru = true) : pool_(pool), passthru_(passthru ? 1 : 0) {}
  PoolManager(const PoolManager&) = delete;
  PoolManager& operator=(const PoolManager&) = delete;

  Packet* Get() { return pool_->Get(); }
  // Adds a holder to `p`, before it is handed to the second one: `p` then
  // goes back at its second Put.
  // Called by its only holder.
  void Hold(Packet* p) { p->holders.store(2, std::memory_order_relaxed); }
  void Put(Packet* p);
  // As Put for each (a worker's whole list at once).
  void PutAll(std::span<Packet* const> packets);
  bool IsPassthru() const { return passthru_.load(std::memory_order_acquire) == 1; }
  // On: every packet still held goes back to the pool (Flush).
  void SetPassthru(bool on);
  // Packets released once and held for their second holder.
  size_t Count() const;
  // Returns every held packet to the pool.
  void Flush();

 private:
  bool PutCounted(Packet* p);

  GenericPool<Packet>* pool_;
  std::atomic<uint32_t> passthru_;
  mutable std::shared_mutex rw_;  // shared: Put and Count; exclusive: Flush
  mutable std::mutex refsMu_;     // guards refs_ among concurrent Put calls
  std::unordered_set<Packet*> refs_;
};

// Who keeps the flush timeout of a Buffer or an Assembler: its own task on
// a ticker, or its owner, calling FlushIfDue whenever it wakes (a listener
// that wakes often anyway, with a read time-out while something is held:
// no task, no ticker and no wake-ups of their own).
enum class FlushDriver : uint8_t { Ticker, Owner };

// Gathers packets into lists and sends each list on the packet queue when
// it holds `buffer_size` packets or when the flush timer ticks.
class Buffer {
 public:
  // `release` (may be null) takes back the packets of a list that could not
  // be sent because the queue was closed.
  Buffer(size_t buffer_size, util::Duration flush_timeout, PacketsChannel* output, PoolManager* release = nullptr,
         util::Clock& clock = util::RealClock(), FlushDriver driver = FlushDriver::Ticker);
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Adds one packet; sends the list at once when it is full (waiting while
  // the queue is full).
  void Append(Packet* p);
  // Tells `demand` (may be null) of each list sent, so that the first of
  // the queue's readers starts with the traffic. Before the first Append.
  void SetReaderDemand(ReaderDemand* demand) { demand_ = demand; }
  // FlushDriver::Owner: sends the list when its first packet came at least
  // the flush timeout before `now`. True while packets are still held.
  bool FlushIfDue(util::Time now);
  // Ends the flush task and sends what is still gathered, so nothing held
  // here is lost at stop. Calling it again does nothing.
  void Close();

 private:
  void FlushLocked();
  void Run();

  const size_t bufferSize_;
  PacketsChannel* output_;
  PoolManager* release_;
  ReaderDemand* demand_ = nullptr;
  util::Clock& clock_;
  const util::Duration timeout_;
  const bool ownerDriven_;
  util::Time heldSince_{};  // guarded by m_: when packets_ got its first
  util::Ticker ticker_;
  util::Chan<util::Signal> close_{0};
  std::mutex m_;
  Packets packets_;
  bool closed_ = false;  // guarded by m_
  std::once_flag closeOnce_;
  std::thread task_;
};

// Joins small messages (datagrams, pipe reads) into one packet, separated
// by line feeds, and hands full packets to a Buffer.
class Assembler {
 public:
  Assembler(util::Duration flush_timeout, Buffer* packets_buffer, PoolManager* shared_pool_manager, SourceType source,
            util::Clock& clock = util::RealClock(), FlushDriver driver = FlushDriver::Ticker);
  ~Assembler();
  Assembler(const Assembler&) = delete;
  Assembler& operator=(const Assembler&) = delete;

  // Copies the message into the current packet (at most the buffer's size
  // of it when the packet is empty), sending the packet first when the
  // message does not fit after its content.
  void AddMessage(std::string_view message);
  // As AddMessage for each of `messages` in order, under one lock (a
  // listener's whole read at once).
  void AddMessages(std::span<const std::string_view> messages);
  // FlushDriver::Owner: hands the packet on when its first message came at
  // least the flush timeout before `now`. True while a message is held.
  bool FlushIfDue(util::Time now);
  // Ends the flush task and hands the packet being filled to the buffer,
  // so nothing held here is lost at stop. Calling it again does nothing.
  void Close();

 private:
  void FlushLocked();
  void AddLocked(std::string_view message);
  void Run();

  Buffer* packetsBuffer_;
  PoolManager* poolManager_;
  const SourceType source_;
  util::Clock& clock_;
  const util::Duration timeout_;
  const bool ownerDriven_;
  util::Time heldSince_{};  // guarded by mu_: when the packet got its first
  util::Ticker ticker_;
  util::Chan<util::Signal> close_{0};
  std::mutex mu_;
  Packet* packet_ = nullptr;  // guarded by mu_
  size_t packetLength_ = 0;   // guarded by mu_
  bool closed_ = false;       // guarded by mu_
  std::once_flag closeOnce_;
  std::thread task_;
};

// The buffer and the assembler of the named-pipe listener.
class PacketManager {
 public:
  PacketManager(size_t byte_size, size_t packet_count, util::Duration flush_timeout, PacketsChannel* output,
                PoolManager* shared_pool_manager, util::Clock& clock = util::RealClock());
  // A new zeroed read buffer of the packet size.
  std::vector<char> CreateBuffer() const { return std::vector<char>(bufferSize_, 0); }
  size_t BufferSize() const { return bufferSize_; }
  // Closes the assembler, then the buffer.
  void Close();

  Buffer PacketsBuffer;
  Assembler PacketAssembler;

 private:
  size_t bufferSize_;
};

// Reads zepstatsd_buffer_size, zepstatsd_packet_buffer_size and
// zepstatsd_packet_buffer_flush_timeout.
std::unique_ptr<PacketManager> NewPacketManagerFromConfig(const config::Config& cfg, PacketsChannel* output,
                                                          PoolManager* shared_pool_manager);

// Creates the "listener_channel_latency" histogram with `buckets` (none: 250,
// 500, 750, 1000, 10000 ns). Until then its observations are discarded.
// Only the first call counts.
void InitTelemetry(const std::optional<std::vector<double>>& buckets);

}  // namespace kelvane::zepstatsd::packets
