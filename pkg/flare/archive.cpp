/*
 * Builds a flare: a zip of diagnostics gathered in a temporary folder. CreateArchive reserves the
 * output name first, Assemble fills a folder named after the host through an Entries object, and
 * PackInto compresses that tree and renames the result over the reserved file. ScrubbedFile is the
 * writer that masks text line by line, holding back lines that a multi-line rule has to see
 * together. A failed entry is mostly logged and skipped, while a failure of the temporary folder,
 * the local entries or the packing ends the flare and removes the reserved name.
 */
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "pkg/flare/flare_impl.h"
#include "pkg/util/context.h"
#include "pkg/util/hostname/hostname.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::flare {
namespace fs = std::filesystem;

namespace {

// The errno value comes in as an argument, read at the call site before the formatting here can
// change it.
util::Error ErrnoError(std::string_view what, const std::string& path, int err) {
  return util::Errorf("%s %s: %s", what, path, std::strerror(err));
}

// Every character an API key may hold, as the flare's own rule lists them.
constexpr char kAPIKeyRule[] = R"(api_key\s*:\s*[a-zA-Z0-9\\\/\^\]\[\(\){}!|%:;"~><=#@$_\-\+]+)";

}  // namespace

// Builds the scrubber in three layers: the whole-key rule, the default rules, then the keys named
// in flare_stripped_keys. An error from that last list is logged and does not stop the flare.
scrubber::Scrubber NewArchiveScrubber(const config::Config& cfg) {
  scrubber::Scrubber s = scrubber::New();
  // The whole-key rule runs first: after the default rules a key already
  // shows as stars and its last five characters, which it would not match.
  if (auto re = scrubber::Compile(kAPIKeyRule)) {
    s.AddReplacer(scrubber::SingleLine, scrubber::Replacer{.Regex = *re, .Repl = "api_key: ********"});
  }
  scrubber::AddDefaultReplacers(s);
  const auto stripped = cfg.GetStringSlice("flare_stripped_keys");
  if (util::Error err = scrubber::AddStrippedKeys(s, stripped)) {
    (void)log::Warnf("flare_stripped_keys ignored in the flare: %v", err);
  }
  return s;
}

// Turns a host name into one path component: each run of other characters becomes a single
// underscore and the result is cut to 32 bytes, so "web 01..eu" gives "web_01_eu". Dots and
// slashes cannot survive, which keeps the folder inside the temporary one. An empty name stays
// empty, and the caller has to replace it.
std::string CleanDirectoryName(std::string_view name) {
  std::string out;
  bool inRun = false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    // An underscore in the input counts as an ordinary character and ends a run, so "a_ b" gives
    // "a__b".
    if (ok) {
      out += c;
      inRun = false;
    } else if (!inRun) {
      out += '_';
      inRun = true;
    }
  }
  if (out.size() > 32) out.resize(32);
  return out;
}

// Stamps the name with local time and its offset from UTC, with dashes where the usual notation
// has colons. An offset of zero is written as Z.
std::string ArchiveFileName(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &tm);
  std::string zone = "Z";
  if (tm.tm_gmtoff != 0) {
    const long off = tm.tm_gmtoff;
    // The sign is split off before dividing. An offset of -12600 seconds gives a = 12600, so 3
    // hours and 1800 / 60 = 30 minutes, written "-03-30".
    const long a = off < 0 ? -off : off;
    zone = util::Sprintf("%s%02d-%02d", off < 0 ? "-" : "+", a / 3600, (a % 3600) / 60);
  }
  return std::string("zephrel-agent-") + stamp + zone + ".zip";
}

// Scans from the end and returns the last dot with what follows it: "a.tar.gz" gives ".gz". A
// separator met first ends the search, so "conf.d/file" gives "". A name such as ".profile" is all
// extension.
std::string Extension(std::string_view name) {
  for (size_t i = name.size(); i > 0; i--) {
    const char c = name[i - 1];
    if (c == '/' || c == '\\') return "";
    if (c == '.') return std::string(name.substr(i - 1));
  }
  return "";
}

