// The store clients: Consul's KV and etcd's v2 keys over the project's
// HTTP client, ZooKeeper over its C client library.
#include <pthread.h>
// Has to stand before the ZooKeeper header, which tests the macro while it is being included.
#define THREADED 1  // the multi-threaded client: its own I/O and completion threads
#include <zookeeper/zookeeper.h>

#include "pkg/util/nlohmann/json.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <mutex>

#include "pkg/autodiscovery/providers/kvstore/kvstore.h"
#include "pkg/util/base64.h"
#include "pkg/util/http/http.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"
#include "pkg/util/url.h"

namespace kelvane::providers {
namespace {

using nlohmann::json;

bool IsLoopbackHost(const std::string& host) {
  return host == "localhost" || host.starts_with("127.") || host == "::1" || host == "[::1]";
}

// Credentials never travel in the clear beyond this host.
util::Error RefuseClearCredentials(const util::URL& u, bool hasCredentials) {
  // Any scheme other than https counts as clear. The message names the host but not the
  // credentials, so it can be logged.
  if (hasCredentials && u.scheme != "https" && !IsLoopbackHost(u.Hostname())) {
    return util::Errorf("refusing to send credentials over http to %s", u.host);
  }
  return {};
}

// Escapes a store key for a URL path, keeping its "/".
std::string EscapePath(std::string_view key) {
  std::string out;
  for (unsigned char c : key) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~/").find(c) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      // The byte is unsigned, so it gives exactly two hex digits: a space becomes "%20" and "&"
      // becomes "%26". A "%" in the key becomes "%25", so a key that looks escaped is still taken
      // literally.
      out += util::Sprintf("%%%02X", c);
    }
  }
  return out;
}

// Keeps the JSON library's exceptions inside this function; callers see an ordinary error.
std::expected<json, util::Error> ParseJSON(const std::string& body) {
  try {
    return json::parse(body);
  } catch (const json::exception& e) {
    return std::unexpected(util::Errorf("invalid answer: %s", e.what()));
  }
}

// ---- Consul ------------------------------------------------------------------

// The answers are read as they are parsed, into what the providers use:
// no document is built (a listing of 500 folders is ~1,500 nodes).

// The base of both readers: keeps what it is not told about, and nested
// values it skips, out of the way.
struct SaxBase : nlohmann::json_sax<json> {
  // Returning true from a handler lets the parse go on, and false ends it at once with sax_parse
  // giving false. A derived reader overrides just the events it needs.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // Kept as text because the exception does not outlive the call. It stays empty when a reader
    // stops the parse itself, which is how the two kinds of failure are told apart.
    parseError = e.what();
    return false;
  }
  std::string parseError;
};

// A Consul listing: [{"Key": ..., "Value": <base64 or null>, "ModifyIndex": ...}, ...].
struct PairsReader final : SaxBase {
  bool start_object(std::size_t) override {
    // Depth counts open arrays and objects together: 0 outside, 1 in the list, 2 in a pair. Only
    // an object opened at depth 1 starts a new pair, so one nested inside a pair adds none.
    if (depth++ == 1) {
      pairs.emplace_back();
      field.clear();
    }
    return true;
  }
  bool end_object() override {
    depth--;
    return true;
  }
  bool start_array(std::size_t) override {
    // Records that the outermost value is a list. Without it, an answer such as {} would pass for
    // an empty listing.
    if (depth++ == 0) array = true;
    return true;
  }
  bool end_array() override {
    depth--;
    return true;
  }
  bool key(string_t& k) override {
    // Keys of values nested in a pair are at depth 3 or more and must not replace the pair's own
    // field.
    if (depth == 2) field = std::move(k);
    return true;
  }
  bool string(string_t& v) override {
    // In [["x"]] the string is at depth 2 although no pair has been opened, so the empty test
    // guards back(). A null Value raises no string event and leaves the pair's Value as
    // constructed.
    if (depth != 2 || pairs.empty()) return true;
    if (field == "Key") {
      pairs.back().Key = std::move(v);
    } else if (field == "Value") {
      auto decoded = util::Base64StdEncoding().Decode(v);
      if (!decoded) {
        // Stops the whole listing on one undecodable value. The cause goes into err because the
        // JSON itself is valid and parse_error is not called.
        err = decoded.error();
        return false;
      }
      pairs.back().Value = std::move(*decoded);
    }
    return true;
  }
  bool number_unsigned(number_unsigned_t n) override {
    // The parser reports integers without a minus sign through this handler, so the index needs no
    // signed counterpart.
    if (depth == 2 && !pairs.empty() && field == "ModifyIndex") pairs.back().ModifyIndex = n;
    return true;
  }

