/*
 * Converts the remote-configuration messages between their structs and three outside forms:
 * MessagePack, JSON for stored configurations, and protobuf bytes. For MessagePack, each message
 * has a writer that appends a map with a fixed key order, a size bound used to reserve space, and
 * one decoder template that serves both the in-memory and the stream reader. The decoders share
 * one map loop, which passes each key to the message's own handler, then to the three XXX_
 * members, and skips what neither knows. Errors gain the path of keys and list indexes on their
 * way out. Writer, size bound and decoder of a message must be changed together.
 */
#include "pkg/config/remote/messages.h"

#include "pkg/util/nlohmann/json.h"

#include <algorithm>
#include <string>
#include <type_traits>

#include "pkg/util/msgp/msgp.h"
#include "pkg/util/msgp/stream.h"
#include "pkg/util/base64.h"
#include "pkg/util/strfmt.h"

namespace kelvane::config::remote::pbgo {

namespace m = ::kelvane::msgp;

namespace {

// The index is the product's number, so the order is part of the protocol: LIVE_DEBUGGING is 1,
// APM_SAMPLING is 4. New names belong at the end.
const std::vector<std::string> kProducts = {"NO_PRODUCT", "LIVE_DEBUGGING", "APPSEC",  "RUNTIME_SECURITY",
                                            "APM_SAMPLING", "TESTING1",     "TESTING2"};

// ---- writing ----

void Key(std::string& out, std::string_view k) {
  // Writes the one-byte "fixstr" header, which has five bits for the length, so a key may have at
  // most 31 bytes. "Timestamp" has 9 and gives 0xa9. With 32 bytes the length bit would vanish in
  // 0xa0 and the reader would see an empty key.
  out.push_back(static_cast<char>(0xa0 | k.size()));
  out.append(k);
}

// Ends every message map with the same three entries. Their count is included in the map header
// each writer puts out first, and their greatest size is the 63 in the Msgsize sums: 22 for the
// first key with its empty map, 17 and 14 for the other two keys, and 5 each for the longest
// binary header and the longest int32.
void Tail(std::string& out, const std::string& unrecognized, int32_t sizecache) {
  out.append("\xb4XXX_NoUnkeyedLiteral\x80", 22);
  out.append("\xb0XXX_unrecognized");
  m::AppendBin(out, unrecognized);
  out.append("\xadXXX_sizecache");
  m::AppendInt(out, sizecache);
}

template <class T>
void Nested(std::string& out, const std::optional<T>& v) {
  if (v) {
    v->MarshalMsg(out);
  } else {
    // An absent message is written as nil and not left out, since the map header has already
    // promised its entry.
    m::AppendNil(out);
  }
}

template <class T>
void List(std::string& out, const std::vector<std::optional<T>>& l) {
  m::AppendArrayHeader(out, static_cast<uint32_t>(l.size()));
  for (const auto& e : l) Nested(out, e);
}

void WriteProducts(std::string& out, const std::vector<int32_t>& l) {
  m::AppendArrayHeader(out, static_cast<uint32_t>(l.size()));
  for (int32_t p : l) m::AppendInt(out, p);
}

template <class T>
size_t NestedSize(const std::optional<T>& v) {
  // Nil takes one byte.
  return v ? v->Msgsize() : 1;
}
template <class T>
size_t ListSize(const std::vector<std::optional<T>>& l) {
  // The longest array header: one type byte and a 32-bit count.
  size_t n = 5;
  for (const auto& e : l) n += NestedSize(e);
  return n;
}

// ---- reading ----
//
// One decoder per message, over the in-memory reader (UnmarshalMsg) and
// the stream reader (DecodeMsg) alike.

template <class R>
util::Error Decode(R& r, TopMeta& v);
// Declared ahead because ReadNested calls Decode by its plain name. Ordinary lookup in a template
// sees only what was declared before it, and argument-dependent lookup does not enter an unnamed
// namespace.
template <class R>
util::Error Decode(R& r, DelegatedMeta& v);
template <class R>
util::Error Decode(R& r, File& v);
template <class R>
util::Error Decode(R& r, ConfigMetas& v);
template <class R>
util::Error Decode(R& r, DirectorMetas& v);
template <class R>
util::Error Decode(R& r, ConfigResponse& v);
template <class R>
util::Error Decode(R& r, LatestConfigsResponse& v);
template <class R>
util::Error Decode(R& r, ClientLatestConfigsRequest& v);
template <class R>
util::Error Decode(R& r, GetConfigsRequest& v);
template <class R>
util::Error Decode(R& r, GetConfigsResponse& v);
template <class R>
util::Error Decode(R& r, SubscribeConfigRequest& v);

// The stream reader cannot know how much input is left: nothing is sized
// from its counts.
template <class R>
constexpr bool kSizesFromCounts = std::is_same_v<R, m::Reader>;

template <class R>
util::Error ReadU64(R& r, uint64_t& v) {
  uint64_t bits = 0;
  bool isUint = false;
  if (util::Error err = r.ReadAnyInt(bits, isUint)) return err;
  // A writer may have used a signed encoding for a positive number, so the sign is tested and not
  // the type: a signed 5 passes, a signed -1 is an error. With isUint set, values from 2^63 up are
  // valid and must not go through this test. On failure v keeps its old value.
  if (!isUint && static_cast<int64_t>(bits) < 0) return m::ErrBelowZero(static_cast<int64_t>(bits));
  v = bits;
  return {};
}

template <class R, class T>
util::Error ReadNested(R& r, std::optional<T>& v) {
  if (r.TryNil()) {
    v.reset();
    return {};
  }
  // An existing value is decoded into and not replaced, so members the input leaves out keep what
  // they held before.
  if (!v) v.emplace();
  return Decode(r, *v);
}

// A list element's failure, with the element's index: the list's key and
// the index are added as one context.
class ElementError final : public util::ErrorNode {
 public:
  // Carries the index up to the enclosing ReadMap, the first place that also knows the list's key.
  // WithSteps unwraps it there, so both appear as one step.
  ElementError(util::Error inner, uint32_t index) : inner_(std::move(inner)), index_(index) {}
  std::string Message() const override { return inner_.message(); }
  const util::Error& Inner() const { return inner_; }
  uint32_t Index() const { return index_; }

