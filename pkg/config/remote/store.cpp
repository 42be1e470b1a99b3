/*
 * Keeps configurations and repository metadata in one LMDB file, with a named database for each
 * bucket. Open() sets up the environment; after that each operation takes mu_ and works inside its
 * own Txn, which aborts on scope exit unless committed, so an early error return leaves no partial
 * write. Configuration keys sort by version, and both pruning and GetLastConfig() depend on that
 * order. Changes to metadata all go through CommitMeta().
 */
#include "pkg/util/strfmt.h"
#include "pkg/config/remote/store.h"

#include <lmdb.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pkg/util/log/log.h"

namespace kelvane::config::remote {

namespace {

// 256 MiB, the most the database can grow to; LMDB refuses writes that need more with
// MDB_MAP_FULL.
constexpr size_t kMapSize = size_t{256} << 20;

util::Error MdbError(std::string_view what, int rc) {
  return util::Errorf("%s: %s", std::string(what), std::string(mdb_strerror(rc)));
}

// Borrows the bytes without copying, so the string has to outlive the LMDB call; never pass a
// temporary that dies earlier. The cast is there because mv_data is a non-const pointer.
MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
// Copies, because the data LMDB returns lies in its memory map and is valid only while the
// transaction lasts.
std::string Str(const MDB_val& v) { return std::string(static_cast<const char*>(v.mv_data), v.mv_size); }

// A transaction that aborts unless committed.
class Txn {
 public:
  // If the begin fails, txn_ stays null, so callers check rc() before they use get().
  Txn(MDB_env* env, bool write) { rc_ = mdb_txn_begin(env, nullptr, write ? 0 : MDB_RDONLY, &txn_); }
  ~Txn() {
    if (txn_ != nullptr) mdb_txn_abort(txn_);
  }
  int rc() const { return rc_; }
  MDB_txn* get() const { return txn_; }
  // LMDB frees the transaction even when the commit fails. The handle is therefore cleared in both
  // cases, or the destructor would abort freed memory. Call it once at most.
  int Commit() {
    const int rc = mdb_txn_commit(txn_);
    txn_ = nullptr;
    return rc;
  }

 private:
  MDB_txn* txn_ = nullptr;
  int rc_ = 0;
};

}  // namespace

// The header only declares this type, which keeps LMDB out of it. Destroying it closes the
// environment.
struct Store::Env {
  MDB_env* env = nullptr;
  ~Env() {
    if (env != nullptr) mdb_env_close(env);
  }
};

const util::Error& ErrBucketNotFound() {
  // One object for the whole program, created on first use; the lookups wrap it with %w so that
  // util::Is can find it.
  static const util::Error e("bucket not found");
  return e;
}

// LMDB compares keys byte by byte from the front, so the most significant byte has to come first.
// Version 258 ends in 01 02: the first pass writes 02 at index 7, the next 01 at index 6. With the
// low byte first, 256 (00 01) would sort before 2 (02 00).
std::string VersionKey(uint64_t v) {
  std::string k(8, '\0');
  for (int i = 7; i >= 0; --i) {
    k[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return k;
}

Store::Store(StoreOptions opts) : opts_(std::move(opts)) {}
// Defined here and not in the header, since destroying env_ needs the complete Env type.
Store::~Store() = default;

namespace {

int OpenEnv(const std::string& path, bool writable, MDB_env** out) {
  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc != 0) return rc;
  // Has to be set before the environment is opened. It limits how many named databases, and so
  // buckets, can be open at once.
  mdb_env_set_maxdbs(env, 256);
  mdb_env_set_mapsize(env, kMapSize);
  // MDB_NOSUBDIR makes path the data file itself. MDB_NOTLS ties a reader slot to its transaction
  // instead of to the thread.
  rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS | (writable ? 0 : MDB_RDONLY), 0600);
  if (rc != 0) {
    // An environment that failed to open must still be closed. *out is left alone, so the caller's
    // pointer stays null.
    mdb_env_close(env);
    return rc;
  }
  *out = env;
  return 0;
}

}  // namespace

std::expected<std::unique_ptr<Store>, util::Error> Store::Open(StoreOptions opts) {
  std::unique_ptr<Store> s(new Store(std::move(opts)));
  const std::string& path = s->opts_.path;
  if (!s->opts_.writable) {
    // A read-only open never creates the file.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return std::unexpected(util::Errorf("open %s: %s", path, std::string(std::strerror(errno))));
    }
  }
  MDB_env* env = nullptr;
  int rc = OpenEnv(path, s->opts_.writable, &env);
  if (rc != 0 && s->opts_.writable && (rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH || rc == MDB_CORRUPTED)) {
    const std::string aside = path + ".corrupt";
    log::Errorf("remote configuration database %s is unreadable (%s): moved to %s, starting empty", path,
                std::string(mdb_strerror(rc)), aside);
    // The rename replaces an earlier ".corrupt" file, so only the latest damaged database is kept.
    if (std::rename(path.c_str(), aside.c_str()) != 0) {
      return std::unexpected(
          util::Errorf("failed to move corrupted database aside: %s", std::string(std::strerror(errno))));
    }
    // The lock file belongs to the database that was moved away; the new one gets its own.
    std::remove((path + "-lock").c_str());
    rc = OpenEnv(path, true, &env);
  }
  if (rc != 0) return std::unexpected(MdbError("failed to open remote configuration database " + path, rc));
  // The mode given to mdb_env_open matters only when the file is created; this also tightens one
  // that already exists.
  if (s->opts_.writable) ::chmod(path.c_str(), 0600);
  // A limit of 0 would make StoreConfig prune the entry it has just written, and a negative one
  // would turn into a huge size_t and never prune.
  if (s->opts_.maxBucketSize < 1) s->opts_.maxBucketSize = 10;
  // No other thread can see the store yet; the lock satisfies the annotation that guards what env_
  // points to.
  util::MutexLock lock(s->mu_);
  s->env_ = std::make_unique<Env>();
  s->env_->env = env;
  return s;
}