  int depth = 0;
  bool array = false;
  std::string field;
  std::vector<ConsulKVPair> pairs;
  util::Error err;
};

// An etcd v2 answer: {"node": {"key", "dir", "value", "modifiedIndex",
// "nodes": [<node>...]}} or {"errorCode": ..., "message": ...}.
struct EtcdReader final : SaxBase {
  enum class Kind { kRoot, kNode, kNodes, kSkip };
  // One open object or array. The node pointer is the node being filled, or for a "nodes" list its
  // parent, and is null for the root and for skipped values.
  struct Frame {
    Kind kind;
    EtcdNode* node;
  };

  bool start_object(std::size_t) override {
    // An empty stack means the outermost value. An outermost array pushes a skip frame instead, so
    // object stays false and nothing inside it is read.
    if (stack.empty()) {
      object = true;
      stack.push_back({Kind::kRoot, nullptr});
    } else if (Top().kind == Kind::kRoot && field == "node" && !node) {
      // The answer's node counts as level 1. It is taken once: a repeated "node" key falls through
      // to the skip branch, which keeps the pointers into the first one valid.
      node.emplace();
      nodeDepth = 1;
      stack.push_back({Kind::kNode, &*node});
    } else if (Top().kind == Kind::kNodes) {
      // Limits nesting while parsing, before the child exists. EtcdNode contains nodes of its own
      // type, so walking or destroying a tree recurses once per level.
      if (++nodeDepth > kMaxEtcdNodeDepth) {
        tooDeep = true;
        return false;
      }
      // Growing the list may move earlier siblings, but their frames have been popped by now. The
      // frames still open point to ancestors, which live in other lists, so no pointer on the
      // stack goes stale.
      EtcdNode& child = Top().node->Nodes.emplace_back();
      stack.push_back({Kind::kNode, &child});
    } else {
      // Unknown objects still get a frame, so that their end pops the right one and their fields
      // are not mistaken for the node's.
      stack.push_back({Kind::kSkip, nullptr});
    }
    field.clear();
    return true;
  }
  bool start_array(std::size_t) override {
    if (!stack.empty() && Top().kind == Kind::kNode && field == "nodes") {
      stack.push_back({Kind::kNodes, Top().node});
    } else {
      stack.push_back({Kind::kSkip, nullptr});
    }
    return true;
  }
  bool end_object() override { return Pop(); }
  bool end_array() override { return Pop(); }
  bool key(string_t& k) override {
    // The stack cannot be empty here, as a key occurs only inside an object. Keys in skipped
    // objects are dropped; the enclosing object's next key sets field again before its value is
    // read.
    if (Top().kind == Kind::kRoot || Top().kind == Kind::kNode) field = std::move(k);
    return true;
  }
  bool string(string_t& v) override {
    // A bare string as the whole answer arrives with no frame open, and Top would then read an
    // empty vector.
    if (stack.empty()) return true;
    if (Top().kind == Kind::kNode) {
      if (field == "key") Top().node->Key = std::move(v);
      if (field == "value") Top().node->Value = std::move(v);
    } else if (Top().kind == Kind::kRoot && field == "message") {
      message = std::move(v);
    }
    return true;
  }
  bool boolean(bool b) override {
    if (!stack.empty() && Top().kind == Kind::kNode && field == "dir") Top().node->Dir = b;
    return true;
  }
  bool number_unsigned(number_unsigned_t n) override {
    if (stack.empty()) return true;
    if (Top().kind == Kind::kNode && field == "modifiedIndex") Top().node->ModifiedIndex = n;
    // A positive code such as 100 arrives here, and a negative one through number_integer, so
    // errorCode is set in both places.
    if (Top().kind == Kind::kRoot && field == "errorCode") errorCode = static_cast<int64_t>(n);
    return true;
  }
  bool number_integer(number_integer_t n) override {
    if (!stack.empty() && Top().kind == Kind::kRoot && field == "errorCode") errorCode = n;
    return true;
  }