 private:
  util::Error inner_;
  uint32_t index_;
};

// A member's steps on a failure met while reading its value: in front of
// the path of the reader's own failures; appended as " at <steps>" to any
// other (an invalid lead byte and the stream's failures included), so those
// read innermost first. The in-memory reader's short input takes none.
util::Error WithSteps(const util::Error& err, std::string_view key) {
  // For a failure in Version of the third root, the inner map adds "Version", then the outer one
  // adds "Roots/2". A reader failure that takes context gets them in front as a path; another
  // error reads "... at Version at Roots/2".
  util::Error inner = err;
  std::string steps(key);
  if (const auto* e = util::AsExact<ElementError>(err)) {
    inner = e->Inner();
    steps += "/" + std::to_string(e->Index());
  }
  // Returned as it is, so that a caller can recognise short input by comparison and try again with
  // more bytes.
  if (inner == m::ErrShort()) return inner;
  if (util::AsExact<m::InvalidPrefixError>(inner) == nullptr && util::AsExact<m::ReaderError>(inner) != nullptr) {
    return m::WithContext(inner, steps);
  }
  // The text gains the steps; the error it was (the shared end-of-data
  // values among them) stays what callers compare with.
  return util::Error(inner.message() + " at " + steps, inner);
}

// Elements already there are decoded into (their storage reused).
template <class R, class T, class F>
util::Error ReadElements(R& r, std::vector<T>& l, F read) {
  uint32_t n = 0;
  // The in-memory reader checks the count against the bytes left (an
  // element takes one at least).
  if (util::Error err = r.ReadArrayHeader(n)) return err;
  if constexpr (kSizesFromCounts<R>) {
    // Shrinks or grows to exactly n before reading. The count can be trusted this far because the
    // header check has bounded it by the bytes that are left.
    l.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
      if (util::Error err = read(r, l[i])) return util::Error::Make<ElementError>(err, i);
    }
  } else {
    // With 2 elements present and n = 4, both are decoded in place and two more are appended as
    // they arrive. A huge count from the stream therefore allocates nothing until its elements are
    // really read. With n = 1 the second old element is dropped first.
    const size_t keep = std::min<size_t>(l.size(), n);
    l.resize(keep);
    for (uint32_t i = 0; i < n; ++i) {
      if (i >= keep) l.emplace_back();
      if (util::Error err = read(r, l[i])) return util::Error::Make<ElementError>(err, i);
    }
  }
  return {};
}

template <class R, class T>
util::Error ReadList(R& r, std::vector<std::optional<T>>& l) {
  return ReadElements(r, l, [](R& rr, std::optional<T>& e) { return ReadNested(rr, e); });
}

template <class R>
util::Error ReadProducts(R& r, std::vector<int32_t>& l) {
  return ReadElements(r, l, [](R& rr, int32_t& e) { return rr.ReadInt32(e); });
}

// The three bookkeeping members; false when `k` is none of them.
template <class R>
bool ReadTail(R& r, std::string_view k, std::string& unrecognized, int32_t& sizecache, util::Error& err) {
  if (k == "XXX_NoUnkeyedLiteral") {
    uint32_t n = 0;
    err = r.ReadMapHeader(n);
    // The member holds no data, so its entries are passed over: a key and a value for each, hence
    // twice n. The product is computed in 64 bits, because n may use all 32. A failed header read
    // leaves err set and the loop does not start.
    for (uint64_t i = 0; !err && i < 2 * uint64_t{n}; ++i) err = r.Skip();
  } else if (k == "XXX_unrecognized") {
    err = r.ReadBinInto(unrecognized);
  } else if (k == "XXX_sizecache") {
    err = r.ReadInt32(sizecache);
  } else {
    return false;
  }
  return true;
}

// Reads one map: `field` reads the member of a key it knows and returns
// false for the others, which are skipped.
template <class R, class F>
util::Error ReadMap(R& r, std::string& unrecognized, int32_t& sizecache, F field) {
  // Keys may come in any order. A missing key leaves its member untouched, and a repeated one is
  // decoded again over the first result. To get only what the input says, decode into a fresh
  // message.
  uint32_t n = 0;
  if (util::Error err = r.ReadMapHeader(n)) return err;
  std::string scratch;
  for (uint32_t i = 0; i < n; ++i) {
    std::string_view k;
    if (util::Error err = r.ReadKey(scratch, k)) return err;
    util::Error err;
    // The handlers return whether they know the key, not whether reading worked; a failure is in
    // err. Mixing the two up would skip a value that has been partly read, and the reader would
    // lose its place.
    if (!field(r, k, err) && !ReadTail(r, k, unrecognized, sizecache, err)) {
      // The value of a key that names no member: skipped without a step.
      if (util::Error skip = r.Skip()) return skip;
      continue;
    }
    // An error in a known member ends the whole map, and the key is added as its step.
    if (err) return WithSteps(err, k);
  }
  return {};
}

// UnmarshalMsg of any message: the bytes after the map.
template <class T>
std::expected<std::string_view, util::Error> Unmarshal(std::string_view in, T& v) {
  m::Reader r(in);
  // Decoding writes straight into v, so after an error it may hold a mixture of old and new
  // members.
  if (util::Error err = Decode(r, v)) return std::unexpected(err);
  return r.Rest();
}

// EncodeMsg of any message: its map appended to the writer's buffer.
template <class T>
util::Error Encode(m::StreamWriter& w, const T& v) {
  // The complete message is in the buffer before the writer decides about flushing, so this step
  // can fail only on output, not halfway through encoding.
  v.MarshalMsg(w.Buf());
  return w.MaybeFlush();
}

}  // namespace