// Gives the extension in front of the last one: "agent.log.1" loses ".1" and yields ".log". A name
// with a single extension yields "".
std::string GetFirstSuffix(std::string_view name) {
  const std::string ext = Extension(name);
  return Extension(name.substr(0, name.size() - ext.size()));
}

// Accepts 1 to 255 ASCII letters, digits, dots, underscores and dashes, with no dot in front. That
// rules out "..", and any slash, so an accepted name is one path component.
bool IsPlainProfileName(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.size() > 255) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// ---- ScrubbedFile ------------------------------------------------------------------

std::expected<std::unique_ptr<ScrubbedFile>, util::Error> ScrubbedFile::Create(const std::string& path,
                                                                               const scrubber::Scrubber* s) {
  // O_NOFOLLOW makes the open fail when the last component is a link, and 0600 keeps a newly
  // created file private to its owner. An existing file is emptied and keeps its mode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(ErrnoError("open", path, errno));
  return std::unique_ptr<ScrubbedFile>(new ScrubbedFile(fd, s));
}

ScrubbedFile::~ScrubbedFile() {
  if (fd_ >= 0) (void)Close();  // best effort: callers that care close first
}

// write() may take only part of the buffer, so the loop resumes at `off` and retries when a signal
// interrupts it. out_ is cleared only once all of it is written.
util::Error ScrubbedFile::FlushOut() {
  size_t off = 0;
  while (off < out_.size()) {
    const ssize_t n = ::write(fd_, out_.data() + off, out_.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Errorf("write: %s", std::strerror(errno));
    }
    off += static_cast<size_t>(n);
  }
  out_.clear();
  return {};
}

namespace {

// Matches an optional indent, the key, optional blanks and then a colon. "community_strings :"
// opens a list; "community_strings_v2:" does not, because the next character is an underscore.
bool StartsList(std::string_view line) {
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string_view::npos || !line.substr(i).starts_with("community_strings")) return false;
  i = line.find_first_not_of(" \t", i + std::string_view("community_strings").size());
  return i != std::string_view::npos && line[i] == ':';
}

// A blank line has no first character to test and so counts as no item, which ends an open list in
// Emit.
bool IsListItem(std::string_view line) {
  const size_t i = line.find_first_not_of(" \t");
  return i != std::string_view::npos && line[i] == '-';
}

}  // namespace

// Scrubs the held lines as one text, because a multi-line rule has to see the block from its first
// line to its last. The state goes back to kNone so that the next line can open a new block.
util::Error ScrubbedFile::EndBlock() {
  out_ += s_->ScrubMultiLine(held_);
  held_.clear();
  block_ = Block::kNone;
  return out_.size() >= 64 * 1024 ? FlushOut() : util::Error{};
}

// One line (or a piece of a very long one) through the single-line rules.
// Lines that may belong to a block a multi-line rule masks (a key in armour
// form, a list of community strings) are held until the block ends, then
// scrubbed together; a block that grows past kMaxPending goes out as it is.
util::Error ScrubbedFile::Emit(std::string_view text, bool newline) {
  if (!s_) {
    out_ += text;
    if (newline) out_ += '\n';
    return out_.size() >= 64 * 1024 ? FlushOut() : util::Error{};
  }
  std::string line = s_->ScrubLine(text);
  // The line that ends a list is not part of it. It falls through to the checks below and may open
  // a block itself, as a second community_strings line right after a list does.
  if (block_ == Block::kList && !IsListItem(line)) {
    if (util::Error err = EndBlock()) return err;
  }
  if (block_ == Block::kNone) {
    if (line.find("-----BEGIN ") != std::string::npos) {
      block_ = Block::kArmour;
    } else if (StartsList(line)) {
      block_ = Block::kList;
    }
  }
  if (block_ == Block::kNone) {
    out_ += line;
    if (newline) out_ += '\n';
    return out_.size() >= 64 * 1024 ? FlushOut() : util::Error{};
  }
  held_ += line;
  if (newline) held_ += '\n';
  if (block_ == Block::kArmour) {
    // The end marker counts only with its closing dashes. end + 9 skips "-----END ", which is nine
    // characters, so a marker that is cut short keeps the block open until the rest arrives.
    const size_t end = held_.find("-----END ");
    if (end != std::string::npos && held_.find("-----", end + 9) != std::string::npos) return EndBlock();
  }
  if (held_.size() >= kMaxPending) {
    out_ += held_;
    held_.clear();
    block_ = Block::kNone;
  }
  return out_.size() >= 64 * 1024 ? FlushOut() : util::Error{};
}