  Frame& Top() { return stack.back(); }
  bool Pop() {
    // Undoes the count made when the node was opened, so siblings share a level and only real
    // nesting adds to it.
    if (Top().kind == Kind::kNode) nodeDepth--;
    stack.pop_back();
    return true;
  }

  std::vector<Frame> stack;
  std::string field;
  int nodeDepth = 0;     // levels of nodes open
  bool tooDeep = false;  // refused: deeper than kMaxEtcdNodeDepth
  bool object = false;   // the answer is an object
  std::optional<EtcdNode> node;
  std::optional<std::string> message;
  int64_t errorCode = 0;
};

class ConsulHTTP final : public consulKVBackend {
 public:
  ConsulHTTP(std::string base, std::shared_ptr<http::Transport> t, http::Headers headers)
      : base_(std::move(base)), client_(std::move(t), std::chrono::seconds(10)), headers_(std::move(headers)) {}

  std::expected<std::optional<ConsulKVPair>, util::Error> Get(const util::Context& ctx,
                                                              const std::string& key) override {
    auto body = Request(ctx, key, "");
    if (!body) return std::unexpected(body.error());
    // No body stands for a 404: a missing key is an empty result, not an error.
    if (!*body) return std::optional<ConsulKVPair>{};
    auto pairs = Pairs(**body);
    if (!pairs) return std::unexpected(pairs.error());
    if (pairs->empty()) return std::optional<ConsulKVPair>{};
    return std::optional<ConsulKVPair>((*pairs)[0]);
  }

  std::expected<std::vector<std::string>, util::Error> Keys(const util::Context& ctx, const std::string& prefix,
                                                            const std::string& separator) override {
    // The separator goes into the query, where an unescaped "&" would start another parameter. "/"
    // is left as it is, giving "keys&separator=/".
    auto body = Request(ctx, prefix, separator.empty() ? "keys" : "keys&separator=" + EscapePath(separator));
    if (!body) return std::unexpected(body.error());
    if (!*body) return std::vector<std::string>{};
    auto doc = ParseJSON(**body);
    if (!doc) return std::unexpected(doc.error());
    std::vector<std::string> keys;
    if (!doc->is_array()) return std::unexpected(util::Error("invalid answer: not a list of keys"));
    for (const auto& k : *doc) {
      // Elements that are not strings are passed over without failing the listing.
      if (k.is_string()) keys.push_back(k.get<std::string>());
    }
    return keys;
  }

  std::expected<std::vector<ConsulKVPair>, util::Error> List(const util::Context& ctx,
                                                             const std::string& prefix) override {
    auto body = Request(ctx, prefix, "recurse");
    if (!body) return std::unexpected(body.error());
    if (!*body) return std::vector<ConsulKVPair>{};
    return Pairs(**body);
  }

 private:
  // The body of a 200; nothing for a 404.
  std::expected<std::optional<std::string>, util::Error> Request(const util::Context& ctx, const std::string& key,
                                                                 const std::string& query) {
    // Leading slashes are dropped because the URL below supplies one: "/a/b" gives "/v1/kv/a/b",
    // not "/v1/kv//a/b". The query is appended as it stands, so callers must have escaped it.
    std::string k = key;
    while (!k.empty() && k.front() == '/') k.erase(0, 1);
    http::Request req{.method = "GET", .url = base_ + "/v1/kv/" + EscapePath(k) + (query.empty() ? "" : "?" + query),
                      .headers = headers_, .ctx = ctx, .maxBodyBytes = 64 << 20};
    auto resp = client_.Do(req);
    if (!resp) return std::unexpected(resp.error());
    // Told apart from other failures so that callers can treat a missing key as empty; other
    // statuses except 200 become errors that carry the answer's text.
    if (resp->status == 404) return std::optional<std::string>{};
    if (resp->status != 200) {
      return std::unexpected(util::Errorf("Unexpected response code: %d (%s)", resp->status, resp->body));
    }
    return std::optional<std::string>(std::move(resp->body));
  }