std::string ProductName(int32_t p) {
  // The lower bound is tested before the cast, as a negative number would turn into a huge index.
  // Numbers without a name are given in decimal, so 9 becomes "9".
  if (p >= 0 && p < static_cast<int32_t>(kProducts.size())) return kProducts[static_cast<size_t>(p)];
  return std::to_string(p);
}

int32_t ProductValue(std::string_view name) {
  for (size_t i = 0; i < kProducts.size(); ++i) {
    if (kProducts[i] == name) return static_cast<int32_t>(i);
  }
  // An unknown name gives the same result as "NO_PRODUCT" itself. The decimal texts from
  // ProductName are not read back here.
  return NO_PRODUCT;
}

const std::vector<std::string>& ProductNames() { return kProducts; }

// ---- TopMeta ----

void TopMeta::MarshalMsg(std::string& out) const {
  // Appends to out and keeps what is there, which lets messages nest and Encode write into a
  // shared buffer. The reservation only saves reallocations.
  m::Reserve(out, Msgsize());
  // 0x85 opens a map of five entries: two members of this message and the three from Tail. Another
  // member needs a higher count here, or readers would stop before the last entry and take it for
  // the next value. The 9 is the literal's length: two header bytes and seven letters.
  out.append("\x85\xa7Version", 9);
  m::AppendUint(out, Version);
  out.append("\xa3Raw");
  m::AppendBin(out, Raw);
  Tail(out, XXX_unrecognized, XXX_sizecache);
}

namespace {
template <class R>
util::Error Decode(R& rd, TopMeta& v) {
  // The captured v is the message being filled; the handler returns false for a foreign key
  // without touching the reader, so that ReadTail or Skip can still take the value.
  return ReadMap(rd, v.XXX_unrecognized, v.XXX_sizecache, [&v](R& r, std::string_view k, util::Error& err) {
    if (k == "Version") {
      err = ReadU64(r, v.Version);
    } else if (k == "Raw") {
      err = r.ReadBinInto(v.Raw);
    } else {
      return false;
    }
    return true;
  });
}
}  // namespace

std::expected<std::string_view, util::Error> TopMeta::UnmarshalMsg(std::string_view in) { return Unmarshal(in, *this); }
util::Error TopMeta::DecodeMsg(m::StreamReader& r) {
  // Tells the stream reader that a new top-level message begins. Nested messages go through Decode
  // directly and so do not repeat it.
  r.StartMessage();
  return Decode(r, *this);
}
util::Error TopMeta::EncodeMsg(m::StreamWriter& w) const { return Encode(w, *this); }

// ---- DelegatedMeta ----

void DelegatedMeta::MarshalMsg(std::string& out) const {
  m::Reserve(out, Msgsize());
  // Six entries: Version, Role and Raw, then the three of the tail.
  out.append("\x86\xa7Version", 9);
  m::AppendUint(out, Version);
  out.append("\xa4Role");
  m::AppendString(out, Role);
  out.append("\xa3Raw");
  m::AppendBin(out, Raw);
  Tail(out, XXX_unrecognized, XXX_sizecache);
}

namespace {
template <class R>
util::Error Decode(R& rd, DelegatedMeta& v) {
  return ReadMap(rd, v.XXX_unrecognized, v.XXX_sizecache, [&v](R& r, std::string_view k, util::Error& err) {
    if (k == "Version") {
      err = ReadU64(r, v.Version);
    } else if (k == "Role") {
      err = r.ReadStrInto(v.Role);
    } else if (k == "Raw") {
      err = r.ReadBinInto(v.Raw);
    } else {
      return false;
    }
    return true;
  });
}
}  // namespace

std::expected<std::string_view, util::Error> DelegatedMeta::UnmarshalMsg(std::string_view in) { return Unmarshal(in, *this); }
util::Error DelegatedMeta::DecodeMsg(m::StreamReader& r) {
  r.StartMessage();
  return Decode(r, *this);
}
util::Error DelegatedMeta::EncodeMsg(m::StreamWriter& w) const { return Encode(w, *this); }

