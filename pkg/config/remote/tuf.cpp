/*
 * Verifies remote-configuration metadata in the manner of The Update Framework: root, timestamp,
 * snapshot, targets and delegated targets. Client::Update reads the local store, lets a ChainWalk
 * check the documents in that order, commits what passed and only then replaces the state that
 * Target, Targets and Download read. PartialClient::Verify runs a shorter check on documents
 * handed to it, with roots and targets but no timestamp or snapshot. Both share the parsing,
 * signature, expiry and digest helpers, and both keep their previous in-memory state when a check
 * fails.
 */
#include "pkg/util/strfmt.h"
#include "pkg/config/remote/tuf.h"

#include <fnmatch.h>
#include <openssl/evp.h>

#include "pkg/util/nlohmann/json.h"

#include "pkg/util/json_depth.h"
#include "pkg/util/rfc3339.h"

namespace kelvane::config::remote::tuf {

using json = nlohmann::json;

namespace {

// Writes the byte form that signatures are computed over, recursing through objects and arrays.
// nlohmann::json keeps object keys sorted, so the input's key order and spacing do not matter:
// {"b": 1, "a": "x"} becomes {"a":"x","b":1}. A change to this output would make existing
// signatures fail.
void Canon(const json& j, std::string& out) {
  switch (j.type()) {
    case json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        Canon(json(it.key()), out);
        out.push_back(':');
        Canon(it.value(), out);
      }
      out.push_back('}');
      break;
    }
    case json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : j) {
        if (!first) out.push_back(',');
        first = false;
        Canon(e, out);
      }
      out.push_back(']');
      break;
    }
    case json::value_t::string: {
      out.push_back('"');
      for (char c : j.get_ref<const std::string&>()) {
        // Only the quote and the backslash are escaped; a newline or other control byte goes out
        // raw, unlike in dump(), which is why strings must not fall to the default case.
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
      out.push_back('"');
      break;
    }
    default:
      out.append(j.dump());
  }
}

// Decodes hex digits of either case: "4f" gives 4 * 16 + 15 = 79. An odd length or a foreign
// character gives an empty string rather than an error, so a key or signature that is not valid
// hex fails the size check in VerifyEd25519.
std::string Unhex(std::string_view h) {
  std::string out;
  if (h.size() % 2 != 0) return out;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < h.size(); i += 2) {
    const int a = nib(h[i]), b = nib(h[i + 1]);
    if (a < 0 || b < 0) return {};
    out.push_back(static_cast<char>(a * 16 + b));
  }
  return out;
}