  static std::expected<std::vector<ConsulKVPair>, util::Error> Pairs(const std::string& body) {
    return parseConsulPairs(body);
  }

  std::string base_;
  http::Client client_;
  http::Headers headers_;
};

// ---- etcd ---------------------------------------------------------------------

class EtcdHTTP final : public etcdBackend {
 public:
  EtcdHTTP(std::string base, std::shared_ptr<http::Transport> t, http::Headers headers)
      : base_(std::move(base)), client_(std::move(t), std::chrono::seconds(1)), headers_(std::move(headers)) {}

  std::expected<std::optional<EtcdNode>, util::Error> Get(const util::Context& ctx, const std::string& key,
                                                          bool recursive) override {
    // The opposite of the Consul path: the base ends in "/v2/keys", so the key must bring its own
    // slash. Both "a/b" and "/a/b" give "/v2/keys/a/b".
    std::string k = key.starts_with("/") ? key : "/" + key;
    http::Request req{.method = "GET",
                      .url = base_ + "/v2/keys" + EscapePath(k) + (recursive ? "?recursive=true" : ""),
                      .headers = headers_,
                      .ctx = ctx,
                      .maxBodyBytes = 64 << 20};
    auto resp = client_.Do(req);
    if (!resp) return std::unexpected(resp.error());
    // Parsed before the status is looked at, because etcd explains its failures in the body. A
    // body that is not JSON sets no err here and shows up as object being false below.
    EtcdAnswer answer = parseEtcdAnswer(resp->body);
    if (answer.err) return std::unexpected(answer.err);
    // The status alone does not prove that the key is missing, as a wrong base path can also give
    // a 404. Only error code 100 in the body counts as an absent key.
    if (resp->status == 404) {
      // {"errorCode":100,"message":"Key not found",...}
      if (answer.object && answer.errorCode == 100) return std::optional<EtcdNode>{};
      return std::unexpected(util::Errorf("unexpected answer %d: %s", resp->status, resp->body));
    }
    if (resp->status != 200 || !answer.object) {
      // Prefers etcd's own message and falls back to the raw body, which covers a 200 whose body
      // is not a JSON object.
      std::string message = answer.object && answer.message ? *answer.message : resp->body;
      return std::unexpected(util::Errorf("%d: %s", resp->status, message));
    }
    if (!answer.node) return std::unexpected(util::Error("invalid answer: no node"));
    return std::optional<EtcdNode>(std::move(answer.node));
  }

 private:
  std::string base_;
  http::Client client_;
  http::Headers headers_;
};

std::expected<http::Headers, util::Error> BasicAuth(const std::string& user, const std::string& password) {
  // Gives no header unless both parts are set. No error is returned on either path, which is why
  // the callers use the result unchecked.
  if (user.empty() || password.empty()) return http::Headers{};
  return http::Headers{{"Authorization", "Basic " + util::Base64StdEncoding().Encode(user + ":" + password)}};
}

// ---- ZooKeeper ------------------------------------------------------------------

void ZooLog(const char* message) { log::Debugf("zookeeper: %s", message); }