util::Error Store::StoreConfig(const std::string& product, const pbgo::ConfigResponse& config) {
  // The targets version is the key, so without targets there is nothing to store the configuration
  // under.
  if (!config.DirectoryTargets) return util::Error("cannot store a configuration without director targets");
  util::MutexLock lock(mu_);
  Txn txn(env_->env, true);
  if (txn.rc() != 0) return MdbError("failed to begin transaction", txn.rc());
  MDB_dbi dbi = 0;
  const std::string name = BucketName(product);
  if (int rc = mdb_dbi_open(txn.get(), name.c_str(), MDB_CREATE, &dbi); rc != 0) {
    return MdbError("failed to create bucket " + name, rc);
  }
  const std::string key = VersionKey(config.DirectoryTargets->Version);
  const std::string value = config.ToJSON();
  MDB_val k = Val(key), v = Val(value);
  // With no flags set, storing a version that is already there replaces its value.
  if (int rc = mdb_put(txn.get(), dbi, &k, &v, 0); rc != 0) return MdbError("failed to store configuration", rc);
  // Keep the highest versions.
  MDB_stat st;
  mdb_stat(txn.get(), dbi, &st);
  // The count includes the entry just written. With a limit of 10 and versions 1 to 10 stored,
  // adding 11 gives 11 entries; the loop deletes the first, 1, and leaves 2 to 11. A version below
  // all the kept ones is itself the one removed.
  size_t left = st.ms_entries;
  if (left > static_cast<size_t>(opts_.maxBucketSize)) {
    log::Debugf("Prune %s bucket", product);
    MDB_cursor* cur = nullptr;
    if (mdb_cursor_open(txn.get(), dbi, &cur) == 0) {
      MDB_val ck, cv;
      int rc = mdb_cursor_get(cur, &ck, &cv, MDB_FIRST);
      while (rc == 0 && left > static_cast<size_t>(opts_.maxBucketSize)) {
        if (int drc = mdb_cursor_del(cur, 0); drc != 0) {
          // A pruning error is only logged: the loop stops and the commit is still tried, so the
          // bucket may stay above its limit until a later store.
          log::Errorf("failed to prune bucket: %s", std::string(mdb_strerror(drc)));
          break;
        }
        --left;
        // After a deletion the cursor already stands on the following entry, so MDB_NEXT would
        // skip one.
        rc = mdb_cursor_get(cur, &ck, &cv, MDB_GET_CURRENT);
        if (rc != 0) rc = mdb_cursor_get(cur, &ck, &cv, MDB_FIRST);
      }
      mdb_cursor_close(cur);
    }
  }
  if (int rc = txn.Commit(); rc != 0) return MdbError("failed to commit configuration", rc);
  return {};
}

