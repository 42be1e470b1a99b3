/*
 * Loads a capture into one contiguous view, then serves its records and the tag state stored
 * behind them. NewTrafficCaptureReader maps or reads the file, replaces zstd data with its
 * decompressed form, and checks header and version before handing out the reader. Records flow
 * from NextRecordBytes through ReadNextMsg and ReadNext to Read, which paces them onto Traffic.
 * The read position is guarded by mu_, which Read leaves free while it waits or sends, so that
 * Shutdown can close the fuse and end the pass. ReadState works from the end of the contents and
 * does not touch that position.
 */
#include "pkg/zepstatsd/replay/reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <climits>
#include <memory>
#include <cstdio>
#include <cstring>
#include <thread>

#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/zepstatsd/replay/format.h"
#include "zephrel/model/v1/model.kv.h"

namespace kelvane::zepstatsd::replay {
namespace {

// Assembles the value bytewise, so neither alignment nor host byte order matters. The caller must
// ensure that four bytes exist at `at`. The casts come before the shifts because a byte promoted
// to int could overflow when shifted by 24.
uint32_t U32At(std::string_view b, size_t at) {
  const auto* u = reinterpret_cast<const uint8_t*>(b.data() + at);
  return static_cast<uint32_t>(u[0]) | static_cast<uint32_t>(u[1]) << 8 | static_cast<uint32_t>(u[2]) << 16 |
         static_cast<uint32_t>(u[3]) << 24;
}

// The file types told apart by their first bytes; the capture's own is
// "zephrel/capture" (extension "zep").
struct FileType {
  // Decides how loading goes on; empty means unrecognised, while `ext` ends up in the error text.
  const char* mime;
  const char* ext;
};
constexpr FileType kUnknown{"", "unknown"};

FileType Detect(std::string_view b) {
  // substr cuts at the end of the input, so contents shorter than a magic simply do not match.
  auto starts = [&](std::string_view magic) { return b.substr(0, magic.size()) == magic; };
  if (starts(std::string_view(reinterpret_cast<const char*>(kZstdMagic), 4))) return {"application/zstd", "zst"};
  if (IsCaptureHeader(b)) return {"zephrel/capture", "zep"};
  if (starts("\x1f\x8b\x08")) return {"application/gzip", "gz"};
  if (starts("PK\x03\x04")) return {"application/zip", "zip"};
  if (starts("BZh")) return {"application/x-bzip2", "bz2"};
  // The literal is split because a hex escape would swallow the 7 as another digit, and the length
  // is explicit because the magic ends in a zero byte.
  if (starts(std::string_view("\xFD" "7zXZ\x00", 6))) return {"application/x-xz", "xz"};
  if (starts("%PDF")) return {"application/pdf", "pdf"};
  if (starts("\x89PNG")) return {"image/png", "png"};
  if (starts("\x7f" "ELF")) return {"application/x-executable", "elf"};
  return kUnknown;
}

// The whole of a zstd stream, streaming into memory: never more than what
// it really decompresses to, and refused past kMaxContents.
std::expected<std::string, util::Error> Decompress(std::string_view in) {
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> z(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!z) return std::unexpected(util::Error("zstd: the decompressor could not be created"));
  std::string out;
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  const size_t chunk = ZSTD_DStreamOutSize();
  size_t left = 1;  // 0 once a frame is complete
  // Both conditions are needed: input may remain after a complete frame when several are
  // concatenated, and output may still be pending once the input is used up.
  while (src.pos < src.size || left != 0) {
    const size_t at = out.size();
    out.resize(at + chunk);
    ZSTD_outBuffer dst{out.data() + at, chunk, 0};
    left = ZSTD_decompressStream(z.get(), &dst, &src);
    // Trims the chunk to what was really produced, so the next round appends without a gap.
    out.resize(at + dst.pos);
    if (ZSTD_isError(left)) return std::unexpected(util::Error(std::string("zstd: ") + ZSTD_getErrorName(left)));
    if (out.size() > kMaxContents) {
      return std::unexpected(util::Error("capture file too large: its contents exceed 4 GiB"));
    }
    // No input left, no output produced and a frame still open means the data was cut short;
    // without this exit the loop would not end.
    if (dst.pos == 0 && src.pos == src.size && left != 0) {
      return std::unexpected(util::Error("zstd: unexpected end of the compressed data"));
    }
  }
  out.shrink_to_fit();
  return out;
}

// A function-local static is initialised on first use, even with several threads. The map from
// Pids() may be touched only with this mutex held.
util::Mutex& PidMu() {
  static util::Mutex mu;
  return mu;
}
std::map<int32_t, std::string>& Pids() {
  static std::map<int32_t, std::string> m;
  return m;
}

// Waits `ns`, or until `fuse` closes: false then.
bool Pace(int64_t ns, util::Chan<util::Signal>& fuse) {
  if (ns < 1000) {
    std::this_thread::yield();
    return !fuse.Closed();
  }
  bool fused = false;
  util::Select()
      .Recv(fuse, [&] { fused = true; })
      .Deadline(std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns))
      .Wait();
  return !fused;
}

}  // namespace