// ---- File ----

void File::MarshalMsg(std::string& out) const {
  m::Reserve(out, Msgsize());
  // Length 6 is the map header, the key header and the four letters of "Path".
  out.append("\x85\xa4Path", 6);
  m::AppendString(out, Path);
  out.append("\xa3Raw");
  m::AppendBin(out, Raw);
  Tail(out, XXX_unrecognized, XXX_sizecache);
}

namespace {
template <class R>
util::Error Decode(R& rd, File& v) {
  return ReadMap(rd, v.XXX_unrecognized, v.XXX_sizecache, [&v](R& r, std::string_view k, util::Error& err) {
    if (k == "Path") {
      err = r.ReadStrInto(v.Path);
    } else if (k == "Raw") {
      err = r.ReadBinInto(v.Raw);
    } else {
      return false;
    }
    return true;
  });
}
}  // namespace

std::expected<std::string_view, util::Error> File::UnmarshalMsg(std::string_view in) { return Unmarshal(in, *this); }
util::Error File::DecodeMsg(m::StreamReader& r) {
  r.StartMessage();
  return Decode(r, *this);
}
util::Error File::EncodeMsg(m::StreamWriter& w) const { return Encode(w, *this); }

// ---- ConfigMetas ----

size_t ConfigMetas::Msgsize() const {
  // An upper bound, summed in writing order: one byte for the map header, then for each member its
  // key with one header byte (6 for "Roots", 10 for "Timestamp") and the greatest size of its
  // value. The last 63 covers the tail without the bytes of XXX_unrecognized.
  return 1 + 6 + ListSize(Roots) + 10 + NestedSize(Timestamp) + 9 + NestedSize(Snapshot) + 11 +
         NestedSize(TopTargets) + 17 + ListSize(DelegatedTargets) + 63 + XXX_unrecognized.size();
}

void ConfigMetas::MarshalMsg(std::string& out) const {
  m::Reserve(out, Msgsize());
  // Eight entries, five of them this message's own.
  out.append("\x88\xa5Roots", 7);
  List(out, Roots);
  Key(out, "Timestamp");
  Nested(out, Timestamp);
  Key(out, "Snapshot");
  Nested(out, Snapshot);
  Key(out, "TopTargets");
  Nested(out, TopTargets);
  Key(out, "DelegatedTargets");
  List(out, DelegatedTargets);
  Tail(out, XXX_unrecognized, XXX_sizecache);
}

namespace {
template <class R>
util::Error Decode(R& rd, ConfigMetas& v) {
  return ReadMap(rd, v.XXX_unrecognized, v.XXX_sizecache, [&v](R& r, std::string_view k, util::Error& err) {
    if (k == "Roots") {
      // Roots and DelegatedTargets hold different element types; the overload of Decode is picked
      // by the list's type.
      err = ReadList(r, v.Roots);
    } else if (k == "Timestamp") {
      err = ReadNested(r, v.Timestamp);
    } else if (k == "Snapshot") {
      err = ReadNested(r, v.Snapshot);
    } else if (k == "TopTargets") {
      err = ReadNested(r, v.TopTargets);
    } else if (k == "DelegatedTargets") {
      err = ReadList(r, v.DelegatedTargets);
    } else {
      return false;
    }
    return true;
  });
}
}  // namespace

std::expected<std::string_view, util::Error> ConfigMetas::UnmarshalMsg(std::string_view in) { return Unmarshal(in, *this); }
util::Error ConfigMetas::DecodeMsg(m::StreamReader& r) {
  r.StartMessage();
  return Decode(r, *this);
}
util::Error ConfigMetas::EncodeMsg(m::StreamWriter& w) const { return Encode(w, *this); }

// ---- DirectorMetas ----

size_t DirectorMetas::Msgsize() const {
  // As for ConfigMetas, but with four members; the 8 is the key "Targets" with its header byte.
  return 1 + 6 + ListSize(Roots) + 10 + NestedSize(Timestamp) + 9 + NestedSize(Snapshot) + 8 + NestedSize(Targets) +
         63 + XXX_unrecognized.size();
}

void DirectorMetas::MarshalMsg(std::string& out) const {
  m::Reserve(out, Msgsize());
  out.append("\x87\xa5Roots", 7);
  List(out, Roots);
  Key(out, "Timestamp");
  Nested(out, Timestamp);
  Key(out, "Snapshot");
  Nested(out, Snapshot);
  Key(out, "Targets");
  Nested(out, Targets);
  Tail(out, XXX_unrecognized, XXX_sizecache);
}

namespace {
template <class R>
util::Error Decode(R& rd, DirectorMetas& v) {
  return ReadMap(rd, v.XXX_unrecognized, v.XXX_sizecache, [&v](R& r, std::string_view k, util::Error& err) {
    if (k == "Roots") {
      err = ReadList(r, v.Roots);
    } else if (k == "Timestamp") {
      err = ReadNested(r, v.Timestamp);
    } else if (k == "Snapshot") {
      err = ReadNested(r, v.Snapshot);
    } else if (k == "Targets") {
      err = ReadNested(r, v.Targets);
    } else {
      return false;
    }
    return true;
  });
}
}  // namespace

