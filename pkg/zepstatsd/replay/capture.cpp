#include "pkg/zepstatsd/replay/capture.h"

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "pkg/config/config.h"
#include "pkg/tagger/tagger.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"
#include "pkg/zepstatsd/packets/packets.h"
#include "zephrel/model/v1/model.kv.h"

namespace kelvane::zepstatsd::replay {

// ---- CaptureSink --------------------------------------------------------------

CaptureSink::CaptureSink(int fd, bool compressed) : fd_(fd) {
  if (!compressed) return;
  z_ = ZSTD_createCCtx();
  if (z_ != nullptr) ZSTD_CCtx_setParameter(z_, ZSTD_c_compressionLevel, 5);
}

CaptureSink::~CaptureSink() {
  if (z_ != nullptr) ZSTD_freeCCtx(z_);
}

util::Error CaptureSink::Out(const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return util::Error("write: " + ErrnoText(errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

util::Error CaptureSink::Compress(const char* p, size_t n, bool end) {
  if (z_ == nullptr) return util::Error("zstd: the compressor could not be created");
  ZSTD_inBuffer in{p, n, 0};
  for (;;) {
    ZSTD_outBuffer out{zout_, sizeof(zout_), 0};
    const size_t left = ZSTD_compressStream2(z_, &out, &in, end ? ZSTD_e_end : ZSTD_e_continue);
    if (ZSTD_isError(left)) return util::Error(std::string("zstd: ") + ZSTD_getErrorName(left));
    if (util::Error err = Out(zout_, out.pos)) return err;
    if (end ? left == 0 : in.pos == in.size) return {};
  }
}

util::Error CaptureSink::Write(std::string_view b) {
  if (n_ + b.size() > kBufferSize) {
    if (util::Error err = Flush()) return err;
    if (b.size() >= kBufferSize) return Compressed() ? Compress(b.data(), b.size(), false) : Out(b.data(), b.size());
  }
  std::memcpy(buf_ + n_, b.data(), b.size());
  n_ += b.size();
  return {};
}

util::Error CaptureSink::Flush() {
  if (n_ == 0) return {};
  const size_t n = n_;
  n_ = 0;
  return Compressed() ? Compress(buf_, n, false) : Out(buf_, n);
}

util::Error CaptureSink::CloseCompressor() {
  if (!Compressed()) return {};
  return Compress(nullptr, 0, true);
}

// ---- TrafficCaptureWriter -----------------------------------------------------

namespace {

// The default lookup: the process's tagger.
EntityLookup TaggerLookup();

void PutU32(char* b, uint32_t v) {
  b[0] = static_cast<char>(v);
  b[1] = static_cast<char>(v >> 8);
  b[2] = static_cast<char>(v >> 16);
  b[3] = static_cast<char>(v >> 24);
}

}  // namespace

TrafficCaptureWriter::TrafficCaptureWriter(const config::Config& cfg, size_t depth, EntityLookup lookup)
    : cfg_(cfg), lookup_(lookup ? std::move(lookup) : TaggerLookup()), traffic_(depth) {}

TrafficCaptureWriter::~TrafficCaptureWriter() = default;

std::expected<Location, util::Error> TrafficCaptureWriter::ValidateLocation(const std::string& path) {
  std::string location = path;
  if (location.empty()) location = cfg_.GetString("zepstatsd_capture_path");
  if (location.empty()) location = cfg_.GetString("run_path") + "/zsd_capture";
  return OpenLocation(location, !path.empty());
}

util::Error TrafficCaptureWriter::RegisterSharedPoolManager(packets::PoolManager* m) {
  util::MutexLock l(mu_);
  if (sharedPacketPoolManager_ != nullptr) return util::Error("OOB Pool Manager already registered with the writer");
  sharedPacketPoolManager_ = m;
  return {};
}

util::Error TrafficCaptureWriter::RegisterOOBPoolManager(packets::PoolManager* m) {
  util::MutexLock l(mu_);
  if (oobPacketPoolManager_ != nullptr) return util::Error("OOB Pool Manager already registered with the writer");
  oobPacketPoolManager_ = m;
  return {};
}

std::expected<std::string, util::Error> TrafficCaptureWriter::Path() const {
  util::MutexLock l(mu_);
  if (path_.empty()) return std::unexpected(util::Error("No file set in writer"));
  return path_;
}

void TrafficCaptureWriter::RequestStop() {
  {
    util::MutexLock l(mu_);
    stopRequested_ = true;
  }
  StopCapture();
}

util::Error TrafficCaptureWriter::WriteHeader() {
  if (util::Error err = sink_->Write(std::string_view(reinterpret_cast<const char*>(kHeader), sizeof(kHeader)))) {
    return util::Errorf("Capture file header could not be fully written to buffer: %w", err);
  }
  return {};
}

std::expected<size_t, util::Error> TrafficCaptureWriter::Write(std::string_view data) {
  char len[4];
  PutU32(len, static_cast<uint32_t>(data.size()));
  if (util::Error err = sink_->Write(std::string_view(len, 4))) return std::unexpected(err);
  if (util::Error err = sink_->Write(data)) return std::unexpected(err);
  return data.size() + 4;
}

util::Error TrafficCaptureWriter::WriteNext(const CaptureBuffer& b) {
  // The payload goes from the packet's buffer into the file's buffer: the
  // encoding around it is all that is built here.
  head_.clear();
  tail_.clear();
  char len[4];
  PutU32(len, static_cast<uint32_t>(EncodedSize(b.Pb)));
  head_.append(len, 4);
  EncodeAround(b.Pb, head_, tail_);
  if (util::Error err = sink_->Write(head_)) return err;
  if (util::Error err = sink_->Write(b.Pb.Payload)) return err;
  return sink_->Write(tail_);
}

util::Error TrafficCaptureWriter::ProcessMessage(CaptureBuffer& b) {
  util::MutexLock l(mu_);
  util::Error err = sink_ ? WriteNext(b) : util::Error("No file set in writer");
  if (!err) written_.fetch_add(1, std::memory_order_relaxed);
  if (!err && !b.ContainerID.empty()) taggerState_[b.Pid] = b.ContainerID;
  // The packet goes back even when the record could not be written.
  if (sharedPacketPoolManager_ != nullptr && b.Buff != nullptr) sharedPacketPoolManager_->Put(b.Buff);
  b.Buff = nullptr;
  return err;
}

std::expected<size_t, util::Error> TrafficCaptureWriter::WriteState() {
  pbgo::TaggerState state;
  for (const auto& [pid, container] : taggerState_) {
    state.PidMap[pid] = container;
  }
  for (const auto& [pid, container] : taggerState_) {
    auto entity = lookup_(container);
    if (!entity) {
      log::Warnf("There was no entity for container id: %v present in the tagger", container);
      continue;
    }
    const size_t sep = entity->ID.find("://");
    if (sep == std::string::npos) {
      log::Warnf("unable to compute valid EntityID for %v", container);
      continue;
    }
    pbgo::Entity e;
    e.Id.mut().Prefix = entity->ID.substr(0, sep);
    e.Id.mut().Uid = entity->ID.substr(sep + 3);
    e.HighCardinalityTags = entity->HighCardinalityTags;
    e.OrchestratorCardinalityTags = entity->OrchestratorCardinalityTags;
    e.LowCardinalityTags = entity->LowCardinalityTags;
    e.StandardTags = entity->StandardTags;
    state.State[container] = std::move(e);
  }
  log::Debugf("Going to write STATE: %v", state.Json());
  const std::string raw = state.Marshal();
  char marker[4] = {0, 0, 0, 0};
  if (util::Error err = sink_->Write(std::string_view(marker, 4))) return std::unexpected(err);
  util::Error stateErr = sink_->Write(raw);
  char len[4];
  PutU32(len, static_cast<uint32_t>(raw.size()));
  if (util::Error err = sink_->Write(std::string_view(len, 4))) return std::unexpected(err);
  if (stateErr) return std::unexpected(stateErr);
  return raw.size() + 8;
}

bool TrafficCaptureWriter::OpenFile(Location& loc, bool compressed) {
  util::MutexLock l(mu_);
  location_ = loc.path;
  const std::string name = util::Sprintf("zephrel-capture-%d", static_cast<int64_t>(std::time(nullptr)));
  const int fd = ::openat(loc.dir.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    log::Errorf("There was an issue starting the capture: %v ",
                "open " + loc.path + "/" + name + ": " + ErrnoText(errno));
    return false;
  }
  file_ = UniqueFd(fd);
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(loc.path + "/" + name, ec);
  path_ = ec ? loc.path + "/" + name : abs.lexically_normal().string();
  sink_ = std::make_unique<CaptureSink>(fd, compressed);
  shutdown_ = std::make_shared<util::Chan<util::Signal>>(0);
  ongoing_ = true;
  ongoingFlag_.store(true, std::memory_order_release);
  if (util::Error err = WriteHeader()) {
    log::Errorf("There was an issue writing the capture file header: %v ", err);
    sink_.reset();
    file_ = UniqueFd();
    ongoing_ = false;
    ongoingFlag_.store(false, std::memory_order_release);
    return false;
  }
  // A packet now goes back to its pool only once the parser and the writer
  // are both done with it.
  if (sharedPacketPoolManager_ != nullptr) sharedPacketPoolManager_->SetPassthru(false);
  if (oobPacketPoolManager_ != nullptr) oobPacketPoolManager_->SetPassthru(false);
  if (stopRequested_) shutdown_->Close();
  return true;
}

void TrafficCaptureWriter::Capture(Location loc, util::Duration d, bool compressed) {
  log::Debugf("Starting capture...");
  if (!OpenFile(loc, compressed)) return;
  std::shared_ptr<util::Chan<util::Signal>> shutdown;
  {
    util::MutexLock l(mu_);
    shutdown = shutdown_;
  }
  Record(d, shutdown);
  log::Debugf("Capture shutting down");
  {
    util::MutexLock l(mu_);
    shutdown_.reset();
  }
  Drain();
  Finish();
}

// Writes what arrives until the stop signal; the duration's end stops it.
void TrafficCaptureWriter::Record(util::Duration d, const std::shared_ptr<util::Chan<util::Signal>>& shutdown) {
  log::Debugf("Capture will be stopped after %v", d);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  bool timerDone = false;
  for (;;) {
    bool stop = false;
    std::optional<CaptureBatch> got;
    util::Select sel;
    sel.RecvInto(traffic_, &got).Recv(*shutdown, [&] { stop = true; });
    if (!timerDone) {
      sel.Deadline(deadline, [&] {
        timerDone = true;
        StopCapture();
      });
    }
    sel.Wait();
    if (got) {
      bool failed = false;
      for (CaptureBuffer& b : *got) {
        if (util::Error err = ProcessMessage(b); err && !failed) {
          failed = true;
          log::Errorf("There was an issue writing the captured message to disk, stopping capture: %v", err);
          StopCapture();
        }
      }
    }
    if (stop) return;
  }
}

// What was handed over before the stop: a hand-over that finds the stop
// signal closed gives up, so nothing arrives after this.
void TrafficCaptureWriter::Drain() {
  while (auto batch = traffic_.TryRecv()) {
    for (CaptureBuffer& b : *batch) {
      if (util::Error err = ProcessMessage(b)) {
        log::Errorf("There was an issue writing the captured message to disk, the message will be dropped: %v", err);
      }
    }
  }
}

void TrafficCaptureWriter::Finish() {
  util::MutexLock l(mu_);
  if (auto n = WriteState(); !n) {
    log::Warnf("There was an issue writing the capture state, capture file may be corrupt: %v", n.error());
  } else {
    log::Warnf("Wrote %d bytes for capture tagger state", static_cast<int64_t>(*n));
  }
  if (util::Error err = sink_->Flush()) {
    log::Errorf("There was an error flushing the underlying writer while stopping the capture: %v", err);
  }
  if (util::Error err = sink_->CloseCompressor()) {
    log::Errorf("There was an error closing the underlying zstd writer while stopping the capture: %v", err);
  }
  sink_.reset();
  file_ = UniqueFd();  // its close error is ignored
  ongoing_ = false;
  ongoingFlag_.store(false, std::memory_order_release);
}

void TrafficCaptureWriter::StopCapture() {
  util::MutexLock l(mu_);
  if (!ongoing_) return;
  if (sharedPacketPoolManager_ != nullptr) sharedPacketPoolManager_->SetPassthru(true);
  if (oobPacketPoolManager_ != nullptr) oobPacketPoolManager_->SetPassthru(true);
  if (shutdown_ && shutdown_->Close()) log::Debugf("Capture was stopped");
}

bool TrafficCaptureWriter::Enqueue(CaptureBuffer b) {
  CaptureBatch batch;
  batch.push_back(std::move(b));
  return Enqueue(batch);
}

bool TrafficCaptureWriter::Enqueue(CaptureBatch& batch) {
  std::shared_ptr<util::Chan<util::Signal>> shutdown;
  {
    util::MutexLock l(mu_);
    if (!ongoing_ || !shutdown_) return false;
    shutdown = shutdown_;
  }
  if (shutdown->Closed()) return false;
  bool sent = false;
  util::Select().SendFrom(traffic_, &batch, [&](bool ok) { sent = ok; }).Recv(*shutdown).Wait();
  return sent;
}

namespace {

EntityLookup TaggerLookup() {
  return [](const std::string& container) { return tagger::GetEntity("container_id://" + container); };
}

}  // namespace

// ---- TrafficCapture -----------------------------------------------------------

TrafficCapture::TrafficCapture(const config::Config& cfg, EntityLookup lookup)
    : writer_(std::make_unique<TrafficCaptureWriter>(
          cfg, static_cast<size_t>(std::max<int64_t>(0, cfg.GetInt("zepstatsd_capture_depth"))), std::move(lookup))) {}

TrafficCapture::~TrafficCapture() { Stop(); }

bool TrafficCapture::IsOngoing() const { return writer_->IsOngoing(); }

util::Error TrafficCapture::Start(const std::string& path, util::Duration d, bool compressed) {
  util::MutexLock l(mu_);
  if (running_.load() || writer_->IsOngoing()) return util::Error("Ongoing capture in progress");
  if (stopped_) return util::Error("zepstatsd is not running");
  auto loc = writer_->ValidateLocation(path);
  if (!loc) return loc.error();
  if (task_.joinable()) task_.join();  // the last capture's task, ended
  running_.store(true);
  auto held = std::make_shared<Location>(std::move(*loc));
  task_ = util::StartThread("statsd-capture", [this, held, d, compressed] {
    writer_->Capture(std::move(*held), d, compressed);
    running_.store(false);
  });
  return {};
}

void TrafficCapture::Stop() {
  util::MutexLock l(mu_);
  stopped_ = true;
  writer_->RequestStop();
  if (task_.joinable()) task_.join();
}

std::expected<std::string, util::Error> TrafficCapture::Path() const { return writer_->Path(); }

}  // namespace kelvane::zepstatsd::replay