bool VerifyEd25519(const std::string& pub, const std::string& sig, const std::string& msg) {
  if (pub.size() != 32 || sig.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(pub.data()), pub.size());
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes the message itself, so the init call gets no digest and the one-shot
  // EVP_DigestVerify takes the whole message. Only a result of 1 is a match; 0 and negative values
  // both count as failure. The two frees below run on either outcome.
  const bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

struct Role {
  std::string name;
  std::vector<std::string> keyids;
  int64_t threshold = 1;
  std::vector<std::string> paths;
  bool terminating = false;
  // Compares only what decides who may sign, the key ids in their listed order and the threshold;
  // Rotate uses it to spot a change of signing keys.
  bool operator==(const Role& o) const { return keyids == o.keyids && threshold == o.threshold; }
};

using Keys = std::map<std::string, std::string>;  // key id -> raw public key

struct Doc {
  json signedPart;
  json signatures;
  std::string raw;
  uint64_t version = 0;
};

struct FileMeta {
  uint64_t version = 0;
  std::optional<uint64_t> length;
  std::map<std::string, std::string> hashes;
};

struct Delegations {
  Keys keys;
  std::vector<Role> roles;
};

struct TargetsDoc {
  uint64_t version = 0;
  std::map<std::string, TargetMeta> targets;
  Delegations delegations;
};

util::Error Fail(std::string msg) { return util::Error(std::move(msg)); }

// Checks the shared outer form: a signed object with the wanted _type and a version, beside a
// signatures array. It verifies no signature, so a caller must still run VerifySigs before relying
// on the content.
std::expected<Doc, util::Error> ParseDoc(const std::string& what, const std::string& raw, std::string_view type) {
  Doc d;
  d.raw = raw;
  // Depth is limited before parsing because Canon later recurses once per nesting level and could
  // otherwise exhaust the stack.
  if (util::Error err = util::CheckJSONDepth(raw)) return std::unexpected(util::Errorf("%s: %w", what, err));
  try {
    json j = json::parse(raw);
    if (!j.is_object() || !j.contains("signed") || !j["signed"].is_object() || !j.contains("signatures") ||
        !j["signatures"].is_array()) {
      return std::unexpected(util::Errorf("%s: not signed metadata", what));
    }
    d.signedPart = std::move(j["signed"]);
    d.signatures = std::move(j["signatures"]);
    if (!d.signedPart.contains("_type") || d.signedPart["_type"] != type) {
      return std::unexpected(util::Errorf("%s: unexpected metadata type, want %s", what, std::string(type)));
    }
    if (!d.signedPart.contains("version") || !d.signedPart["version"].is_number_unsigned()) {
      return std::unexpected(util::Errorf("%s: missing version", what));
    }
    d.version = d.signedPart["version"].get<uint64_t>();
  } catch (const std::exception& e) {
    return std::unexpected(util::Errorf("%s: invalid metadata: %s", what, e.what()));
  }
  return d;
}

// Counts each public key once, and only keys the role lists.
util::Error VerifySigs(const std::string& what, const Doc& d, const Keys& keys, const Role& role) {
  // The signed bytes are rebuilt from the parsed part, not cut from the raw text, so the signer
  // must use Canon's form too. Entries that are malformed, unknown or wrong are skipped, not
  // fatal, since a document may carry signatures by keys this role does not list.
  std::string msg;
  Canon(d.signedPart, msg);
  std::set<std::string> good;
  for (const auto& s : d.signatures) {
    if (!s.is_object() || !s.contains("keyid") || !s.contains("sig") || !s["keyid"].is_string() ||
        !s["sig"].is_string()) {
      continue;
    }
    const std::string id = s["keyid"].get<std::string>();
    if (std::find(role.keyids.begin(), role.keyids.end(), id) == role.keyids.end()) continue;
    auto k = keys.find(id);
    // Keyed by public key, not key id: with a threshold of 2, two ids that name the same key leave
    // one entry in good and the check fails.
    if (k == keys.end() || good.contains(k->second)) continue;
    if (VerifyEd25519(k->second, Unhex(s["sig"].get<std::string>()), msg)) good.insert(k->second);
  }
  // A threshold below 1 would be met by no signatures at all, so it is refused; ParseRole yields 0
  // for a missing or non-integer threshold, which ends here.
  if (role.threshold < 1 || static_cast<int64_t>(good.size()) < role.threshold) {
    return util::Errorf("%s: signature threshold not met (%d of %d)", what, static_cast<int64_t>(good.size()),
                        role.threshold);
  }
  return {};
}

util::Error CheckExpiry(const std::string& what, const Doc& d, util::Time now) {
  if (!d.signedPart.contains("expires") || !d.signedPart["expires"].is_string()) {
    return util::Errorf("%s: missing expiry", what);
  }
  const std::string text = d.signedPart["expires"].get<std::string>();
  auto t = util::ParseRFC3339(text);
  if (!t) return util::Errorf("%s: invalid expiry %s", what, text);
  // A document expires at its stated moment: with now equal to the expiry it is already refused.
  if (*t <= now) return util::Errorf("%s expired at %s", what, text);
  return {};
}

std::expected<Keys, util::Error> ParseKeys(const json& j) {
  Keys keys;
  if (!j.is_object()) return std::unexpected(Fail("keys are not an object"));
  for (auto it = j.begin(); it != j.end(); ++it) {
    const json& k = it.value();
    if (!k.is_object() || k.value("keytype", "") != "ed25519" || !k.contains("keyval") ||
        !k["keyval"].is_object() || !k["keyval"].contains("public") || !k["keyval"]["public"].is_string()) {
      continue;  // keys of other kinds verify nothing
    }
    keys[it.key()] = Unhex(k["keyval"]["public"].get<std::string>());
  }
  return keys;
}

Role ParseRole(const std::string& name, const json& j) {
  Role r;
  r.name = name;
  if (j.contains("keyids") && j["keyids"].is_array()) {
    for (const auto& id : j["keyids"]) {
      if (id.is_string()) r.keyids.push_back(id.get<std::string>());
    }
  }
  r.threshold = j.contains("threshold") && j["threshold"].is_number_integer() ? j["threshold"].get<int64_t>() : 0;
  if (j.contains("paths") && j["paths"].is_array()) {
    for (const auto& p : j["paths"]) {
      if (p.is_string()) r.paths.push_back(p.get<std::string>());
    }
  }
  r.terminating = j.contains("terminating") && j["terminating"].is_boolean() && j["terminating"].get<bool>();
  return r;
}

struct Root {
  Doc doc;
  Keys keys;
  std::map<std::string, Role> roles;
  bool consistent = false;
};

std::expected<Root, util::Error> ParseRoot(const std::string& raw) {
  auto d = ParseDoc("root", raw, "root");
  if (!d) return std::unexpected(d.error());
  Root r;
  r.doc = std::move(*d);
  try {
    auto keys = ParseKeys(r.doc.signedPart.value("keys", json::object()));
    if (!keys) return std::unexpected(util::Errorf("root: %v", keys.error()));
    r.keys = std::move(*keys);
    const json roles = r.doc.signedPart.value("roles", json::object());
    // The four top-level roles are required here, so later lookups such as roles["targets"] find a
    // parsed role; operator[] on a missing name would quietly insert an empty one.
    for (const char* n : {"root", "timestamp", "snapshot", "targets"}) {
      if (!roles.contains(n)) return std::unexpected(util::Errorf("root: missing role %s", std::string(n)));
      r.roles[n] = ParseRole(n, roles[n]);
    }
    r.consistent = r.doc.signedPart.value("consistent_snapshot", false);
  } catch (const std::exception& e) {
    return std::unexpected(util::Errorf("root: invalid metadata: %s", e.what()));
  }
  return r;
}

std::expected<FileMeta, util::Error> ParseFileMeta(const std::string& what, const json& meta, const std::string& name) {
  if (!meta.is_object() || !meta.contains(name) || !meta[name].is_object()) {
    return std::unexpected(util::Errorf("%s: no meta for %s", what, name));
  }
  const json& m = meta[name];
  FileMeta f;
  if (!m.contains("version") || !m["version"].is_number_unsigned()) {
    return std::unexpected(util::Errorf("%s: no version for %s", what, name));
  }
  f.version = m["version"].get<uint64_t>();
  if (m.contains("length") && m["length"].is_number_unsigned()) f.length = m["length"].get<uint64_t>();
  if (m.contains("hashes") && m["hashes"].is_object()) {
    for (auto it = m["hashes"].begin(); it != m["hashes"].end(); ++it) {
      if (it.value().is_string()) f.hashes[it.key()] = Unhex(it.value().get<std::string>());
    }
  }
  return f;
}

util::Error CheckFileMeta(const std::string& what, const FileMeta& f, const std::string& raw) {
  if (f.length && *f.length != raw.size()) {
    return util::Errorf("%s: length %d does not match %d", what, raw.size(), *f.length);
  }
  for (const auto& [alg, want] : f.hashes) {
    const std::string got = Digest(alg, raw);
    if (got.empty()) continue;
    if (got != want) return util::Errorf("%s: %s hash mismatch", what, alg);
  }
  return {};
}

std::expected<TargetsDoc, util::Error> ParseTargets(const std::string& what, const Doc& d) {
  TargetsDoc t;
  t.version = d.version;
  try {
    const json targets = d.signedPart.value("targets", json::object());
    if (!targets.is_object()) return std::unexpected(util::Errorf("%s: targets are not an object", what));
    for (auto it = targets.begin(); it != targets.end(); ++it) {
      const json& e = it.value();
      TargetMeta m;
      if (!e.is_object() || !e.contains("length") || !e["length"].is_number_unsigned()) {
        return std::unexpected(util::Errorf("%s: target %s has no length", what, it.key()));
      }
      m.length = e["length"].get<uint64_t>();
      if (e.contains("hashes") && e["hashes"].is_object()) {
        for (auto h = e["hashes"].begin(); h != e["hashes"].end(); ++h) {
          if (h.value().is_string()) m.hashes[h.key()] = Unhex(h.value().get<std::string>());
        }
      }
      if (e.contains("custom") && !e["custom"].is_null()) m.custom = e["custom"].dump();
      t.targets[it.key()] = std::move(m);
    }
    if (d.signedPart.contains("delegations") && d.signedPart["delegations"].is_object()) {
      const json& del = d.signedPart["delegations"];
      auto keys = ParseKeys(del.value("keys", json::object()));
      if (!keys) return std::unexpected(util::Errorf("%s: %v", what, keys.error()));
      t.delegations.keys = std::move(*keys);
      if (del.contains("roles") && del["roles"].is_array()) {
        for (const auto& r : del["roles"]) {
          if (r.is_object() && r.contains("name") && r["name"].is_string()) {
            t.delegations.roles.push_back(ParseRole(r["name"].get<std::string>(), r));
          }
        }
      }
    }
  } catch (const std::exception& e) {
    return std::unexpected(util::Errorf("%s: invalid metadata: %s", what, e.what()));
  }
  return t;
}

// The floor for rollback checks. A missing or unparsable local copy gives 0, which no unsigned
// version is below, so the first document for a role passes.
uint64_t VersionOf(const std::map<std::string, std::string>& local, const std::string& name, std::string_view type) {
  auto it = local.find(name);
  if (it == local.end()) return 0;
  auto d = ParseDoc(name, it->second, type);
  return d ? d->version : 0;
}

}  // namespace