std::expected<std::string_view, util::Error> DirectorMetas::UnmarshalMsg(std::string_view in) { return Unmarshal(in, *this); }
util::Error DirectorMetas::DecodeMsg(m::StreamReader& r) {
  r.StartMessage();
  return Decode(r, *this);
}
util::Error DirectorMetas::EncodeMsg(m::StreamWriter& w) const { return Encode(w, *this); }

// ---- LatestConfigsResponse ----

size_t LatestConfigsResponse::Msgsize() const {
  return 1 + 12 + NestedSize(ConfigMetas) + 14 + NestedSize(DirectorMetas) + 12 + ListSize(TargetFiles) + 63 +
         XXX_unrecognized.size();
}

void LatestConfigsResponse::MarshalMsg(std::string& out) const {
  m::Reserve(out, Msgsize());
  // The literal is split after the escape because "C" is a hex digit: unsplit, it would be read as
  // part of the number. Thirteen bytes are two headers and the eleven letters.
  out.append("\x86\xab" "ConfigMetas", 13);
  Nested(out, ConfigMetas);
  Key(out, "DirectorMetas");
  Nested(out, DirectorMetas);
  Key(out, "TargetFiles");
  List(out, TargetFiles);
  Tail(out, XXX_unrecognized, XXX_sizecache);
}

namespace {
template <class R>
util::Error Decode(R& rd, LatestConfigsResponse& v) {
  return ReadMap(rd, v.XXX_unrecognized, v.XXX_sizecache, [&v](R& r, std::string_view k, util::Error& err) {
    if (k == "ConfigMetas") {
      err = ReadNested(r, v.ConfigMetas);
    } else if (k == "DirectorMetas") {
      err = ReadNested(r, v.DirectorMetas);
    } else if (k == "TargetFiles") {
      err = ReadList(r, v.TargetFiles);
    } else {
      return false;
    }
    return true;
  });
}
}  // namespace

std::expected<std::string_view, util::Error> LatestConfigsResponse::UnmarshalMsg(std::string_view in) { return Unmarshal(in, *this); }
util::Error LatestConfigsResponse::DecodeMsg(m::StreamReader& r) {
  r.StartMessage();
  return Decode(r, *this);
}
util::Error LatestConfigsResponse::EncodeMsg(m::StreamWriter& w) const { return Encode(w, *this); }

// ---- ClientLatestConfigsRequest ----

size_t ClientLatestConfigsRequest::Msgsize() const {
  // Texts count 5 bytes for the longest header plus their length, and unsigned numbers 9, a type
  // byte and eight of value. A product takes up to 5, so three of them count 15 besides the array
  // header's 5.
  return 1 + 9 + 5 + Hostname.size() + 13 + 5 + AgentVersion.size() + 29 + 9 + 25 + 9 + 27 + 9 + 9 + 5 +
         5 * Products.size() + 12 + 5 + 5 * NewProducts.size() + 63 + XXX_unrecognized.size();
}

void ClientLatestConfigsRequest::MarshalMsg(std::string& out) const {
  m::Reserve(out, Msgsize());
  // 0x8a means ten entries: seven members and the tail. A one-byte map header can count up to 15.
  out.append("\x8a\xa8Hostname", 10);
  m::AppendString(out, Hostname);
  Key(out, "AgentVersion");
  m::AppendString(out, AgentVersion);
  Key(out, "CurrentConfigSnapshotVersion");
  m::AppendUint(out, CurrentConfigSnapshotVersion);
  Key(out, "CurrentConfigRootVersion");
  m::AppendUint(out, CurrentConfigRootVersion);
  Key(out, "CurrentDirectorRootVersion");
  m::AppendUint(out, CurrentDirectorRootVersion);
  Key(out, "Products");
  WriteProducts(out, Products);
  Key(out, "NewProducts");
  WriteProducts(out, NewProducts);
  Tail(out, XXX_unrecognized, XXX_sizecache);
}

namespace {
template <class R>
util::Error Decode(R& rd, ClientLatestConfigsRequest& v) {
  return ReadMap(rd, v.XXX_unrecognized, v.XXX_sizecache, [&v](R& r, std::string_view k, util::Error& err) {
    if (k == "Hostname") {
      err = r.ReadStrInto(v.Hostname);
    } else if (k == "AgentVersion") {
      err = r.ReadStrInto(v.AgentVersion);
    } else if (k == "CurrentConfigSnapshotVersion") {
      err = ReadU64(r, v.CurrentConfigSnapshotVersion);
    } else if (k == "CurrentConfigRootVersion") {
      err = ReadU64(r, v.CurrentConfigRootVersion);
    } else if (k == "CurrentDirectorRootVersion") {
      err = ReadU64(r, v.CurrentDirectorRootVersion);
    } else if (k == "Products") {
      err = ReadProducts(r, v.Products);
    } else if (k == "NewProducts") {
      err = ReadProducts(r, v.NewProducts);
    } else {
      return false;
    }
    return true;
  });
}
}  // namespace

std::expected<std::string_view, util::Error> ClientLatestConfigsRequest::UnmarshalMsg(std::string_view in) { return Unmarshal(in, *this); }
util::Error ClientLatestConfigsRequest::DecodeMsg(m::StreamReader& r) {
  r.StartMessage();
  return Decode(r, *this);
}
util::Error ClientLatestConfigsRequest::EncodeMsg(m::StreamWriter& w) const { return Encode(w, *this); }