// One shared object, so the error ReadNext returns and the one a caller compares with are the
// same.
const util::Error& EndOfInput() {
  static const util::Error eof("EOF");
  return eof;
}

std::expected<std::unique_ptr<TrafficCaptureReader>, util::Error> NewTrafficCaptureReader(const std::string& path,
                                                                                        size_t depth, bool mmap) {
  std::unique_ptr<TrafficCaptureReader> r(new TrafficCaptureReader(depth));
  auto fail = [](util::Error err) {
    std::printf("Unable to map file: %s\n", err.message().c_str());
    return std::unexpected(err);
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(util::Error("open " + path + ": " + ErrnoText(errno)));
  UniqueFd file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(util::Error("stat " + path + ": " + ErrnoText(errno)));
  const auto size = static_cast<uint64_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file takes the read path and is then rejected as
  // unknown.
  if (mmap && size > 0) {
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return fail(util::Error("mmap " + path + ": " + ErrnoText(errno)));
    r->mapped_ = p;
    r->mappedSize_ = size;
    r->contents_ = std::string_view(static_cast<const char*>(p), size);
  } else {
    std::string data;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(util::Error("read " + path + ": " + ErrnoText(errno)));
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    r->owned_ = std::move(data);
    // Set after the move, since a short string keeps its bytes inside the string object itself.
    r->contents_ = r->owned_;
  }
  const FileType type = Detect(r->contents_);
  if (std::string_view(type.mime) == "application/zstd") {
    log::Debugf("capture file compressed with zstd");
    auto out = Decompress(r->contents_);
    if (!out) return std::unexpected(out.error());
    // The view still points at the compressed bytes here, so it is redirected to the new string
    // before the mapping is released. Clearing mapped_ keeps Close from unmapping twice, and makes
    // Mapped() false for a compressed capture.
    r->owned_ = std::move(*out);
    r->contents_ = r->owned_;
    if (r->mapped_ != nullptr) {
      ::munmap(r->mapped_, r->mappedSize_);
      r->mapped_ = nullptr;
    }
  } else if (std::string_view(type.mime).empty()) {
    return std::unexpected(util::Errorf("unknown capture file provided: %v", std::string(type.ext)));
  }
  if (r->contents_.size() > kMaxContents) {
    return std::unexpected(util::Error("capture file too large: its contents exceed 4 GiB"));
  }
  if (!IsCaptureHeader(r->contents_)) {
    return std::unexpected(util::Error("Cannot verify file version bad buffer or invalid file"));
  }
  // The low four bits are the version: F3 gives 3.
  r->version_ = static_cast<uint8_t>(r->contents_[4]) & 0x0F;
  if (r->version_ > kFormatVersion) return std::unexpected(util::Error("Unsupported file version"));
  {
    util::MutexLock l(r->mu_);
    r->offset_ = 8;
  }
  return r;
}

TrafficCaptureReader::~TrafficCaptureReader() { (void)Close(); }

// Moves past the length but not past the record; ReadNextMsg adds the record's size once it has
// decoded. With a 20-byte record at offset 8, the position goes to 12 here and to 32 there. The
// returned view points into contents_ and is valid until Close.
std::expected<std::string_view, util::Error> TrafficCaptureReader::NextRecordBytes() {
  const size_t size = contents_.size();
  if (offset_ + 4 > size) return std::unexpected(EndOfInput());
  const uint32_t n = U32At(contents_, offset_);
  offset_ += 4;
  if (n == 0 || static_cast<uint64_t>(offset_) + n > size) return std::unexpected(EndOfInput());
  std::string_view rec = contents_.substr(offset_, n);
  return rec;
}

util::Error TrafficCaptureReader::ReadNextMsg(pbgo::UnixZepstatsdMsg& out) {
  util::MutexLock l(mu_);
  auto rec = NextRecordBytes();
  if (!rec) return rec.error();
  out.Reset();
  if (util::Error err = out.Unmarshal(*rec)) return err;
  offset_ += static_cast<uint32_t>(rec->size());
  return {};
}

std::expected<ReplayRecord, util::Error> TrafficCaptureReader::ReadNext() {
  pbgo::UnixZepstatsdMsg m;
  if (util::Error err = ReadNextMsg(m)) return std::unexpected(err);
  ReplayRecord r;
  r.Timestamp = m.Timestamp;
  r.Pid = m.Pid;
  if (m.Payload) {
    r.Payload = std::move(*m.Payload);
    // A smaller PayloadSize cuts the payload, so 5 keeps five of eight bytes and 0 empties it; a
    // negative or larger one leaves it whole.
    if (m.PayloadSize >= 0 && static_cast<size_t>(m.PayloadSize) < r.Payload.size()) r.Payload.resize(m.PayloadSize);
  }
  return r;
}

// The channel belongs to the current pass. Read installs a new one, so ask again after each
// `ready` signal.
util::Chan<util::Signal>& TrafficCaptureReader::Done() {
  util::MutexLock l(mu_);
  if (!done_) {
    done_ = std::make_shared<util::Chan<util::Signal>>(0);
    done_->Close();
  }
  return *done_;
}

// Affects the pass whose fuse is installed; a call made before Read has set up does not stop that
// coming pass.
void TrafficCaptureReader::Shutdown() {
  util::MutexLock l(mu_);
  if (fuse_) fuse_->Close();
}

void TrafficCaptureReader::Read(util::Chan<util::Signal>* ready) {
  std::shared_ptr<util::Chan<util::Signal>> done;
  std::shared_ptr<util::Chan<util::Signal>> fuse;
  {
    util::MutexLock l(mu_);
    // The local copies keep this pass's channels alive even if the members are replaced.
    done_ = done = std::make_shared<util::Chan<util::Signal>>(0);
    fuse_ = fuse = std::make_shared<util::Chan<util::Signal>>(0);
    log::Debugf("Processing capture file of size: %d", static_cast<int64_t>(contents_.size()));
    offset_ = 8;
  }
  // Sent after the setup, so whoever waits for it finds this pass's channels in Done() and
  // Shutdown().
  if (ready != nullptr) ready->Send(util::Signal{});
  // Nanoseconds per unit of the recorded times.
  const int64_t unit = version_ >= 3 ? 1 : 1000000000;
  bool first = true;
  int64_t previous = 0;
  for (;;) {
    auto rec = ReadNext();
    if (!rec) {
      if (util::Is(rec.error(), EndOfInput())) {
        log::Debugf("Done reading capture file...");
      } else {
        log::Errorf("Error processing: %v", rec.error());
      }
      break;
    }
    // The first record goes out at once, as does one whose time does not advance. Version 3 times
    // 5000, 3000, 9000 give no wait, no wait, then 6000 ns, because `previous` also follows a step
    // backwards. In version 2 a gap of 2 means two seconds.
    if (!first && rec->Timestamp > previous) {
      const int64_t gap = rec->Timestamp - previous;
      const int64_t ns = gap > INT64_MAX / unit ? INT64_MAX : gap * unit;
      if (!Pace(ns, *fuse)) break;
    }
    first = false;
    previous = rec->Timestamp;
    bool sent = false;
    util::Select().Send(Traffic, std::move(*rec), [&](bool ok) { sent = ok; }).Recv(*fuse).Wait();
    // The send may win although the fuse is closed too; the second test ends the pass after that
    // record.
    if (!sent || fuse->Closed()) break;
  }
  done->Close();
}

std::expected<ReaderState, util::Error> TrafficCaptureReader::ReadState() {
  util::MutexLock l(mu_);
  if (version_ < 2) {
    return std::unexpected(
        util::Errorf("The replay file is version: %v and does not contain a tagger state", static_cast<int64_t>(version_)));
  }
  const size_t size = contents_.size();
  // The header check at loading guarantees at least 8 bytes until Close, so the subtraction cannot
  // wrap before then. With 100 bytes of contents and a length of 20, the state is bytes 76 to 95.
  const uint32_t s = U32At(contents_, size - 4);
  log::Debugf("State bytes to be read: %v", static_cast<int64_t>(s));
  ReaderState out;
  if (s == 0) return out;
  if (s > size - 4) {
    return std::unexpected(util::Errorf("state length %d exceeds the %d bytes before it", static_cast<int64_t>(s),
                                        static_cast<int64_t>(size - 4)));
  }
  out.raw = std::string(contents_.substr(size - 4 - s, s));
  pbgo::TaggerState st;
  if (util::Error err = st.Unmarshal(out.raw)) return std::unexpected(err);
  // Set after decoding has succeeded; a stored length of 0 returned earlier with it false.
  out.present = true;
  for (const auto& [pid, c] : st.PidMap) out.pidMap[pid] = c;
  for (const auto& [c, e] : st.State) out.containers.push_back(c);
  return out;
}

util::Error TrafficCaptureReader::Close() {
  util::MutexLock l(mu_);
  // Dropped first, because the view points into the string or the mapping released below. A second
  // call, such as the destructor's, finds nothing left to unmap.
  contents_ = {};
  owned_.clear();
  owned_.shrink_to_fit();
  if (mapped_ != nullptr) {
    const int rc = ::munmap(mapped_, mappedSize_);
    mapped_ = nullptr;
    if (rc != 0) return util::Error("munmap: " + ErrnoText(errno));
  }
  return {};
}

// Replaces the whole map instead of merging; PidMap hands out a copy, so readers hold no lock
// while using it.
void SetPidMap(const std::map<int32_t, std::string>& m) {
  util::MutexLock l(PidMu());
  Pids() = m;
}

std::map<int32_t, std::string> PidMap() {
  util::MutexLock l(PidMu());
  return Pids();
}

}  // namespace kelvane::zepstatsd::replay