// What one successful Update verified. It is filled aside and then replaces the previous one
// whole, so a failed update cannot leave a new targets document beside an old root.
struct Client::State {
  Root root;
  uint64_t snapshotVersion = 0;
  TargetsDoc targets;
  std::map<std::string, TargetsDoc> delegated;
};

std::expected<std::string, util::Error> CanonicalJSON(std::string_view text) {
  if (util::Error err = util::CheckJSONDepth(text)) return std::unexpected(util::Errorf("invalid JSON: %w", err));
  try {
    std::string out;
    Canon(json::parse(text), out);
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(util::Errorf("invalid JSON: %s", e.what()));
  }
}

std::string Hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // unsigned char matters: as a signed char, 0xa5 would shift to a negative index. Here it gives
  // d[10] and d[5], "a5".
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Returns the raw digest, 32 bytes for sha256 and 64 for sha512, not hex; hashes read from
// metadata go through Unhex so that the two can be compared.
std::string Digest(std::string_view algorithm, std::string_view bytes) {
  const EVP_MD* md = algorithm == "sha256" ? EVP_sha256() : algorithm == "sha512" ? EVP_sha512() : nullptr;
  if (md == nullptr) return {};
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &n, md, nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(out), n);
}

bool PathMatches(std::string_view pattern, std::string_view path) {
  auto split = [](std::string_view s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
      const size_t i = s.find('/', start);
      out.emplace_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
      if (i == std::string_view::npos) break;
      start = i + 1;
    }
    return out;
  };
  const auto p = split(pattern);
  const auto s = split(path);
  if (p.size() != s.size()) return false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (fnmatch(p[i].c_str(), s[i].c_str(), 0) != 0) return false;
  }
  return true;
}