// ---- ConfigResponse ----

size_t ConfigResponse::Msgsize() const {
  // For an empty message this gives 188: 1 for the map, 22 + 9 and 29 + 9 for the two versions, 15
  // + 5, 17 + 1 and 12 + 5 for the empty lists and the nil targets, and 63 for the tail. The bytes
  // really written are fewer, since small numbers are stored shorter.
  return 1 + 22 + 9 + 29 + 9 + 15 + ListSize(DirectoryRoots) + 17 + NestedSize(DirectoryTargets) + 12 +
         ListSize(TargetFiles) + 63 + XXX_unrecognized.size();
}

void ConfigResponse::MarshalMsg(std::string& out) const {
  m::Reserve(out, Msgsize());
  // 0xb5 is the header of a 21-letter key; with the map header that makes 23 bytes.
  out.append("\x88\xb5" "ConfigSnapshotVersion", 23);
  m::AppendUint(out, ConfigSnapshotVersion);
  Key(out, "ConfigDelegatedTargetVersion");
  m::AppendUint(out, ConfigDelegatedTargetVersion);
  Key(out, "DirectoryRoots");
  List(out, DirectoryRoots);
  Key(out, "DirectoryTargets");
  Nested(out, DirectoryTargets);
  Key(out, "TargetFiles");
  List(out, TargetFiles);
  Tail(out, XXX_unrecognized, XXX_sizecache);
}

namespace {
template <class R>
util::Error Decode(R& rd, ConfigResponse& v) {
  return ReadMap(rd, v.XXX_unrecognized, v.XXX_sizecache, [&v](R& r, std::string_view k, util::Error& err) {
    if (k == "ConfigSnapshotVersion") {
      err = ReadU64(r, v.ConfigSnapshotVersion);
    } else if (k == "ConfigDelegatedTargetVersion") {
      err = ReadU64(r, v.ConfigDelegatedTargetVersion);
    } else if (k == "DirectoryRoots") {
      err = ReadList(r, v.DirectoryRoots);
    } else if (k == "DirectoryTargets") {
      err = ReadNested(r, v.DirectoryTargets);
    } else if (k == "TargetFiles") {
      err = ReadList(r, v.TargetFiles);
    } else {
      return false;
    }
    return true;
  });
}
}  // namespace

std::expected<std::string_view, util::Error> ConfigResponse::UnmarshalMsg(std::string_view in) { return Unmarshal(in, *this); }
util::Error ConfigResponse::DecodeMsg(m::StreamReader& r) {
  r.StartMessage();
  return Decode(r, *this);
}
util::Error ConfigResponse::EncodeMsg(m::StreamWriter& w) const { return Encode(w, *this); }

// ---- GetConfigsRequest ----

void GetConfigsRequest::MarshalMsg(std::string& out) const {
  m::Reserve(out, Msgsize());
  // Product is signed and written with AppendInt, the versions with AppendUint; the decoder below
  // reads them the same way.
  out.append("\x86\xa7Product", 9);
  m::AppendInt(out, Product);
  Key(out, "CurrentConfigProductVersion");
  m::AppendUint(out, CurrentConfigProductVersion);
  Key(out, "CurrentDirectorRootVersion");
  m::AppendUint(out, CurrentDirectorRootVersion);
  Tail(out, XXX_unrecognized, XXX_sizecache);
}

namespace {
template <class R>
util::Error Decode(R& rd, GetConfigsRequest& v) {
  return ReadMap(rd, v.XXX_unrecognized, v.XXX_sizecache, [&v](R& r, std::string_view k, util::Error& err) {
    if (k == "Product") {
      err = r.ReadInt32(v.Product);
    } else if (k == "CurrentConfigProductVersion") {
      err = ReadU64(r, v.CurrentConfigProductVersion);
    } else if (k == "CurrentDirectorRootVersion") {
      err = ReadU64(r, v.CurrentDirectorRootVersion);
    } else {
      return false;
    }
    return true;
  });
}
}  // namespace

std::expected<std::string_view, util::Error> GetConfigsRequest::UnmarshalMsg(std::string_view in) {
  return Unmarshal(in, *this);
}
util::Error GetConfigsRequest::DecodeMsg(m::StreamReader& r) {
  r.StartMessage();
  return Decode(r, *this);
}
util::Error GetConfigsRequest::EncodeMsg(m::StreamWriter& w) const { return Encode(w, *this); }

// ---- GetConfigsResponse ----

size_t GetConfigsResponse::Msgsize() const { return 1 + 16 + ListSize(ConfigResponses) + 63 + XXX_unrecognized.size(); }

void GetConfigsResponse::MarshalMsg(std::string& out) const {
  m::Reserve(out, Msgsize());
  out.append("\x84\xaf" "ConfigResponses", 17);
  List(out, ConfigResponses);
  Tail(out, XXX_unrecognized, XXX_sizecache);
}

namespace {
template <class R>
util::Error Decode(R& rd, GetConfigsResponse& v) {
  return ReadMap(rd, v.XXX_unrecognized, v.XXX_sizecache, [&v](R& r, std::string_view k, util::Error& err) {
    // With a single member of its own, the handler turns every other key away first.
    if (k != "ConfigResponses") return false;
    err = ReadList(r, v.ConfigResponses);
    return true;
  });
}
}  // namespace