namespace {

// Whether any bucket of the organisation exists.
bool OrgExists(MDB_txn* txn, const std::string& prefix) {
  // A null name opens the main database, whose keys are the names of the named ones.
  MDB_dbi main = 0;
  if (mdb_dbi_open(txn, nullptr, 0, &main) != 0) return false;
  MDB_cursor* cur = nullptr;
  if (mdb_cursor_open(txn, main, &cur) != 0) return false;
  MDB_val k = Val(prefix), v;
  bool found = false;
  // Moves to the first name not less than the prefix, which may belong to another organisation,
  // hence the check below. The prefix ends in "/", so "dc1/2/" does not match
  // "dc1/20/APM_SAMPLING".
  if (mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE) == 0) {
    found = Str(k).starts_with(prefix);
  }
  mdb_cursor_close(cur);
  return found;
}

}  // namespace

std::expected<std::vector<pbgo::ConfigResponse>, util::Error> Store::GetConfigs(const std::string& product) {
  util::MutexLock lock(mu_);
  Txn txn(env_->env, false);
  if (txn.rc() != 0) return std::unexpected(MdbError("failed to begin transaction", txn.rc()));
  std::vector<pbgo::ConfigResponse> out;
  const std::string name = BucketName(product);
  MDB_dbi dbi = 0;
  if (int rc = mdb_dbi_open(txn.get(), name.c_str(), 0, &dbi); rc != 0) {
    // An organisation with no bucket yet has simply stored nothing and gets an empty list; if it
    // has others, the missing product is an error.
    if (rc == MDB_NOTFOUND && !OrgExists(txn.get(), opts_.bucket + "/")) return out;
    if (rc == MDB_NOTFOUND) return std::unexpected(util::Errorf("could not find bucket %s: %w", product, ErrBucketNotFound()));
    return std::unexpected(MdbError("failed to open bucket " + name, rc));
  }
  MDB_cursor* cur = nullptr;
  if (int rc = mdb_cursor_open(txn.get(), dbi, &cur); rc != 0) return std::unexpected(MdbError("cursor", rc));
  MDB_val k, v;
  util::Error err;
  for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
    auto c = pbgo::ConfigResponse::FromJSON(Str(v));
    if (!c) {
      // Leaves the loop instead of returning, so that the cursor is closed: LMDB does not close
      // cursors of a read-only transaction when it ends. One undecodable entry fails the whole
      // call, and those already read are dropped.
      err = c.error();
      break;
    }
    out.push_back(std::move(*c));
  }
  mdb_cursor_close(cur);
  if (err) return std::unexpected(err);
  return out;
}

std::expected<pbgo::ConfigResponse, util::Error> Store::GetLastConfig(const std::string& product) {
  util::MutexLock lock(mu_);
  Txn txn(env_->env, false);
  if (txn.rc() != 0) return std::unexpected(MdbError("failed to begin transaction", txn.rc()));
  const std::string name = BucketName(product);
  MDB_dbi dbi = 0;
  if (int rc = mdb_dbi_open(txn.get(), name.c_str(), 0, &dbi); rc != 0) {
    // Reported alike for each open failure, whatever rc says.
    return std::unexpected(util::Errorf("no last configuration found for %s", product));
  }
  MDB_cursor* cur = nullptr;
  if (int rc = mdb_cursor_open(txn.get(), dbi, &cur); rc != 0) return std::unexpected(MdbError("cursor", rc));
  MDB_val k, v;
  // The first key: the lowest version the bucket still keeps.
  const int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST);
  // Copied while the transaction is still open; the decoding below works on the copy.
  std::string value = rc == 0 ? Str(v) : std::string();
  mdb_cursor_close(cur);
  if (rc != 0) return std::unexpected(util::Errorf("no last configuration found for %s", product));
  return pbgo::ConfigResponse::FromJSON(value);
}