// The answers of one batch of asynchronous calls, filled by the library's
// completion thread. Shared with every call in flight: a batch given up on
// (time-out, stop) lives on until its last answer comes.
template <class Answer>
struct ZkBatch {
  // Slots start with an error, so one that is not filled cannot pass for an answer. With no paths,
  // pending starts at 0 and the wait ends at once.
  explicit ZkBatch(size_t n)
      : answers(n, std::unexpected(util::Error("no answer"))), answered(n, false), pending(n) {}
  util::Mutex mu;
  util::CondVar cv;
  std::vector<Answer> answers GUARDED_BY(mu);
  std::vector<bool> answered GUARDED_BY(mu);
  size_t pending GUARDED_BY(mu);
  bool stopped GUARDED_BY(mu) = false;

  // The first answer of a call counts; a second (a send that failed after
  // the library had taken its completion) is ignored.
  void Put(size_t i, Answer a) {
    util::MutexLock lock(mu);
    // Keeps pending equal to the number of slots without an answer; counting one slot twice would
    // wake the waiter early. Once pending is 0 all flags are set, so later calls leave the answers
    // alone and Run may move them out.
    if (answered[i]) return;
    answered[i] = true;
    answers[i] = std::move(a);
    if (--pending == 0) cv.NotifyAll();
  }
};

// Travels through the library as the untyped data pointer of one call. It is allocated in Run and
// freed by the completion; its share of the batch keeps the slots alive after Run has returned.
template <class Answer>
struct ZkCall {
  std::shared_ptr<ZkBatch<Answer>> batch;
  size_t index;
};

class ZookeeperClient final : public zkBackend {
 public:
  // How long a batch waits for its answers when the caller's context has
  // no earlier deadline.
  static constexpr std::chrono::seconds kTimeout{10};

  // `changes` is the context of the handle's watcher (ZooWatcher).
  ZookeeperClient(zhandle_t* zh, std::unique_ptr<std::atomic<uint64_t>> changes)
      : zh_(zh), changes_(std::move(changes)) {}
  // Runs before the members are destroyed, so the counter the watcher writes to is still there
  // while the handle closes.
  ~ZookeeperClient() override { zookeeper_close(zh_); }  // no watcher call after this

  std::optional<uint64_t> Changes() const override {
    // Read before the state: a loss of the connection after this read moves the count on.
    const uint64_t n = changes_->load(std::memory_order_acquire);
    // Without a connection changes can go unnoticed, so no count is given. With one, two equal
    // counts mean that no event was delivered between the two reads.
    if (zoo_state(zh_) != ZOO_CONNECTED_STATE) return std::nullopt;
    return n;
  }

  Listing Children(const std::string& path) override {
    // With a background context only kTimeout limits the wait. The outer error is that of the
    // batch and the inner one that of the path; one path gives exactly one answer, so front() is
    // valid.
    auto all = ChildrenAll(util::Background(), {path}, false);
    if (!all) return std::unexpected(all.error());
    return std::move(all->front());
  }

  Value Get(const std::string& path) override {
    auto all = GetAll(util::Background(), {path}, false);
    if (!all) return std::unexpected(all.error());
    return std::move(all->front());
  }

  // With `watch`, the handle's watcher hears of the changes.
  std::expected<std::vector<Listing>, util::Error> ChildrenAll(const util::Context& ctx,
                                                               const std::vector<std::string>& paths,
                                                               bool watch) override {
    return Run<Listing>(ctx, paths, [this, watch](const std::string& path, ZkCall<Listing>* call) {
      return zoo_aget_children(zh_, path.c_str(), watch ? 1 : 0, &ChildrenDone, call);
    });
  }

  std::expected<std::vector<Value>, util::Error> GetAll(const util::Context& ctx, const std::vector<std::string>& paths,
                                                        bool watch) override {
    return Run<Value>(ctx, paths, [this, watch](const std::string& path, ZkCall<Value>* call) {
      return zoo_aget(zh_, path.c_str(), watch ? 1 : 0, &GetDone, call);
    });
  }

 private:
  static void ChildrenDone(int rc, const String_vector* children, const void* data) {
    // Takes ownership before anything else, so the call is freed on each way out.
    std::unique_ptr<ZkCall<Listing>> call(static_cast<ZkCall<Listing>*>(const_cast<void*>(data)));
    if (rc != ZOK) return call->batch->Put(call->index, std::unexpected(Error(rc)));
    std::vector<std::string> out;
    if (children != nullptr) {
      // The strings belong to the library and last only for the duration of this callback, hence
      // the copies.
      for (int i = 0; i < children->count; i++) out.emplace_back(children->data[i]);
    }
    call->batch->Put(call->index, std::move(out));
  }