std::expected<std::string_view, util::Error> GetConfigsResponse::UnmarshalMsg(std::string_view in) {
  return Unmarshal(in, *this);
}
util::Error GetConfigsResponse::DecodeMsg(m::StreamReader& r) {
  r.StartMessage();
  return Decode(r, *this);
}
util::Error GetConfigsResponse::EncodeMsg(m::StreamWriter& w) const { return Encode(w, *this); }

// ---- SubscribeConfigRequest ----

void SubscribeConfigRequest::MarshalMsg(std::string& out) const {
  m::Reserve(out, Msgsize());
  // 0xbc stands for 28 letters, close to the 31 that a one-byte key header can express.
  out.append("\x85\xbc" "CurrentConfigSnapshotVersion", 30);
  m::AppendUint(out, CurrentConfigSnapshotVersion);
  Key(out, "Product");
  m::AppendInt(out, Product);
  Tail(out, XXX_unrecognized, XXX_sizecache);
}

namespace {
template <class R>
util::Error Decode(R& rd, SubscribeConfigRequest& v) {
  return ReadMap(rd, v.XXX_unrecognized, v.XXX_sizecache, [&v](R& r, std::string_view k, util::Error& err) {
    if (k == "CurrentConfigSnapshotVersion") {
      err = ReadU64(r, v.CurrentConfigSnapshotVersion);
    } else if (k == "Product") {
      err = r.ReadInt32(v.Product);
    } else {
      return false;
    }
    return true;
  });
}
}  // namespace

std::expected<std::string_view, util::Error> SubscribeConfigRequest::UnmarshalMsg(std::string_view in) {
  return Unmarshal(in, *this);
}
util::Error SubscribeConfigRequest::DecodeMsg(m::StreamReader& r) {
  r.StartMessage();
  return Decode(r, *this);
}
util::Error SubscribeConfigRequest::EncodeMsg(m::StreamWriter& w) const { return Encode(w, *this); }

// ---- Product ----

void MarshalProductMsg(std::string& out, int32_t p) {
  // A product on its own is a bare integer without map or tail. Its number is not checked against
  // the known names.
  m::Reserve(out, ProductMsgsize());
  m::AppendInt(out, p);
}
std::expected<std::string_view, util::Error> UnmarshalProductMsg(std::string_view in, int32_t& p) {
  m::Reader r(in);
  if (util::Error err = r.ReadInt32(p)) return std::unexpected(err);
  return r.Rest();
}
util::Error EncodeProductMsg(m::StreamWriter& w, int32_t p) {
  m::AppendInt(w.Buf(), p);
  return w.MaybeFlush();
}
util::Error DecodeProductMsg(m::StreamReader& r, int32_t& p) { return r.ReadInt32(p); }

// ---- plain JSON ----

namespace {

using ojson = nlohmann::ordered_json;

// Default values are left out, and MetaFrom restores them from the missing keys. The ordered type
// keeps the keys in the order they are set here. Raw may hold any bytes, which JSON text cannot,
// hence the base64.
ojson MetaJSON(const TopMeta& t) {
  ojson o = ojson::object();
  if (t.Version != 0) o["version"] = t.Version;
  if (!t.Raw.empty()) o["raw"] = util::Base64StdEncoding().Encode(t.Raw);
  return o;
}
ojson FileJSON(const File& f) {
  ojson o = ojson::object();
  if (!f.Path.empty()) o["path"] = f.Path;
  if (!f.Raw.empty()) o["raw"] = util::Base64StdEncoding().Encode(f.Raw);
  return o;
}

std::expected<std::string, util::Error> Raw(const nlohmann::json& o) {
  // Looked up first, because reading a missing key from a const object is undefined in this
  // library. A missing "raw" is an empty one, matching what the writers leave out.
  if (!o.contains("raw")) return std::string();
  if (!o["raw"].is_string()) return std::unexpected(util::Error("raw is not a text"));
  return util::Base64StdEncoding().Decode(o["raw"].get<std::string>());
}

std::expected<TopMeta, util::Error> MetaFrom(const nlohmann::json& o) {
  if (!o.is_object()) return std::unexpected(util::Error("metadata is not an object"));
  TopMeta t;
  // Throws if the value is not a number; FromJSON catches it and returns an error.
  if (o.contains("version")) t.Version = o["version"].get<uint64_t>();
  auto raw = Raw(o);
  if (!raw) return std::unexpected(raw.error());
  t.Raw = std::move(*raw);
  return t;
}

}  // namespace

// The stored form holds the known fields only. The XXX_ members are not written, so unknown
// protobuf fields do not survive a trip through JSON.
std::string ConfigResponse::ToJSON() const {
  ojson o = ojson::object();
  if (ConfigSnapshotVersion != 0) o["config_snapshot_version"] = ConfigSnapshotVersion;
  if (ConfigDelegatedTargetVersion != 0) o["config_delegated_target_version"] = ConfigDelegatedTargetVersion;
  if (!DirectoryRoots.empty()) {
    ojson a = ojson::array();
    // An absent element becomes null, which keeps the positions of the others; FromJSON turns it
    // back into an absent one.
    for (const auto& r : DirectoryRoots) a.push_back(r ? MetaJSON(*r) : ojson());
    o["directoryRoots"] = std::move(a);
  }
  if (DirectoryTargets) o["directoryTargets"] = MetaJSON(*DirectoryTargets);
  if (!TargetFiles.empty()) {
    ojson a = ojson::array();
    for (const auto& f : TargetFiles) a.push_back(f ? FileJSON(*f) : ojson());
    o["target_files"] = std::move(a);
  }
  return o.dump();
}