// Selects by prefix alone, so metadata buckets are listed next to the products.
std::expected<std::vector<std::string>, util::Error> Store::GetProducts() {
  util::MutexLock lock(mu_);
  Txn txn(env_->env, false);
  if (txn.rc() != 0) return std::unexpected(MdbError("failed to begin transaction", txn.rc()));
  std::vector<std::string> out;
  MDB_dbi main = 0;
  if (int rc = mdb_dbi_open(txn.get(), nullptr, 0, &main); rc != 0) return std::unexpected(MdbError("open", rc));
  MDB_cursor* cur = nullptr;
  if (int rc = mdb_cursor_open(txn.get(), main, &cur); rc != 0) return std::unexpected(MdbError("cursor", rc));
  const std::string prefix = opts_.bucket + "/";
  MDB_val k = Val(prefix), v;
  for (int rc = mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE); rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
    const std::string name = Str(k);
    // Names are sorted, so the first one without the prefix ends the organisation's range.
    if (!name.starts_with(prefix)) break;
    out.push_back(name.substr(prefix.size()));
  }
  mdb_cursor_close(cur);
  return out;
}

std::expected<std::map<std::string, std::string>, util::Error> Store::GetMeta(const std::string& bucket) {
  util::MutexLock lock(mu_);
  Txn txn(env_->env, false);
  if (txn.rc() != 0) return std::unexpected(MdbError("failed to begin transaction", txn.rc()));
  const std::string name = BucketName(bucket);
  MDB_dbi dbi = 0;
  if (int rc = mdb_dbi_open(txn.get(), name.c_str(), 0, &dbi); rc != 0) {
    // Unlike GetConfigs, a missing bucket is an error here even when the organisation has none at
    // all.
    if (rc == MDB_NOTFOUND) return std::unexpected(util::Errorf("could not find bucket '%s': %w", bucket, ErrBucketNotFound()));
    return std::unexpected(MdbError("failed to open bucket " + name, rc));
  }
  std::map<std::string, std::string> out;
  MDB_cursor* cur = nullptr;
  if (int rc = mdb_cursor_open(txn.get(), dbi, &cur); rc != 0) return std::unexpected(MdbError("cursor", rc));
  MDB_val k, v;
  for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
    out[Str(k)] = Str(v);
  }
  mdb_cursor_close(cur);
  return out;
}

// Deletions run before writes, so a key in both ends up with its new value. A failure at any step
// undoes everything, including a newly created bucket. With both collections empty it still
// creates the bucket.
util::Error Store::CommitMeta(const std::string& bucket, const std::map<std::string, std::string>& set,
                              const std::set<std::string>& del) {
  util::MutexLock lock(mu_);
  Txn txn(env_->env, true);
  if (txn.rc() != 0) return MdbError("failed to begin transaction", txn.rc());
  const std::string name = BucketName(bucket);
  MDB_dbi dbi = 0;
  if (int rc = mdb_dbi_open(txn.get(), name.c_str(), MDB_CREATE, &dbi); rc != 0) {
    return MdbError("failed to create bucket " + name, rc);
  }
  for (const auto& key : del) {
    MDB_val k = Val(key);
    // Deleting a key that isn't there counts as done.
    if (int rc = mdb_del(txn.get(), dbi, &k, nullptr); rc != 0 && rc != MDB_NOTFOUND) {
      return MdbError("failed to delete " + key, rc);
    }
  }
  for (const auto& [key, value] : set) {
    MDB_val k = Val(key), v = Val(value);
    if (int rc = mdb_put(txn.get(), dbi, &k, &v, 0); rc != 0) return MdbError("failed to store " + key, rc);
  }
  if (int rc = txn.Commit(); rc != 0) return MdbError("failed to commit metadata", rc);
  return {};
}

util::Error Store::SetMeta(const std::string& bucket, const std::string& key, const std::string& value) {
  return CommitMeta(bucket, {{key, value}}, {});
}

// A missing key is no error, and a missing bucket is created.
util::Error Store::DeleteMeta(const std::string& bucket, const std::string& key) {
  return CommitMeta(bucket, {}, {key});
}

}  // namespace kelvane::config::remote