// Cuts the input into lines however it is chunked. A tail without a line break waits in pending_
// for the next call: Write("ab") and then Write("c\nd") emits "abc" and keeps "d" until another
// line break or Close(). With no scrubber the bytes go straight to the buffer.
util::Error ScrubbedFile::Write(std::string_view data) {
  if (fd_ < 0) return util::Error("write on a closed file");
  if (!s_) {
    out_ += data;
    return out_.size() >= 64 * 1024 ? FlushOut() : util::Error{};
  }
  while (!data.empty()) {
    const size_t nl = data.find('\n');
    if (nl == std::string_view::npos) {
      pending_ += data;
      // Bounds the memory that one endless line can take. The piece is emitted with newline =
      // false, so the output gains no line break that the input lacks.
      if (pending_.size() >= kMaxPending) {
        if (util::Error err = Emit(pending_, false)) return err;
        pending_.clear();
      }
      return {};
    }
    // A line that lies wholly inside `data` is passed on as a view; only a line split across calls
    // is joined in pending_.
    if (pending_.empty()) {
      if (util::Error err = Emit(data.substr(0, nl), true)) return err;
    } else {
      pending_ += data.substr(0, nl);
      if (util::Error err = Emit(pending_, true)) return err;
      pending_.clear();
    }
    data.remove_prefix(nl + 1);
  }
  return {};
}

util::Error ScrubbedFile::CopyFrom(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the regular-file check
  // below then refuses it.
  const int in = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return ErrnoError("open", path, errno);
  struct stat st {};
  // Checks the open descriptor rather than the path, so the file tested is the very one that is
  // read.
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return util::Errorf("%s is not a regular file", path);
  }
  std::string buf(256 * 1024, '\0');
  util::Error result;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = ErrnoError("read", path, errno);
      break;
    }
    if (n == 0) break;
    if (util::Error err = Write(std::string_view(buf.data(), static_cast<size_t>(n)))) {
      result = err;
      break;
    }
  }
  ::close(in);
  // The output stays open and is not flushed here. A last line without a line break remains in
  // pending_, and text written next would be joined to it.
  return result;
}

// The order matters: the unfinished line goes first because it may belong to the held block, then
// the block is scrubbed, then the buffer is written. The descriptor is closed even after an error,
// and the first error is the one returned. A second call does nothing, so the destructor may
// follow an explicit Close().
util::Error ScrubbedFile::Close() {
  if (fd_ < 0) return {};
  util::Error err;
  if (!pending_.empty()) {
    err = Emit(pending_, false);
    pending_.clear();
  }
  if (!err && block_ != Block::kNone) err = EndBlock();
  if (!err) err = FlushOut();
  if (::close(fd_) != 0 && !err) err = util::Errorf("close: %s", std::strerror(errno));
  fd_ = -1;
  return err;
}

// Creates the folders above `path` one level at a time, readable by the owner only: "/a/b/c.txt"
// makes /a and then /a/b. The last component is never created, and folders that exist keep their
// mode.
util::Error EnsureParentDirsExist(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  if (parent.empty()) return {};
  std::string cur;
  for (const auto& part : parent) {
    cur = cur.empty() ? part.string() : (fs::path(cur) / part).string();
    // The root stays in `cur` as the prefix for the next parts but needs no mkdir.
    if (part == "/") continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError("mkdir", cur, errno);
  }
  return {};
}