namespace {

// One update's walk down the chain: the metadata the local store trusts,
// what verified so far (written in one commit once the whole chain passed)
// and the root in force.
class ChainWalk {
 public:
  // The calls depend on each other: VerifyRoot sets root_, whose keys the next steps use,
  // VerifySnapshot sets snapshotFiles_ for VerifyTargets, and TakeRoot and Commit come last. The
  // limits and the remote store are held by reference and must outlive the walk; the local map is
  // the walk's own, since Rotate removes entries from it.
  ChainWalk(RemoteStore& remote, const Limits& limits, util::Time now, std::map<std::string, std::string> local)
      : remote_(remote), limits_(limits), now_(now), local_(std::move(local)) {}

  // The starting root (the trusted one when the local store has none),
  // verified by its own keys and possibly expired; then its rotations, N+1
  // signed by N's root keys and by its own. The final root is unexpired.
  util::Error VerifyRoot(const std::string& trustedRoot) {
    auto root = ParseRoot(local_.contains("root.json") ? local_["root.json"] : trustedRoot);
    if (!root) return root.error();
    if (util::Error err = VerifySigs("root", root->doc, root->keys, root->roles["root"])) return err;
    root_ = std::move(*root);
    // Expiry is checked only after the rotations; checking the starting root would shut out a
    // client that was off for long even though newer roots are on offer. A starting root that is
    // not rotated is not added to set_.
    if (util::Error err = Rotate()) return err;
    return CheckExpiry("root", root_.doc, now_);
  }

