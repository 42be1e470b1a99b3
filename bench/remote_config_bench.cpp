// Remote configuration: decoding a backend answer (20 files of 2 KB, the
// metadata of both repositories), in place and through the stream decoder,
// against libmsgpack-cxx reading the same bytes, and verifying both
// repositories' chains with 20 targets (ed25519 keys made here, in-memory
// stores).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <msgpack.hpp>
#include "pkg/util/nlohmann/json.h"

#include "pkg/config/remote/messages.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/config/remote/service.h"
#include "pkg/config/remote/tuf.h"
#include "pkg/util/log/log.h"
#include "pkg/util/msgp/stream.h"

namespace {

namespace rc = kelvane::config::remote;
using json = nlohmann::json;

// Builds signed ed25519 repositories in memory, packs two of them into one encoded backend answer,
// and times decoding that answer, verifying both metadata chains, and a service refresh that
// brings nothing new. A Repo signs its documents in dependency order, because the snapshot and the
// timestamp describe documents made before them. The in-memory stores then hand these to TUF
// clients that start from the matching root document. Keys are generated anew for each Repo, so
// signatures and key ids differ between runs while the target files stay the same.
struct Key {
  EVP_PKEY* pkey = nullptr;
  std::string id;
  json pub;
  Key() {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(c);
    EVP_PKEY_keygen(c, &pkey);
    EVP_PKEY_CTX_free(c);
    unsigned char raw[32];
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(pkey, raw, &n);
    pub = {{"keytype", "ed25519"}, {"scheme", "ed25519"},
           {"keyval", {{"public", rc::tuf::Hex(std::string(reinterpret_cast<char*>(raw), n))}}}};
    // The id is the sha256 of the canonical public part, so pub must be complete before this line;
    // documents refer to the key by this id.
    id = rc::tuf::Hex(rc::tuf::Digest("sha256", *rc::tuf::CanonicalJSON(pub.dump())));
  }
  // Ed25519 does its own hashing, so no digest is named and the whole message goes through the
  // one-shot call instead of update steps. The signature is 64 bytes long before it is turned into
  // hex.
  std::string Sign(const std::string& msg) const {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestSignInit(c, nullptr, nullptr, nullptr, pkey);
    unsigned char sig[64];
    size_t n = 64;
    EVP_DigestSign(c, sig, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(c);
    return rc::tuf::Hex(std::string(reinterpret_cast<char*>(sig), n));
  }
};

// The signature covers the canonical form of the inner object alone, while the returned text is
// the ordinary dump of the wrapper. A verifier therefore has to canonicalize the "signed" part
// again before it checks the signature.
std::string Signed(const json& s, const Key& k) {
  json doc = {{"signed", s}, {"signatures", json::array({{{"keyid", k.id}, {"sig", k.Sign(*rc::tuf::CanonicalJSON(s.dump()))}}})}};
  return doc.dump();
}

// Shared by all metadata documents, and far enough ahead for BM_RC_VerifyAnswer, which checks
// against the current clock.
const char* kExpires = "2099-01-01T00:00:00Z";

struct Repo {
  // Each Repo makes all five keys, but deleg signs something only when the repository is
  // delegated.
  Key root, ts, snap, targets, deleg;
  std::string rootDoc;
  std::map<std::string, std::string> remote;  // file name -> document
  std::map<std::string, std::string> files;   // path -> bytes