// ---- Packing ---------------------------------------------------------------------

namespace {

// Call this before zip_discard(): the message is read from the handle, which the discard frees.
util::Error ZipError(zip_t* za, std::string_view what) { return util::Errorf("%s: %s", what, zip_strerror(za)); }

// The files are compressed by a few workers, each into a part archive of
// its own; the archive then takes their compressed data as it is.
constexpr size_t kPackWorkers = 3;
// Deflate's own default level (libzip's default would be the slowest, 9).
constexpr zip_uint32_t kDeflateLevel = 6;

// One entry of the tree. `part` has a meaning only for files; folders carry no data and go
// straight into the final archive.
struct Item {
  fs::path path;
  std::string name;  // "<host>/..." ("/" at the end for a folder)
  bool dir = false;
  size_t part = 0;  // the part archive that holds it
};

// Names are relative to tempDir, so they begin with the host folder, and the work archives beside
// that folder are not listed. symlink_status does not follow links, so links and special files are
// left out. Sorting makes the order independent of the file system and puts a folder before its
// contents, as "h/a/" sorts before "h/a/x".
std::expected<std::vector<Item>, util::Error> ListTree(const std::string& tempDir, const std::string& host) {
  std::vector<Item> items;
  std::error_code ec;
  const fs::path base(tempDir);
  for (fs::recursive_directory_iterator it(base / host, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    const std::string name = it->path().lexically_relative(base).generic_string();
    if (fs::is_directory(st)) {
      items.push_back(Item{it->path(), name + "/", true});
    } else if (fs::is_regular_file(st)) {
      items.push_back(Item{it->path(), name, false});
    }
  }
  if (ec) return std::unexpected(util::Errorf("cannot walk %s: %s", tempDir, ec.message()));
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
  return items;
}

// Deflates the files of `items` given to `part` into the archive `path`.
util::Error CompressPart(const std::vector<Item>& items, size_t part, const std::string& path) {
  int zerr = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &zerr);
  if (!za) return util::Errorf("cannot create %s (libzip error %d)", path, zerr);
  for (const Item& it : items) {
    if (it.dir || it.part != part) continue;
    // This only sets up the source. The data is read and deflated in zip_close() below, so the
    // files have to stay in place until then, and a read error shows up there.
    zip_source_t* src = zip_source_file(za, it.path.c_str(), 0, -1);
    if (!src) {
      util::Error err = ZipError(za, "cannot read " + it.path.string());
      zip_discard(za);
      return err;
    }
    const zip_int64_t idx = zip_file_add(za, it.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      // The archive takes ownership of a source only when the add succeeds; after a failure it is
      // still ours to free.
      zip_source_free(src);
      util::Error err = ZipError(za, "cannot add " + it.name);
      zip_discard(za);
      return err;
    }
    if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, kDeflateLevel) < 0) {
      util::Error err = ZipError(za, "cannot compress " + it.name);
      zip_discard(za);
      return err;
    }
  }
  if (zip_close(za) != 0) {
    // A failed zip_close() leaves the handle valid, so the message can be read from it and the
    // handle still has to be discarded.
    util::Error err = ZipError(za, "cannot write " + path);
    zip_discard(za);
    return err;
  }
  return {};
}