  // The timestamp (the trusted one when the remote store sends none):
  // never lower than the one trusted.
  std::expected<Doc, util::Error> VerifyTimestamp() {
    auto raw = remote_.GetMeta("timestamp.json");
    if (!raw) {
      if (!local_.contains("timestamp.json")) return std::unexpected(util::Error("timestamp: no timestamp metadata"));
      // The fallback goes through the same checks below, expiry included, so an old copy serves
      // only while it is still valid. After a change of timestamp keys Rotate has erased it.
      raw = local_["timestamp.json"];
    }
    auto ts = ParseDoc("timestamp", *raw, "timestamp");
    if (!ts) return std::unexpected(ts.error());
    if (util::Error err = VerifySigs("timestamp", *ts, root_.keys, root_.roles["timestamp"])) {
      return std::unexpected(err);
    }
    if (const uint64_t trusted = VersionOf(local_, "timestamp.json", "timestamp"); ts->version < trusted) {
      return std::unexpected(
          util::Errorf("timestamp version %d is older than trusted version %d", ts->version, trusted));
    }
    if (util::Error err = CheckExpiry("timestamp", *ts, now_)) return std::unexpected(err);
    set_["timestamp.json"] = *raw;
    return ts;
  }

  // The snapshot as the timestamp says, never lower than the one trusted;
  // its version.
  std::expected<uint64_t, util::Error> VerifySnapshot(const Doc& ts) {
    auto meta = ParseFileMeta("timestamp", ts.signedPart.value("meta", json::object()), "snapshot.json");
    if (!meta) return std::unexpected(meta.error());
    auto raw = Fetch("snapshot", *meta);
    if (!raw) return std::unexpected(util::Errorf("snapshot: version %d not found", meta->version));
    if (util::Error err = CheckFileMeta("snapshot", *meta, *raw)) return std::unexpected(err);
    auto snap = ParseDoc("snapshot", *raw, "snapshot");
    if (!snap) return std::unexpected(snap.error());
    if (util::Error err = VerifySigs("snapshot", *snap, root_.keys, root_.roles["snapshot"])) {
      return std::unexpected(err);
    }
    // Catches a document whose own version differs from the one announced: with the timestamp
    // saying 7, a correctly signed snapshot 6 is refused.
    if (snap->version != meta->version) {
      return std::unexpected(util::Errorf("snapshot: version %d, timestamp says %d", snap->version, meta->version));
    }
    if (const uint64_t trusted = VersionOf(local_, "snapshot.json", "snapshot"); snap->version < trusted) {
      return std::unexpected(
          util::Errorf("snapshot version %d is older than trusted version %d", snap->version, trusted));
    }
    if (util::Error err = CheckExpiry("snapshot", *snap, now_)) return std::unexpected(err);
    // Must be set before CheckNoRollback, which compares it with the old snapshot; VerifyTargets
    // later takes the expected versions from it.
    snapshotFiles_ = snap->signedPart.value("meta", json::object());
    if (util::Error err = CheckNoRollback()) return std::unexpected(err);
    set_["snapshot.json"] = *raw;
    return snap->version;
  }

  // The targets, then the delegated targets breadth first (at most
  // Limits::maxDelegations roles), as the snapshot says.
  util::Error VerifyTargets(Client::State& st) {
    auto top = VerifyTargetsOf("targets", root_.keys, root_.roles["targets"]);
    if (!top) return top.error();
    st.targets = std::move(**top);
    std::vector<const Delegations*> queue{&st.targets.delegations};
    int visited = 0;
    for (size_t qi = 0; qi < queue.size() && visited < limits_.maxDelegations; ++qi) {
      const Delegations* dl = queue[qi];
      for (const Role& r : dl->roles) {
        // The limit ends the search without an error: with a limit of 2 and three roles, the third
        // is not loaded. Roles that turn out to be absent count as well.
        if (visited >= limits_.maxDelegations) break;
        // A delegated role with a top-level name would write over that role's document in set_. A
        // name already loaded is passed over, which also ends delegation cycles.
        if (r.name == "root" || r.name == "timestamp" || r.name == "snapshot" || r.name == "targets" ||
            st.delegated.contains(r.name)) {
          continue;
        }
        ++visited;
        auto t = VerifyTargetsOf(r.name, dl->keys, r);
        if (!t) return t.error();
        if (!*t) continue;
        // Nodes of a std::map stay in place as it grows, so the pointers in the queue remain
        // valid.
        auto [it, _] = st.delegated.emplace(r.name, std::move(**t));
        queue.push_back(&it->second.delegations);
      }
    }
    return {};
  }

  // Empties root_, so call it only after VerifyTargets; Commit reads set_ and del_ alone and may
  // follow.
  Root TakeRoot() { return std::move(root_); }

  // What verified, in one transaction.
  util::Error Commit(LocalStore& store) const { return store.Commit(set_, del_); }