  Repo(bool delegated, const std::map<std::string, std::string>& f) : files(f) {
    // One key with a threshold of 1, so the single signature that Signed writes is enough for each
    // role.
    auto role = [](const Key& k) { return json{{"keyids", {k.id}}, {"threshold", 1}}; };
    json r = {{"_type", "root"}, {"spec_version", "1.0"}, {"version", 1}, {"expires", kExpires},
              {"consistent_snapshot", true},
              {"keys", {{root.id, root.pub}, {ts.id, ts.pub}, {snap.id, snap.pub}, {targets.id, targets.pub}}},
              {"roles", {{"root", role(root)}, {"timestamp", role(ts)}, {"snapshot", role(snap)},
                         {"targets", role(targets)}}}};
    rootDoc = Signed(r, root);
    json entries = json::object();
    for (const auto& [p, raw] : files) {
      // The length and hash let a client check a downloaded file. The org_id agrees with the "2/"
      // that starts the paths made by Files.
      entries[p] = {{"length", raw.size()},
                    {"hashes", {{"sha256", rc::tuf::Hex(rc::tuf::Digest("sha256", raw))}}},
                    {"custom", {{"org_id", "2"}}}};
    }
    json snapMeta = {{"targets.json", {{"version", 1}}}};
    json top = {{"_type", "targets"}, {"spec_version", "1.0"}, {"version", 1}, {"expires", kExpires}};
    if (delegated) {
      // With delegation the top-level document lists no files itself; a client finds them only by
      // following the role to the document signed by deleg.
      top["targets"] = json::object();
      // The role's path pattern has four segments, which fits names such as
      // 2/APM_SAMPLING/svc0/config. A file path of another shape would fall outside the
      // delegation.
      top["delegations"] = {{"keys", {{deleg.id, deleg.pub}}},
                            {"roles", {{{"name", "APM_SAMPLING"}, {"keyids", {deleg.id}}, {"threshold", 1},
                                        {"paths", {"*/APM_SAMPLING/*/*"}}, {"terminating", true}}}}};
      json d = {{"_type", "targets"}, {"spec_version", "1.0"}, {"version", 1}, {"expires", kExpires},
                {"targets", entries}};
      // The stored name carries the version prefix used with consistent snapshots, whereas the
      // snapshot's own list names the plain APM_SAMPLING.json.
      remote["1.APM_SAMPLING.json"] = Signed(d, deleg);
      snapMeta["APM_SAMPLING.json"] = {{"version", 1}};
    } else {
      top["targets"] = entries;
    }
    remote["1.targets.json"] = Signed(top, targets);
    json s = {{"_type", "snapshot"}, {"spec_version", "1.0"}, {"version", 1}, {"expires", kExpires},
              {"meta", snapMeta}};
    remote["1.snapshot.json"] = Signed(s, snap);
    // The timestamp records the length and hash of exactly these bytes, so the snapshot must be
    // final here; a later change to it would break the chain.
    const std::string& sraw = remote["1.snapshot.json"];
    json t = {{"_type", "timestamp"}, {"spec_version", "1.0"}, {"version", 1}, {"expires", kExpires},
              {"meta", {{"snapshot.json", {{"version", 1}, {"length", sraw.size()},
                                           {"hashes", {{"sha256", rc::tuf::Hex(rc::tuf::Digest("sha256", sraw))}}}}}}}};
    remote["timestamp.json"] = Signed(t, ts);
  }
};

class MemRemote : public rc::tuf::RemoteStore {
 public:
  explicit MemRemote(const Repo& r) : r_(r) {}
  std::optional<std::string> GetMeta(const std::string& name) override {
    auto it = r_.remote.find(name);
    return it == r_.remote.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::optional<std::string> GetTarget(const std::string& path) override {
    auto it = r_.files.find(path);
    return it == r_.files.end() ? std::nullopt : std::optional<std::string>(it->second);
  }

 private:
  // Held by reference, so the Repo must outlive the store. Lookups return copies, and a name that
  // is not there gives nullopt.
  const Repo& r_;
};

class MemLocal : public rc::tuf::LocalStore {
 public:
  std::expected<std::map<std::string, std::string>, kelvane::util::Error> GetMeta() override { return m_; }
  kelvane::util::Error Commit(const std::map<std::string, std::string>& set, const std::set<std::string>& del) override {
    // Deletions come first, so a name found in both del and set ends up stored with its new value.
    for (const auto& d : del) m_.erase(d);
    for (const auto& [k, v] : set) m_[k] = v;
    return {};
  }
  std::map<std::string, std::string> m_;
};

// Each file is one letter repeated 2,048 times, from 'a' for svc0 to 't' for svc19, which gives
// equal sizes but different hashes.
std::map<std::string, std::string> Files() {
  std::map<std::string, std::string> f;
  for (int i = 0; i < 20; ++i) f["2/APM_SAMPLING/svc" + std::to_string(i) + "/config"] = std::string(2048, 'a' + i);
  return f;
}

std::string Answer() {
  // Built and signed on the first call only, so the decoding benchmarks in one process all read
  // identical bytes despite the random keys.
  static const std::string bytes = [] {
    // Both repositories cover the same files: the director lists them at its top level, the config
    // one through its delegated role.
    Repo director(false, Files()), config(true, Files());
    rc::pbgo::LatestConfigsResponse r;
    r.ConfigMetas.emplace();
    r.ConfigMetas->Roots = {rc::pbgo::TopMeta{1, config.rootDoc}};
    r.ConfigMetas->Timestamp = rc::pbgo::TopMeta{1, config.remote["timestamp.json"]};
    r.ConfigMetas->Snapshot = rc::pbgo::TopMeta{1, config.remote["1.snapshot.json"]};
    r.ConfigMetas->TopTargets = rc::pbgo::TopMeta{1, config.remote["1.targets.json"]};
    r.ConfigMetas->DelegatedTargets = {rc::pbgo::DelegatedMeta{1, "APM_SAMPLING", config.remote["1.APM_SAMPLING.json"]}};
    r.DirectorMetas.emplace();
    r.DirectorMetas->Roots = {rc::pbgo::TopMeta{1, director.rootDoc}};
    r.DirectorMetas->Timestamp = rc::pbgo::TopMeta{1, director.remote["timestamp.json"]};
    r.DirectorMetas->Snapshot = rc::pbgo::TopMeta{1, director.remote["1.snapshot.json"]};
    r.DirectorMetas->Targets = rc::pbgo::TopMeta{1, director.remote["1.targets.json"]};
    for (const auto& [p, raw] : Files()) r.TargetFiles.emplace_back(rc::pbgo::File{p, raw});
    std::string out;
    r.MarshalMsg(out);
    return out;
  }();
  return bytes;
}

void BM_RC_DecodeLatest(benchmark::State& state) {
  const std::string bytes = Answer();
  for (auto _ : state) {
    // A new response each round, so no storage from the previous decode is reused and the
    // allocations are part of the time.
    rc::pbgo::LatestConfigsResponse r;
    auto rest = r.UnmarshalMsg(bytes);
    benchmark::DoNotOptimize(rest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_RC_DecodeLatest);

// The same answer through the stream decoder over its bytes.
void BM_RC_DecodeLatestStream(benchmark::State& state) {
  const std::string bytes = Answer();
  for (auto _ : state) {
    rc::pbgo::LatestConfigsResponse r;
    auto in = kelvane::msgp::StreamReader::Over(bytes);
    benchmark::DoNotOptimize(r.DecodeMsg(in));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_RC_DecodeLatestStream);

// The reference: libmsgpack-cxx's unpack of the same bytes into its object tree.
void BM_RC_DecodeLatestMsgpackCxx(benchmark::State& state) {
  const std::string bytes = Answer();
  for (auto _ : state) {
    msgpack::object_handle oh = msgpack::unpack(bytes.data(), bytes.size());
    benchmark::DoNotOptimize(oh.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_RC_DecodeLatestMsgpackCxx);

// Both chains from their roots, every signature checked, then every target
// looked up and downloaded against its hashes.
void BM_RC_VerifyAnswer(benchmark::State& state) {
  // All key generation and signing happens here, outside the timing loop.
  const Repo director(false, Files()), config(true, Files());
  MemRemote dr(director), cr(config);
  const auto now = kelvane::util::Time(std::chrono::system_clock::now());
  for (auto _ : state) {
    // New, empty stores each round; with kept ones, a client would find the metadata of the
    // previous round already committed.
    MemLocal dl, cl;
    rc::tuf::Client d("director", dl, dr, director.rootDoc), c("config", cl, cr, config.rootDoc);
    if (d.Update(now) || c.Update(now)) state.SkipWithError("verification failed");
    for (const auto& [p, raw] : director.files) {
      // The director client only looks the path up, and the config client downloads the content.
      // Taking the paths from the director works for both because both were built from Files().
      if (!d.Target(p) || !c.Download(p)) state.SkipWithError("target failed");
    }
  }
}
BENCHMARK(BM_RC_VerifyAnswer)->Unit(benchmark::kMicrosecond);

// An idle refresh: one due subscriber, a backend (in memory) answering
// that nothing is new. CPU time per refresh.
class NothingNew : public rc::Client {
 public:
  std::expected<rc::pbgo::LatestConfigsResponse, kelvane::util::Error> Fetch(
      const kelvane::util::Context&, const rc::pbgo::ClientLatestConfigsRequest&) override {
    return rc::pbgo::LatestConfigsResponse{};
  }
};

void BM_RC_IdleRefresh(benchmark::State& state) {
  // A writable array, because mkdtemp replaces the trailing X characters in place.
  char dir[] = "/tmp/rcbenchXXXXXX";
  if (::mkdtemp(dir) == nullptr) return state.SkipWithError("mkdtemp");
  auto cfg = kelvane::config::NewConfig("kelvane", "KEL", kelvane::cascara::Replacer{{".", "_"}});
  kelvane::config::InitConfig(*cfg);
  // Repositories without files; just their root documents are used, as the service's starting
  // roots.
  const Repo director(false, {}), config(true, {});
  rc::Opts o{.URL = "http://127.0.0.1:9", .APIKey = "k", .RemoteConfigurationKey = "dc1/2/app", .Hostname = "h",
             .DBPath = std::string(dir) + "/remote-config.db", .ConfigRoot = config.rootDoc,
             .DirectorRoot = director.rootDoc};
  auto svc = rc::Service::New(*cfg, o);
  if (!svc) return state.SkipWithError("service");
  (*svc)->SetClient(std::make_unique<NothingNew>());
  auto sub = std::make_shared<rc::Subscriber>();
  sub->product = "APM_SAMPLING";
  // With a zero interval the subscriber is due again at each Refresh of the loop.
  sub->refreshRate = std::chrono::nanoseconds(0);
  sub->callback = [](const rc::pbgo::ConfigResponse&) { return kelvane::util::Error(); };
  (*svc)->RegisterSubscriber(sub);
  for (auto _ : state) (*svc)->Refresh();
  // Drops the service itself, through the pointer inside the expected, before the directory that
  // holds its database is removed.
  svc->reset();
  std::filesystem::remove_all(dir);
}
// Process CPU time also counts work the service does on threads other than the one running the
// loop.
BENCHMARK(BM_RC_IdleRefresh)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

}  // namespace