// Splits the files over the workers, waits for the part archives, then merges them into `za` in
// name order. The opened parts are handed back in `opened` because `za` reads from them when it is
// closed; the caller releases them after that. `opened` must come in empty, as its index serves as
// the part number.
util::Error AddTree(zip_t* za, const std::string& tempDir, const std::string& host, std::vector<zip_t*>& opened) {
  auto items = ListTree(tempDir, host);
  if (!items) return items.error();
  // The largest files first, each to the part with the least so far.
  std::vector<size_t> order;
  for (size_t i = 0; i < items->size(); i++) {
    if (!(*items)[i].dir) order.push_back(i);
  }
  // Sizes are read once, before the sort, so that the comparison stays consistent even if a file
  // changes meanwhile.
  std::vector<uintmax_t> sizes(items->size(), 0);
  for (size_t i : order) {
    std::error_code ec;
    sizes[i] = fs::file_size((*items)[i].path, ec);
  }
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });
  // No more parts than files, and at least one, so that min_element below has an element to
  // return.
  const size_t parts = std::max<size_t>(1, std::min(kPackWorkers, order.size()));
  std::vector<uintmax_t> load(parts, 0);
  for (size_t i : order) {
    // With sizes 50, 30, 20 and 10 the first three files go to parts 0, 1 and 2, giving loads of
    // 51, 31 and 21; the fourth joins part 2. A tie goes to the lowest part.
    const size_t p = static_cast<size_t>(std::min_element(load.begin(), load.end()) - load.begin());
    (*items)[i].part = p;
    // The extra 1 gives empty files a weight. Three files of size 0 move the loads through 1,0,0
    // and 1,1,0 to 1,1,1; without it all three would land in part 0 and the other part archives
    // would have nothing in them.
    load[p] += sizes[i] + 1;
  }
  std::vector<std::string> partPaths(parts);
  std::vector<util::Error> errs(parts);
  {
    std::vector<std::thread> workers;
    for (size_t p = 0; p < parts; p++) {
      partPaths[p] = (fs::path(tempDir) / ("part-" + std::to_string(p) + ".zip")).string();
      // No lock is needed: the part numbers are set before the threads start, both vectors already
      // have their full size, and each worker touches only its own slots. `p` is captured by value
      // because the loop goes on changing it.
      workers.push_back(util::StartThread("flare-pack", [&, p] { errs[p] = CompressPart(*items, p, partPaths[p]); }));
    }
    for (auto& w : workers) w.join();
  }
  for (const util::Error& e : errs) {
    if (e) return e;
  }
  for (size_t p = 0; p < parts; p++) {
    // With no files the single part got no entries, and libzip leaves no file behind for an empty
    // archive, so there is nothing to open.
    if (order.empty()) break;
    int zerr = 0;
    zip_t* src = zip_open(partPaths[p].c_str(), ZIP_RDONLY, &zerr);
    if (!src) return util::Errorf("cannot read %s (libzip error %d)", partPaths[p], zerr);
    opened.push_back(src);
  }
  for (const Item& it : *items) {
    if (it.dir) {
      if (zip_dir_add(za, it.name.c_str(), ZIP_FL_ENC_UTF_8) < 0) return ZipError(za, "cannot add " + it.name);
      continue;
    }
    zip_t* part = opened[it.part];
    // Compares the names as stored, without any conversion of their encoding.
    const zip_int64_t from = zip_name_locate(part, it.name.c_str(), ZIP_FL_ENC_RAW);
    if (from < 0) return util::Errorf("%s is missing from its part archive", it.name);
    // The compressed data is taken over without being inflated again.
    zip_source_t* src = zip_source_zip(za, part, static_cast<zip_uint64_t>(from), ZIP_FL_COMPRESSED, 0, -1);
    if (!src) return ZipError(za, "cannot take " + it.name);
    if (zip_file_add(za, it.name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(src);
      return ZipError(za, "cannot add " + it.name);
    }
  }
  return {};
}

}  // namespace