 private:
  // The newer roots the remote store holds, at most Limits::maxRootRotations.
  // A rotation of the timestamp or snapshot keys drops the trusted copies of
  // those documents.
  util::Error Rotate() {
    bool keysRotated = false;
    int rotations = 0;
    for (;;) {
      const uint64_t next = root_.doc.version + 1;
      auto raw = remote_.GetMeta(std::to_string(next) + ".root.json");
      if (!raw) break;
      // Counted after the fetch, so exactly the limit passes: with a limit of 3, a fourth newer
      // root is an error.
      if (++rotations > limits_.maxRootRotations) {
        return util::Errorf("root: more than %d rotations", limits_.maxRootRotations);
      }
      auto nroot = ParseRoot(*raw);
      if (!nroot) return nroot.error();
      // The old root's keys approve the successor, then the successor's own keys show that its new
      // signers can meet its threshold. Without the first check an unrelated, self-signed root
      // would be accepted.
      if (util::Error err = VerifySigs("root", nroot->doc, root_.keys, root_.roles["root"])) return err;
      if (util::Error err = VerifySigs("root", nroot->doc, nroot->keys, nroot->roles["root"])) return err;
      if (nroot->doc.version != next) {
        return util::Errorf("root: version %d does not follow version %d", nroot->doc.version, root_.doc.version);
      }
      // Compared at each step, since a key change that a later root undoes would be missed by
      // comparing only the first and last root.
      for (const char* r : {"timestamp", "snapshot"}) {
        if (!(root_.roles[r] == nroot->roles[r])) keysRotated = true;
      }
      root_ = std::move(*nroot);
      set_["root.json"] = *raw;
    }
    // Erasing the local copies resets their version floor to 0 and keeps Fetch and CheckNoRollback
    // from using them, so numbers signed under replaced keys cannot block new documents. A
    // successful walk puts both names into set_ again, so Commit gets them in both sets, and a
    // LocalStore that deleted after writing would lose the fresh copies.
    if (keysRotated) {
      local_.erase("timestamp.json");
      local_.erase("snapshot.json");
      del_.insert("timestamp.json");
      del_.insert("snapshot.json");
    }
    return {};
  }

  // A document as a parent's meta names it: the trusted copy when it has
  // that version, else the remote one.
  std::optional<std::string> Fetch(const std::string& role, const FileMeta& fm) {
    const std::string file = role + ".json";
    if (auto it = local_.find(file); it != local_.end()) {
      auto d = ParseDoc(role, it->second, role == "snapshot" || role == "targets" ? role : "targets");
      if (d && d->version == fm.version) return it->second;
    }
    // With consistent snapshots, version 7 of targets is asked for as 7.targets.json, else as
    // targets.json. Either way the caller checks the result, the local copy included.
    return remote_.GetMeta(root_.consistent ? std::to_string(fm.version) + "." + file : file);
  }

  // No role's version goes down from the trusted snapshot's.
  util::Error CheckNoRollback() const {
    auto it = local_.find("snapshot.json");
    if (it == local_.end()) return {};
    auto old = ParseDoc("snapshot", it->second, "snapshot");
    if (!old) return {};
    const json oldFiles = old->signedPart.value("meta", json::object());
    for (auto f = oldFiles.begin(); f != oldFiles.end(); ++f) {
      auto was = ParseFileMeta("snapshot", oldFiles, f.key());
      auto is = ParseFileMeta("snapshot", snapshotFiles_, f.key());
      // Entries are compared by file name: targets.json at 9 in the trusted snapshot and 8 in the
      // new one fails here, before the targets document is fetched.
      if (was && is && is->version < was->version) {
        const std::string role = f.key().substr(0, f.key().size() - 5);
        return util::Errorf("%s version %d is older than trusted version %d", role, is->version, was->version);
      }
    }
    return {};
  }