  static void GetDone(int rc, const char* value, int len, const Stat* stat, const void* data) {
    std::unique_ptr<ZkCall<Value>> call(static_cast<ZkCall<Value>*>(const_cast<void*>(data)));
    if (rc != ZOK) return call->batch->Put(call->index, std::unexpected(Error(rc)));
    // A node without data can come with a null value and a negative length; testing the length
    // first keeps the cast to size_t from turning it into a huge size.
    std::string v = value != nullptr && len > 0 ? std::string(value, static_cast<size_t>(len)) : std::string();
    call->batch->Put(call->index, std::pair{std::move(v), stat != nullptr ? int64_t{stat->mtime} : int64_t{0}});
  }

  // Sends one call per path, then waits for every answer, the context's
  // end or the time-out, whichever comes first.
  template <class Answer, class Send>
  std::expected<std::vector<Answer>, util::Error> Run(const util::Context& ctx, const std::vector<std::string>& paths,
                                                      Send send) {
    // Checked before anything is allocated or sent, so a lost connection or a finished context is
    // answered at once instead of after a wait.
    if (util::Error err = Connected()) return std::unexpected(err);
    if (util::Error err = ctx.Err()) return std::unexpected(err);
    auto batch = std::make_shared<ZkBatch<Answer>>(paths.size());
    for (size_t i = 0; i < paths.size(); i++) {
      // Owned by the completion from the moment send accepts it. The library's thread may already
      // have freed it when send returns, so it must not be touched after ZOK.
      auto* call = new ZkCall<Answer>{batch, i};
      int rc = send(paths[i], call);
      if (rc != ZOK) {
        // Refused before the library took the completion: it never comes.
        // Otherwise (a send that failed later) the completion still comes
        // and frees the call.
        if (rc == ZBADARGUMENTS || rc == ZINVALIDSTATE) delete call;
        // Fills the slot with the failure so that pending still reaches 0 and the other paths'
        // answers are not held up. If a completion for this index follows, Put ignores it.
        batch->Put(i, std::unexpected(Error(rc)));
      }
    }
    // Set once all calls are out, so the limit covers the waiting and applies to the batch as a
    // whole, not to each path.
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    // Holds the batch by value because the callback runs on whichever thread ends the context.
    // Setting the flag under the lock keeps the wake-up from falling between the waiter's test and
    // its sleep.
    util::DoneCallback onStop = util::OnDone(ctx, [batch] {
      util::MutexLock lock(batch->mu);
      batch->stopped = true;
      batch->cv.NotifyAll();
    });
    util::MutexLock lock(batch->mu);
    const bool done = batch->cv.WaitUntil(lock, deadline,
                                          [&]() REQUIRES(batch->mu) { return batch->pending == 0 || batch->stopped; });
    // `lock` goes before `onStop`: dropping the callback waits for a call
    // in progress, which takes the lock.
    if (batch->pending == 0) return std::move(batch->answers);
    // Neither complete nor stopped. Answers already received are given up with the batch, and late
    // ones go into slots that nobody reads.
    if (!done) {
      return std::unexpected(
          util::Errorf("no answer from zookeeper within %d seconds", static_cast<int>(kTimeout.count())));
    }
    // Reached only after a stop with answers missing; a batch that was completed as well has
    // already returned its answers above.
    util::Error err = ctx.Err();
    return std::unexpected(err ? err : util::Error("stopped"));
  }

  util::Error Connected() const {
    if (zoo_state(zh_) != ZOO_CONNECTED_STATE) return util::Error("not connected");
    return {};
  }
  // Static, since the completions that use it have no object. Inside this class the bare name
  // means this function, so the type has to be written util::Error.
  static util::Error Error(int rc) { return util::Error(zerror(rc)); }