// Claims a name by creating an empty file under it: "x.zip", then "x-1.zip", "x-2.zip" and so on
// up to kMaxArchiveSuffix. The file holds the name until PackInto renames the archive over it; a
// caller that gives up has to remove it.
std::expected<std::string, util::Error> ReserveArchive(const std::string& dir, std::string_view name) {
  if (util::Error err = EnsureParentDirsExist((fs::path(dir) / "x").string())) return std::unexpected(err);
  const std::string ext = Extension(name);
  const std::string_view stem = name.substr(0, name.size() - ext.size());
  std::string path;
  for (int n = 0; n <= kMaxArchiveSuffix; n++) {
    path = (fs::path(dir) / (n == 0 ? std::string(name) : util::Sprintf("%s-%d%s", stem, n, ext))).string();
    // Never through what exists there (a file, a link planted in a shared
    // folder): the name is taken fresh or the next one is tried.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    // A link (dangling or not) is EEXIST with O_EXCL too: the next name.
    if (errno != EEXIST) return std::unexpected(ErrnoError("cannot create the archive", path, errno));
  }
  // Reached only when every candidate was taken; the message names the last one tried.
  return std::unexpected(ErrnoError("cannot create the archive", path, EEXIST));
}

// Builds the archive inside tempDir and moves it into place at the end, so the reserved path holds
// either the empty placeholder or the finished archive. rename() works only within one file
// system, so both paths must be on the same one. On any error the reserved file is removed.
util::Error PackInto(const std::string& tempDir, const std::string& host, const std::string& reservedPath) {
  const std::string work = (fs::path(tempDir) / "archive.zip").string();
  int zerr = 0;
  zip_t* za = zip_open(work.c_str(), ZIP_CREATE | ZIP_EXCL, &zerr);
  util::Error err;
  if (!za) {
    // A failed zip_open() returns no handle to ask for a message, only a code, which a temporary
    // zip_error_t turns into text.
    zip_error_t ze;
    zip_error_init_with_code(&ze, zerr);
    err = util::Errorf("cannot create %s: %s", work, zip_error_strerror(&ze));
    zip_error_fini(&ze);
  } else {
    std::vector<zip_t*> parts;
    err = AddTree(za, tempDir, host, parts);
    if (err) {
      zip_discard(za);
    } else if (zip_close(za) != 0) {
      err = ZipError(za, "cannot write the archive");
      zip_discard(za);
    }
    // The parts go last, on success and on failure alike: until `za` is closed or discarded, its
    // sources still refer to them.
    for (zip_t* p : parts) zip_discard(p);
  }
  // The mode is set before the rename, so the archive does not appear under its final name with
  // wider permissions.
  if (!err && ::chmod(work.c_str(), 0600) != 0) err = ErrnoError("chmod", work, errno);
  // Over the empty file the flare created: the name stays its own.
  if (!err && ::rename(work.c_str(), reservedPath.c_str()) != 0) err = ErrnoError("rename", reservedPath, errno);
  if (err) ::unlink(reservedPath.c_str());
  return err;
}

