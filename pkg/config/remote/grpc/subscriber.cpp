/*
 * Keeps one streaming call to the agent open on a thread of its own and hands each verified
 * configuration to a callback. Each round reads token and certificate, opens the stream, converts
 * and verifies the messages as they come, and waits a fixed time before the next round, whatever
 * ended the last one. The stop function and the thread share only the stop flag and the pointer to
 * the running call, both under the mutex. Stopping cancels that call, wakes the wait and joins the
 * thread.
 */
#include "pkg/config/remote/grpc/subscriber.h"

#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/grpcpp.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "pkg/api/security/security.h"
#include "pkg/config/config.h"
#include "pkg/config/derived.h"
#include "pkg/config/remote/service.h"
#include "pkg/config/remote/tuf.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"
#include "zephrel/api/v1/api.grpc.pb.h"

namespace kelvane::config::remote::grpc {

namespace pbapi = ::zephrel::api::v1;
namespace pbc = ::zephrel::config;

namespace {

// The pause after every stream, also after one that ended without an error, so a failing agent is
// not called in a tight loop.
constexpr auto kRetry = std::chrono::seconds(3);

// The fields of `m` this schema does not know, in their wire form.
std::string Unknown(const ::google::protobuf::Message& m) {
  // Stays empty when nothing is unknown. Otherwise the tags and values are kept as bytes, so that
  // SerializeProto can append them again unchanged.
  std::string out;
  const auto& fields = m.GetReflection()->GetUnknownFields(m);
  if (!fields.empty()) fields.SerializeToString(&out);
  return out;
}

pbgo::TopMeta Meta(const pbc::TopMeta& m) {
  pbgo::TopMeta t{m.version(), m.raw()};
  t.XXX_unrecognized = Unknown(m);
  return t;
}

pbgo::ConfigResponse FromProto(const pbc::ConfigResponse& p) {
  pbgo::ConfigResponse c;
  c.ConfigSnapshotVersion = p.config_snapshot_version();
  c.ConfigDelegatedTargetVersion = p.config_delegated_target_version();
  for (const auto& r : p.directoryroots()) c.DirectoryRoots.emplace_back(Meta(r));
  // A message without targets leaves the optional empty, which Verify later rejects; copying the
  // default instance would hide the difference.
  if (p.has_directorytargets()) c.DirectoryTargets = Meta(p.directorytargets());
  for (const auto& f : p.target_files()) {
    pbgo::File file{f.path(), f.raw()};
    file.XXX_unrecognized = Unknown(f);
    c.TargetFiles.emplace_back(std::move(file));
  }
  c.XXX_unrecognized = Unknown(p);
  return c;
}

std::expected<std::string, util::Error> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(util::Errorf("open %s: no such file or directory", path));
  std::ostringstream ss;
  // An empty file inserts nothing and sets the stream's fail bit, but str() still gives the empty
  // string.
  ss << in.rdbuf();
  return ss.str();
}

// One subscription and its thread. The configuration is held by reference and read again for every
// stream, so it must outlive this object.
class Subscription {
 public:
  Subscription(const config::Config& cfg, int32_t product, ConfigCallback cb, std::string directorRoot)
      : cfg_(cfg), product_(product), cb_(std::move(cb)), partial_(std::move(directorRoot)) {
    auto ipc = config::GetIPCAddress(cfg);
    // Falls back to "localhost" when the IPC address cannot be determined. Address and port are
    // fixed here; later changes of these settings do not reach a running subscription.
    target_ = (ipc ? *ipc : std::string("localhost")) + ":" + std::to_string(cfg.GetInt("cmd_port"));
    certPath_ = ::kelvane::api::security::GetIPCCertFilepath(cfg);
  }

  // A subscription whose stop function is dropped uncalled still ends.
  ~Subscription() { Stop(); }

  void Start() {
    // Started apart from the constructor, so Run sees a completely built object.
    thread_ = util::StartThread("rc-subscriber", [this] { Run(); });
  }

  void Stop() {
    {
      util::MutexLock l(mu_);
      stopped_ = true;
      // ctx_ is set only while a call is running. Cancelling makes a blocked Read return, without
      // which the join below could wait as long as the agent keeps the stream open.
      if (ctx_ != nullptr) ctx_->TryCancel();
      cv_.NotifyAll();
    }
    // Joined outside the lock, because the thread needs mu_ to finish. A second Stop finds nothing
    // to join. The callback must not call Stop: it runs on the very thread being joined.
    if (thread_.joinable()) thread_.join();
  }

  util::Error Verify(const pbgo::ConfigResponse& c) {
    if (!c.DirectoryTargets) return util::Error("configuration without director targets");
    std::vector<std::string> roots;
    for (const auto& r : c.DirectoryRoots) {
      if (r) roots.push_back(r->Raw);
    }
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& f : c.TargetFiles) {
      // Paths go through TrimHash first, so the verifier gets the trimmed names, while the
      // callback still receives the original ones.
      if (f) files.emplace_back(TrimHash(f->Path), f->Raw);
    }
    return partial_.Verify(roots, c.DirectoryTargets->Raw, files, util::Time(std::chrono::system_clock::now()));
  }