  zhandle_t* zh_;
  std::unique_ptr<std::atomic<uint64_t>> changes_;
};

// Every event counts: a watched node changed or went, a child came or
// went, the session's state moved (watches may have been lost).
void ZooWatcher(zhandle_t*, int, int, const char*, void* changes) {
  // Runs on the library's thread while Changes reads from another, hence the atomic. The increase
  // pairs with the acquiring load there.
  if (changes != nullptr) static_cast<std::atomic<uint64_t>*>(changes)->fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace

std::expected<std::vector<ConsulKVPair>, util::Error> parseConsulPairs(const std::string& body) {
  PairsReader reader;
  if (!json::sax_parse(body, &reader)) {
    // The reader's own error comes first: when it stopped the parse over a bad Value, parseError
    // is empty and would say nothing.
    if (reader.err) return std::unexpected(reader.err);
    return std::unexpected(util::Errorf("invalid answer: %s", reader.parseError));
  }
  // Valid JSON of another shape, such as {} or null, parses without error and is refused here,
  // while [] is a valid empty listing.
  if (!reader.array) return std::unexpected(util::Error("invalid answer: not a list of pairs"));
  return std::move(reader.pairs);
}

EtcdAnswer parseEtcdAnswer(const std::string& body) {
  EtcdReader reader;
  EtcdAnswer out;
  // Invalid JSON leaves object false without setting err, so that the caller can report it
  // together with the HTTP status and body.
  out.object = json::sax_parse(body, &reader) && reader.object;
  // Tested before object because stopping at the limit also makes object false, and this refusal
  // has to be an error whatever the status was.
  if (reader.tooDeep) {
    out.object = false;
    out.err = util::Errorf("invalid answer: nodes nested deeper than %d levels", kMaxEtcdNodeDepth);
    return out;
  }
  if (!out.object) return out;
  out.node = std::move(reader.node);
  out.message = std::move(reader.message);
  out.errorCode = reader.errorCode;
  return out;
}

std::expected<ConfigProviderPtr, util::Error> NewConsulConfigProvider(const config::ConfigurationProviders& p) {
  auto u = util::ParseURL(p.TemplateURL);
  if (!u) return std::unexpected(u.error());
  // Comes before the scheme test, so with credentials an unknown scheme is refused here first. A
  // password without a user name counts too, although no header is made from it.
  if (util::Error err = RefuseClearCredentials(*u, !p.Token.empty() || !p.Password.empty())) {
    return std::unexpected(err);
  }
  http::TransportSettings settings;
  // The certificate settings are taken over only for https; with http they have no effect.
  if (u->scheme == "https") {
    settings.caFile = p.CAFile;
    settings.caPath = p.CAPath;
    settings.clientCertFile = p.CertFile;
    settings.clientKeyFile = p.KeyFile;
  } else if (u->scheme != "http") {
    return std::unexpected(util::Errorf("Unable to instantiate the consul client: Unknown protocol scheme: %s",
                                        u->scheme));
  }
  http::Headers headers;
  if (!p.Token.empty()) headers.emplace_back("X-Consul-Token", p.Token);
  // Independent of the token: when both are configured, both headers are sent.
  if (!p.Username.empty() && !p.Password.empty()) {
    log::Infof("Using provided consul credentials (username): %s", p.Username);
    auto auth = BasicAuth(p.Username, p.Password);
    headers.insert(headers.end(), auth->begin(), auth->end());
  }
  auto transport = std::make_shared<http::Transport>(settings, nullptr);
  // The base is made of scheme and host alone, and Request adds the "/v1/kv/" path itself.
  auto kv = std::make_shared<ConsulHTTP>(u->scheme + "://" + u->host, std::move(transport), std::move(headers));
  return NewConsulConfigProviderWith(std::move(kv), p.TemplateDir);
}

std::expected<ConfigProviderPtr, util::Error> NewEtcdConfigProvider(const config::ConfigurationProviders& p) {
  auto u = util::ParseURL(p.TemplateURL);
  if (!u || u->host.empty() || (u->scheme != "http" && u->scheme != "https")) {
    return std::unexpected(util::Errorf("Unable to instantiate the etcd client: %s",
                                        u ? util::Errorf("invalid endpoint %q", p.TemplateURL) : u.error()));
  }
  // Both parts are needed, the same condition as in BasicAuth, so the clear-text check covers
  // exactly the cases in which a header is sent.
  const bool credentials = !p.Username.empty() && !p.Password.empty();
  if (util::Error err = RefuseClearCredentials(*u, credentials)) return std::unexpected(err);
  if (credentials) log::Infof("Using provided etcd credentials: username %s", p.Username);
  auto headers = BasicAuth(p.Username, p.Password);
  auto transport = std::make_shared<http::Transport>(http::TransportSettings{}, nullptr);
  std::string base = u->scheme + "://" + u->host + (u->path == "/" ? "" : u->path);
  auto client = std::make_shared<EtcdHTTP>(std::move(base), std::move(transport), std::move(*headers));
  return NewEtcdConfigProviderWith(std::move(client), p.TemplateDir);
}

std::expected<std::shared_ptr<zkBackend>, util::Error> NewZookeeperClient(const std::string& templateURL) {
  // Two lists of the same entries: "a:1,b:1" stays "a:1,b:1" for the library and becomes "a:1,
  // b:1" for the error message.
  std::string servers, joined;
  size_t start = 0;
  while (true) {
    size_t comma = templateURL.find(',', start);
    std::string s = templateURL.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    servers += (servers.empty() ? "" : ",") + s;
    joined += (joined.empty() ? "" : ", ") + s;
    // Tested after the entry has been added, so the last one, or the only one when there is no
    // comma, is not lost.
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // The log level belongs to the library as a whole, not to a handle, so one call serves all
  // clients of the process.
  static std::once_flag quiet;
  std::call_once(quiet, [] { zoo_set_debug_level(ZOO_LOG_LEVEL_WARN); });
  // The library's two threads take the name of the thread that makes the
  // handle: give them theirs.
  char previous[16] = {};
  (void)pthread_getname_np(pthread_self(), previous, sizeof previous);
  util::SetCurrentThreadName("zk-client");
  // The client connects in the background: a server down now is retried,
  // and the calls answer "not connected" until then.
  auto changes = std::make_unique<std::atomic<uint64_t>>(0);
  // The counter must exist before this call, as the watcher can run on the library's thread before
  // the handle is returned. Moving the unique_ptr later leaves the counter's address unchanged, so
  // the pointer given here stays valid.
  zhandle_t* zh = zookeeper_init2(servers.c_str(), &ZooWatcher, 1000, nullptr, changes.get(), 0, &ZooLog);
  // Restored before the result is tested, so the calling thread gets its name back on failure too.
  util::SetCurrentThreadName(previous);
  if (zh == nullptr) {
    return std::unexpected(util::Errorf("ZookeeperConfigProvider: couldn't connect to %q (%s): %s", templateURL,
                                        joined, std::strerror(errno)));
  }
  // By default the library resolves the server names again each time its
  // I/O thread waits on the socket: once per answer of a poll's thousands.
  // Once a minute is enough to follow a change of address (a lost
  // connection resolves at once anyway).
  (void)zoo_set_servers_resolution_delay(zh, 60 * 1000);
  // From here the client owns both the handle and its counter, and closes the handle when the last
  // share goes.
  return std::make_shared<ZookeeperClient>(zh, std::move(changes));
}

// Succeeds even while the servers are down, because the connection is made in the background; an
// error here means that the handle could not be created.
std::expected<ConfigProviderPtr, util::Error> NewZookeeperConfigProvider(const config::ConfigurationProviders& p) {
  auto client = NewZookeeperClient(p.TemplateURL);
  if (!client) return std::unexpected(client.error());
  return NewZookeeperConfigProviderWith(std::move(*client), p.TemplateDir);
}

}  // namespace kelvane::providers