// Packs to a fixed name. Where ReserveArchive moves on to the next suffix, an existing file here
// is an error, and it is left untouched.
util::Error Pack(const std::string& tempDir, const std::string& host, const std::string& archivePath) {
  if (util::Error err = EnsureParentDirsExist(archivePath)) return err;
  // The archive's name is taken first, so that nothing that exists there
  // (a file, a link planted in a shared folder) is ever written through.
  const int reserved = ::open(archivePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (reserved < 0) return ErrnoError("cannot create the archive", archivePath, errno);
  ::close(reserved);
  return PackInto(tempDir, host, archivePath);
}

// ---- Assembly ----------------------------------------------------------------------

namespace {

std::expected<std::string, util::Error> MakeTempDir() {
  unsigned char rnd[10];
  if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) {
    return std::unexpected(util::Errorf("getrandom: %s", std::strerror(errno)));
  }
  std::string hex;
  // Ten random bytes give 20 hex digits, and mkdtemp() then replaces the six X's that follow them.
  for (unsigned char b : rnd) hex += util::Sprintf("%02x", static_cast<int>(b));
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(util::Errorf("no temporary folder: %s", ec.message()));
  std::string templ = (tmp / (hex + "XXXXXX")).string();
  // mkdtemp() writes the chosen name into `templ` itself, so the string returned is the real path.
  // It creates the folder with access for the owner only.
  if (::mkdtemp(templ.data()) == nullptr) return std::unexpected(ErrnoError("mkdtemp", templ, errno));
  return templ;
}

// Runs one entry writer and logs its failure with `line`.
void Run(util::Error err, std::string_view line, bool warn = false) {
  // The writer has already run by now, as its call is the argument. Entries are therefore written
  // in the order of the Run() lines, and a failure ends here in the log.
  if (!err) return;
  if (warn) {
    (void)log::Warnf(line, err);
  } else {
    (void)log::Errorf(line, err);
  }
}

// Takes the text of four entries from callbacks. An unset callback or an error result is logged
// with the line of that entry, and the loop goes on with the next one.
void RunInAgent(Entries& e, const InAgentSources& src) {
  struct Item {
    const std::function<std::expected<std::string, util::Error>()>* fn;
    const char* entry;
    const char* line;
  };
  const Item items[] = {{&src.status, "status.log", "Could not zip status: %s"},
                        {&src.configCheck, "config-check.log", "Could not zip config check: %s"},
                        {&src.taggerList, "tagger-list.json", "Could not zip tagger list: %s"},
                        {&src.workloadList, "workload-list.log", "Could not zip workload list: %s"}};
  for (const Item& it : items) {
    if (!*it.fn) {
      Run(util::Errorf("no source for %s", it.entry), it.line);
      continue;
    }
    auto text = (*it.fn)();
    if (!text) {
      Run(text.error(), it.line);
      continue;
    }
    Run(e.WriteText(it.entry, *text, &e.flareScrubber), it.line);
  }
}

// Takes the place of RunInAgent for a local flare: an empty entry named "local", and explanations
// in place of the status and the config check. When agentError is given, its text replaces both.
// Unlike the entries that go through Run(), a write error here ends the flare.
util::Error WriteLocalEntries(Entries& e, const std::optional<util::Error>& agentError) {
  if (util::Error err = e.WriteText("local", "", nullptr)) return err;
  std::string status = "unable to get the status of the agent, is it running?";
  std::string check = "unable to get loaded checks config, is the agent running?";
  if (agentError) {
    status = check = util::Sprintf("unable to contact the agent to retrieve flare: %s", *agentError);
  }
  if (util::Error err = e.WriteText("status.log", status, &e.flareScrubber)) return err;
  return e.WriteText("config-check.log", check, &e.flareScrubber);
}

// Writes the entries that local and in-agent flares share. Each call stands alone, so one failure
// costs its own entry and a log line.
void RunCommonEntries(Entries& e, config::Config& cfg, const std::map<std::string, std::string>& searchPaths,
                      const ContainerEngineSource& engine) {
  Run(e.ZipConfigFiles(searchPaths), "Could not zip config: %s");
  Run(e.ZipExpVar(), "Could not zip exp var: %s");
  if (cfg.GetBool("deepsense_config.enabled")) Run(e.ZipDeepsenseStats(), "Could not zip deepsense exp var stats: %s");
  Run(e.ZipDiagnose(), "Could not zip diagnose: %s");
  Run(e.CopyFile((fs::path(cfg.GetString("logs_config.run_path")) / "registry.json").string(), "registry.json",
                 &e.flareScrubber),
      "Could not zip registry.json: %s", true);
  Run(e.CopyFile((fs::path(cfg.GetString("run_path")) / "version-history.json").string(), "version-history.json",
                 &e.flareScrubber),
      "Could not zip version-history.json: %s");
  Run(e.ZipSecrets(), "Could not zip secrets: %s");
  Run(e.ZipEnvvars(), "Could not zip env vars: %s");
  Run(e.ZipInventories(), "Could not zip inventories metadata payload: %s");
  Run(e.ZipMetadataV5(), "Could not zip v5 metadata payload: %s");
  Run(e.ZipHealth(), "Could not zip health check: %s");
  const std::string debug = "http://127.0.0.1:" + cfg.GetString("expvar_port");
  if (cfg.GetBool("telemetry.enabled")) {
    Run(e.ZipHTTPCallContent("telemetry.log", debug + "/telemetry"), "Could not collect telemetry metrics: %s");
  }
  Run(e.ZipHTTPCallContent("stack_traces.log", debug + "/debug/pprof/goroutine?debug=2"),
      "Could not collect the stack traces of the agent's threads: %s");
  if (!e.EnvironmentValue("DOCKER_KEL_AGENT").empty()) {
    Run(e.ZipDockerSelfInspect(engine), "Could not zip docker inspect: %s");
  }
  Run(e.ZipDockerPs(engine), "Could not zip docker ps: %s");
  Run(e.ZipTypeperfData(), "Could not write typeperf data: %s");
  Run(e.ZipLodctrOutput(), "Could not write lodctr data: %s");
  Run(e.ZipCounterStrings(), "Could not write counter strings: %s");
  Run(e.ZipEventLogs(), "Could not export Windows event logs: %s");
  Run(e.ZipServiceStatus(), "Could not export Windows driver status: %s");
}

std::expected<std::string, util::Error> Assemble(config::Config& cfg, const ArchiveOptions& opts,
                                                 const std::string& archivePath) {
  auto tempDir = MakeTempDir();
  if (!tempDir) return std::unexpected(tempDir.error());
  struct Cleanup {
    std::string dir;
    // Runs on each return path. After a success the archive has already been moved out of the
    // folder. The error_code overload reports a failure without throwing, and the result is
    // ignored.
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{*tempDir};

  std::string host = "unknown";
  if (auto hn = hostname::GetHostnameData(util::Background())) host = CleanDirectoryName(hn->Hostname);
  // The host must not be empty: ListTree would then walk the temporary folder itself, and the
  // entry names would lose their leading folder.
  if (host.empty()) host = "unknown";
  Entries e(cfg, *tempDir, host);
  if (::mkdir(e.Path("").c_str(), 0700) != 0) return std::unexpected(ErrnoError("mkdir", e.Path(""), errno));

  if (opts.local) {
    if (util::Error err = WriteLocalEntries(e, opts.agentError)) return std::unexpected(err);
  } else {
    RunInAgent(e, opts.inAgent);
  }
  const std::map<std::string, std::string> searchPaths{
      {"", cfg.GetString("confd_path")},
      {"dist", (fs::path(opts.distPath) / "conf.d").string()},
      {"checksd", opts.pythonChecksPath},
  };
  RunCommonEntries(e, cfg, searchPaths, opts.containerEngine);
  // Flushed before the log files are copied, so that the copies can hold the lines logged so far,
  // failures of the entries above included.
  log::Flush();
  for (const std::string& logFile : opts.logFiles) Run(e.ZipLogFiles(logFile), "Could not zip logs: %s");
  const std::string used = cfg.ConfigFileUsed();
  // With no configuration file there is no folder to look in, so an error is made up here and
  // logged the same way as a failed copy.
  Run(used.empty()
          ? util::Error("no configuration file in use")
          : e.CopyFile((fs::path(used).parent_path() / "install_info").string(), "install_info", &e.flareScrubber),
      "Could not zip install_info: %s");
  if (opts.profiles) Run(e.ZipProfiles(*opts.profiles), "Could not zip performance profile: %s");
  if (util::Error err = PackInto(*tempDir, host, archivePath)) return std::unexpected(err);
  return archivePath;
}

}  // namespace

std::expected<std::string, util::Error> CreateArchive(config::Config& cfg, const ArchiveOptions& opts) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  // The name is taken at the start (the time-stamp is the flare's start),
  // with a suffix when a flare of the same second has it.
  auto archivePath = ReserveArchive(tmp.string(), ArchiveFileName(std::time(nullptr)));
  if (!archivePath) return std::unexpected(archivePath.error());
  auto made = Assemble(cfg, opts, *archivePath);
  // Leaves no empty placeholder behind when Assemble fails early. If PackInto has removed it
  // already, this call just fails and its result is ignored.
  if (!made) ::unlink(archivePath->c_str());
  return made;
}

}  // namespace kelvane::flare