  // One targets role as the snapshot says, signed by `signer`'s keys. A
  // delegated role the snapshot does not name, or whose document is not
  // sent, is nothing: lookups through it find nothing.
  std::expected<std::optional<TargetsDoc>, util::Error> VerifyTargetsOf(const std::string& role, const Keys& keys,
                                                                        const Role& signer) {
    auto fm = ParseFileMeta("snapshot", snapshotFiles_, role + ".json");
    if (!fm) {
      if (role == "targets") return std::unexpected(fm.error());
      return std::optional<TargetsDoc>();
    }
    auto raw = Fetch(role, *fm);
    if (!raw) {
      if (role == "targets") return std::unexpected(util::Errorf("targets: version %d not found", fm->version));
      return std::optional<TargetsDoc>();
    }
    if (util::Error err = CheckFileMeta(role, *fm, *raw)) return std::unexpected(err);
    auto d = ParseDoc(role, *raw, "targets");
    if (!d) return std::unexpected(d.error());
    if (util::Error err = VerifySigs(role, *d, keys, signer)) return std::unexpected(err);
    if (d->version != fm->version) {
      return std::unexpected(util::Errorf("%s: version %d, snapshot says %d", role, d->version, fm->version));
    }
    if (const uint64_t trusted = VersionOf(local_, role + ".json", "targets"); d->version < trusted) {
      return std::unexpected(
          util::Errorf("%s version %d is older than trusted version %d", role, d->version, trusted));
    }
    if (util::Error err = CheckExpiry(role, *d, now_)) return std::unexpected(err);
    auto t = ParseTargets(role, *d);
    if (!t) return std::unexpected(t.error());
    // Reached only after the last check, so set_ holds no document that failed.
    set_[role + ".json"] = *raw;
    return std::optional<TargetsDoc>(std::move(*t));
  }

  RemoteStore& remote_;
  const Limits& limits_;
  util::Time now_;
  std::map<std::string, std::string> local_;  // what the local store trusts
  std::map<std::string, std::string> set_;    // what verified: written at the end
  std::set<std::string> del_;
  Root root_;
  json snapshotFiles_;  // the verified snapshot's "meta"
};

}  // namespace

Client::Client(std::string name, LocalStore& local, RemoteStore& remote, std::string trustedRoot, Limits limits)
    : name_(std::move(name)), local_(local), remote_(remote), trustedRoot_(std::move(trustedRoot)), limits_(limits) {}

Client::~Client() = default;

util::Error Client::Update(util::Time now) {
  auto localMeta = local_.GetMeta();
  if (!localMeta) return localMeta.error();
  ChainWalk walk(remote_, limits_, now, std::move(*localMeta));
  if (util::Error err = walk.VerifyRoot(trustedRoot_)) return err;
  auto ts = walk.VerifyTimestamp();
  if (!ts) return ts.error();
  auto st = std::make_unique<Client::State>();
  auto snapshotVersion = walk.VerifySnapshot(*ts);
  if (!snapshotVersion) return snapshotVersion.error();
  st->snapshotVersion = *snapshotVersion;
  if (util::Error err = walk.VerifyTargets(*st)) return err;
  st->root = walk.TakeRoot();
  // The store is written before state_ changes: if the commit fails, readers keep the previous
  // state. Up to this point nothing has been stored, so an early return leaves both untouched.
  if (util::Error err = walk.Commit(local_)) return err;
  state_ = std::move(st);
  return {};
}

// Looks in the top-level targets first, then through delegated roles whose paths match, and
// returns the first hit. It works on what the last successful Update loaded and fetches nothing.
std::expected<TargetMeta, util::Error> Client::Target(const std::string& path) const {
  if (!state_) return std::unexpected(util::Errorf("%s: not updated", name_));
  if (auto it = state_->targets.targets.find(path); it != state_->targets.targets.end()) return it->second;
  int visited = 0;
  // Depth first, in the delegations' order.
  struct Frame {
    const Delegations* d;
    size_t i;
  };
  std::vector<Frame> stack{{&state_->targets.delegations, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.i >= f.d->roles.size()) {
      stack.pop_back();
      continue;
    }
    // The index moves on before a child is pushed, so the walk resumes at the next sibling when
    // the child's frame is popped. f must not be used after push_back, which may move the frames;
    // r refers into the state and stays valid.
    const Role& r = f.d->roles[f.i++];
    bool match = false;
    for (const auto& p : r.paths) match = match || PathMatches(p, path);
    if (!match) continue;
    // Counts matching roles, loaded or not, and so bounds delegation cycles too. Unlike in
    // VerifyTargets, going over the limit is an error.
    if (++visited > limits_.maxDelegations) {
      return std::unexpected(util::Errorf("%s: more than %d delegations for %s", name_, limits_.maxDelegations, path));
    }
    auto it = state_->delegated.find(r.name);
    if (it != state_->delegated.end()) {
      if (auto t = it->second.targets.find(path); t != it->second.targets.end()) return t->second;
      if (r.terminating) break;
      stack.push_back({&it->second.delegations, 0});
    } else if (r.terminating) {
      break;
    }
  }
  return std::unexpected(util::Errorf("target %s not found", path));
}