// Two kinds of failure meet here: the helpers return errors, while the JSON library throws on bad
// syntax or a wrong type. The result is built in a local, so a caller gets a whole configuration
// or none.
std::expected<ConfigResponse, util::Error> ConfigResponse::FromJSON(std::string_view json) {
  try {
    const nlohmann::json o = nlohmann::json::parse(json);
    if (!o.is_object()) return std::unexpected(util::Error("configuration is not an object"));
    ConfigResponse c;
    if (o.contains("config_snapshot_version")) c.ConfigSnapshotVersion = o["config_snapshot_version"].get<uint64_t>();
    if (o.contains("config_delegated_target_version")) {
      c.ConfigDelegatedTargetVersion = o["config_delegated_target_version"].get<uint64_t>();
    }
    if (o.contains("directoryRoots")) {
      for (const auto& r : o["directoryRoots"]) {
        if (r.is_null()) {
          c.DirectoryRoots.emplace_back();
          continue;
        }
        auto t = MetaFrom(r);
        if (!t) return std::unexpected(t.error());
        c.DirectoryRoots.emplace_back(std::move(*t));
      }
    }
    // Missing and null both mean no targets. Without the null test, MetaFrom would refuse null as
    // not being an object.
    if (o.contains("directoryTargets") && !o["directoryTargets"].is_null()) {
      auto t = MetaFrom(o["directoryTargets"]);
      if (!t) return std::unexpected(t.error());
      c.DirectoryTargets = std::move(*t);
    }
    if (o.contains("target_files")) {
      for (const auto& f : o["target_files"]) {
        if (f.is_null()) {
          c.TargetFiles.emplace_back();
          continue;
        }
        File file;
        if (f.contains("path")) file.Path = f["path"].get<std::string>();
        auto raw = Raw(f);
        if (!raw) return std::unexpected(raw.error());
        file.Raw = std::move(*raw);
        c.TargetFiles.emplace_back(std::move(file));
      }
    }
    return c;
  } catch (const std::exception& e) {
    // Turns library exceptions into the error result, so that malformed text does not throw
    // through to the caller.
    return std::unexpected(util::Errorf("invalid stored configuration: %s", e.what()));
  }
}

// ---- protobuf ----

namespace {

// Seven bits to a byte, lowest first, with the top bit set while more follow. 300 becomes ac 02:
// its low bits 0x2c with 0x80 added, then 300 >> 7 = 2. Zero still writes one byte.
void Varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
void VarintField(std::string& out, int field, uint64_t v) {
  // Zero is the default in proto3 and is left out; a reader restores it from the missing field.
  if (v == 0) return;
  Varint(out, static_cast<uint64_t>(field) << 3);
  Varint(out, v);
}
// Writes tag, length and content; the 2 is the wire type for length-delimited data, so field 5 has
// the tag 0x2a. Plain fields are dropped when empty. Submessages pass always = true, because for
// them an empty one differs from a missing one.
void BytesField(std::string& out, int field, std::string_view b, bool always = false) {
  if (b.empty() && !always) return;
  Varint(out, (static_cast<uint64_t>(field) << 3) | 2);
  Varint(out, b.size());
  out.append(b);
}
std::string MetaProto(const TopMeta& t) {
  std::string out;
  VarintField(out, 1, t.Version);
  BytesField(out, 2, t.Raw);
  // Unknown fields are complete with their tags and can follow the known ones as they are.
  out.append(t.XXX_unrecognized);
  return out;
}
std::string FileProto(const File& f) {
  std::string out;
  BytesField(out, 1, f.Path);
  BytesField(out, 2, f.Raw);
  out.append(f.XXX_unrecognized);
  return out;
}

}  // namespace

// Written by hand from the structs, so the field numbers here must stay equal to those of the
// protobuf schema. Only DirectoryTargets keeps the difference between absent and empty: absent
// writes nothing, empty writes 22 00.
std::string ConfigResponse::SerializeProto() const {
  std::string out;
  VarintField(out, 1, ConfigSnapshotVersion);
  VarintField(out, 2, ConfigDelegatedTargetVersion);
  // A repeated field has no form for an absent element, so it goes out as an empty message, 1a 00.
  // That keeps the count and order of the list.
  for (const auto& r : DirectoryRoots) BytesField(out, 3, r ? MetaProto(*r) : std::string(), true);
  if (DirectoryTargets) BytesField(out, 4, MetaProto(*DirectoryTargets), true);
  for (const auto& f : TargetFiles) BytesField(out, 5, f ? FileProto(*f) : std::string(), true);
  out.append(XXX_unrecognized);
  return out;
}

std::string SerializeGetConfigsResponse(const std::vector<ConfigResponse>& configs) {
  std::string out;
  // Every configuration becomes one entry of repeated field 1, an empty one included; no
  // configurations at all give an empty string.
  for (const auto& c : configs) BytesField(out, 1, c.SerializeProto(), true);
  return out;
}

}  // namespace kelvane::config::remote::pbgo