 private:
  void Run() {
    log::Debugf("Waiting for configuration from remote config management");
    log::Debugf("Processing response from remote config management");
    for (;;) {
      Stream();
      util::MutexLock l(mu_);
      // Returns true as soon as stopped_ is set, so Stop does not have to sit out the pause.
      if (cv_.WaitFor(l, kRetry, [this]() REQUIRES(mu_) { return stopped_; })) return;
    }
  }

  void Stream() {
    // The token and the certificate are read for every stream: a restarted
    // agent has new ones.
    auto token = ::kelvane::api::security::FetchAuthToken(cfg_);
    if (!token) {
      log::Infof("unable to establish stream, will possibly retry: %s",
                 util::Errorf("unable to fetch authentication token: %w", token.error()));
      return;
    }
    auto cert = ReadFile(certPath_);
    if (!cert) {
      log::Errorf("Failed to request configuration, retrying in %v...", util::Duration(kRetry));
      return;
    }
    ::grpc::SslCredentialsOptions so;
    so.pem_root_certs = *cert;
    auto channel = ::grpc::CreateChannel(target_, ::grpc::SslCredentials(so));
    auto stub = pbapi::AgentSecure::NewStub(channel);
    ::grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "Bearer " + *token);
    {
      util::MutexLock l(mu_);
      // Test and assignment share one lock: either this sees the stop, or Stop sees ctx_ and
      // cancels the call.
      if (stopped_) return;
      ctx_ = &ctx;
    }
    pbc::SubscribeConfigRequest req;
    // Zero on the first stream; after a reconnect, the last version the callback accepted.
    req.set_current_config_snapshot_version(lastSnapshot_);
    req.set_product(static_cast<pbc::Product>(product_));
    auto reader = stub->GetConfigUpdates(&ctx, req);
    pbc::ConfigResponse msg;
    while (reader->Read(&msg)) {
      pbgo::ConfigResponse c = FromProto(msg);
      if (util::Error err = Verify(c)) {
        log::Errorf("Partial verify failed: %s", err);
        // A rejected configuration is dropped without ending the stream, and lastSnapshot_ stays
        // where it was.
        continue;
      }
      log::Infof("Got config for product %s", pbgo::ProductName(product_));
      // An error from the callback leaves the version back, so the next request does not claim
      // this configuration as applied. Only this thread uses lastSnapshot_, hence no lock.
      if (!cb_(c)) lastSnapshot_ = c.ConfigSnapshotVersion;
    }
    const ::grpc::Status st = reader->Finish();
    {
      util::MutexLock l(mu_);
      // Cleared before ctx goes out of scope, or Stop could cancel a destroyed context.
      ctx_ = nullptr;
      if (stopped_) return;
    }
    if (st.error_code() == ::grpc::StatusCode::UNAVAILABLE) {
      log::Errorf("Failed to request configuration, retrying in %v...", util::Duration(kRetry));
    } else {
      log::Warnf("Stopped listening for configuration from remote config management: %s", st.error_message());
    }
  }

  const config::Config& cfg_;
  const int32_t product_;
  ConfigCallback cb_;
  tuf::PartialClient partial_;
  std::string target_;
  std::string certPath_;
  uint64_t lastSnapshot_ = 0;

  util::Mutex mu_;
  util::CondVar cv_;
  bool stopped_ GUARDED_BY(mu_) = false;
  ::grpc::ClientContext* ctx_ GUARDED_BY(mu_) = nullptr;
  std::thread thread_;
};

}  // namespace

std::expected<StopFunc, util::Error> NewGRPCSubscriber(const config::Config& cfg, int32_t product,
                                                       ConfigCallback callback) {
  const std::string root = cfg.GetString("remote_configuration.director_root");
  if (root.empty()) return std::unexpected(util::Error("remote_configuration.director_root must be set"));
  // Fetched only to fail early and tell the caller; the value is not kept, as each stream fetches
  // its own. A missing certificate is not checked here and shows up later as a logged retry.
  auto token = ::kelvane::api::security::FetchAuthToken(cfg);
  if (!token) {
    util::Error err = util::Errorf("unable to fetch authentication token: %w", token.error());
    log::Infof("unable to establish stream, will possibly retry: %s", err);
    return std::unexpected(err);
  }
  auto s = std::make_shared<Subscription>(cfg, product, std::move(callback), root);
  s->Start();
  // The function owns the subscription through the shared pointer. Copies of it stop the same one,
  // and dropping the last copy stops it too.
  return StopFunc([s] { s->Stop(); });
}

}  // namespace kelvane::config::remote::grpc

// NewGRPCSubscriber as spanhub's gRPC module's entry.
extern "C" std::expected<kelvane::config::remote::grpc::StopFunc, kelvane::util::Error>
kelvane_grpcmod_remote_config_subscribe(const kelvane::config::Config& cfg, int32_t product,
                                        kelvane::config::remote::grpc::ConfigCallback callback) {
  // C linkage gives the entry a plain symbol name, but its parameters and result are C++ types, so
  // both sides must be built with the same definitions.
  return kelvane::config::remote::grpc::NewGRPCSubscriber(cfg, product, std::move(callback));
}