const std::map<std::string, TargetMeta>& Client::Targets() const {
  // Lets the function return a reference before the first Update. The other reference belongs to
  // the current state, which a later successful Update replaces, so copy what must last.
  static const std::map<std::string, TargetMeta> kNone;
  return state_ ? state_->targets.targets : kNone;
}

std::expected<std::string, util::Error> Client::Download(const std::string& path) const {
  // The expected length and hashes come from the verified state, the bytes from the remote store;
  // length is compared first, as it costs no hashing.
  auto meta = Target(path);
  if (!meta) return std::unexpected(meta.error());
  auto raw = remote_.GetTarget(path);
  if (!raw) return std::unexpected(util::Errorf("target %s not found in the answer", path));
  if (raw->size() != meta->length) {
    return std::unexpected(util::Errorf("target %s: length %d, expected %d", path, raw->size(), meta->length));
  }
  for (const auto& [alg, want] : meta->hashes) {
    const std::string got = Digest(alg, *raw);
    if (!got.empty() && got != want) return std::unexpected(util::Errorf("target %s: %s hash mismatch", path, alg));
  }
  return *raw;
}

util::Error PartialClient::Verify(const std::vector<std::string>& roots, const std::string& targets,
                                  const std::vector<std::pair<std::string, std::string>>& files, util::Time now) {
  // The steps work on the locals root, accepted and d, and the members change only at the end, so
  // a refused call leaves the starting point for the next one as it was.
  auto root = ParseRoot(root_);
  if (!root) return root.error();
  if (util::Error err = VerifySigs("root", root->doc, root->keys, root->roles["root"])) return err;
  std::string accepted = root_;
  for (int rotations = 0;; ++rotations) {
    const uint64_t next = root->doc.version + 1;
    const std::string* raw = nullptr;
    // Each round scans the whole list, so roots may come in any order: from version 1 with roots 3
    // and 2, the first round takes 2 and the second 3. Others, unreadable ones included, are
    // passed over; of two with the same version the last is used.
    for (const auto& r : roots) {
      auto d = ParseDoc("root", r, "root");
      if (d && d->version == next) raw = &r;
    }
    if (raw == nullptr) break;
    if (rotations >= 1000) return util::Error("root: more than 1000 rotations");
    auto nroot = ParseRoot(*raw);
    if (!nroot) return nroot.error();
    if (util::Error err = VerifySigs("root", nroot->doc, root->keys, root->roles["root"])) return err;
    if (util::Error err = VerifySigs("root", nroot->doc, nroot->keys, nroot->roles["root"])) return err;
    root = std::move(nroot);
    accepted = *raw;
  }
  if (util::Error err = CheckExpiry("root", root->doc, now)) return err;
  auto d = ParseDoc("targets", targets, "targets");
  if (!d) return d.error();
  if (util::Error err = VerifySigs("targets", *d, root->keys, root->roles["targets"])) return err;
  if (d->version < targetsVersion_) {
    return util::Errorf("targets version %d is older than trusted version %d", d->version, targetsVersion_);
  }
  if (util::Error err = CheckExpiry("targets", *d, now)) return err;
  auto t = ParseTargets("targets", *d);
  if (!t) return t.error();
  // Each file handed in must be listed in the targets. Listed targets that were not handed in are
  // no error.
  for (const auto& [path, raw] : files) {
    auto it = t->targets.find(path);
    if (it == t->targets.end()) return util::Errorf("target %s not found", path);
    if (it->second.length != raw.size()) {
      return util::Errorf("target %s: length %d, expected %d", path, raw.size(), it->second.length);
    }
    if (it->second.hashes.empty()) return util::Errorf("target %s has no hash", path);
    for (const auto& [alg, want] : it->second.hashes) {
      const std::string got = Digest(alg, raw);
      if (!got.empty() && got != want) return util::Errorf("target %s: %s hash mismatch", path, alg);
    }
  }
  root_ = std::move(accepted);
  targetsVersion_ = d->version;
  return {};
}

// In these three getters 0 stands for no successful Update yet.
uint64_t Client::RootVersion() const { return state_ ? state_->root.doc.version : 0; }
uint64_t Client::SnapshotVersion() const { return state_ ? state_->snapshotVersion : 0; }
uint64_t Client::TargetsVersion() const { return state_ ? state_->targets.version : 0; }

}  // namespace kelvane::config::remote::tuf
