#include "pkg/tagger/remote/tagger.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/api/security/security.h"
#include "pkg/util/eventually.h"
#include "zephrel/api/v1/api.grpc.pb.h"

namespace kelvane::tagger::remote {
namespace {

namespace pb = ::zephrel::model::v1;
namespace pbapi = ::zephrel::api::v1;

// The agent's entity stream: stream i sends scripts[i], then stays open
// until the client cancels it.
class FakeAgent final : public pbapi::AgentSecure::Service {
 public:
  std::vector<std::vector<pb::StreamTagsResponse>> scripts;
  std::mutex mu;
  std::vector<std::string> auth;  // per stream
  // Per stream: whether the previous one had been cancelled by the client
  // (the cancel travels ahead of the new stream on the connection, though
  // the server may hear of it a moment later).
  std::vector<bool> previousEnded;
  ::grpc::ServerContext* last = nullptr;

  ::grpc::Status TaggerStreamEntities(::grpc::ServerContext* ctx, const pb::StreamTagsRequest*,
                                      ::grpc::ServerWriter<pb::StreamTagsResponse>* w) override {
    size_t i;
    {
      std::lock_guard l(mu);
      i = auth.size();
      auto it = ctx->client_metadata().find("authorization");
      auth.emplace_back(it == ctx->client_metadata().end() ? "" : std::string(it->second.data(), it->second.size()));
      ::grpc::ServerContext* prev = last;
      previousEnded.push_back(prev == nullptr ||
                              util::Eventually([prev] { return prev->IsCancelled(); }, std::chrono::seconds(2)));
      last = ctx;
    }
    w->SendInitialMetadata();
    if (i < scripts.size()) {
      for (const auto& r : scripts[i]) w->Write(r);
    }
    while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Held until the next stream has looked at it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard l(mu);
    if (last == ctx) last = nullptr;
    return ::grpc::Status::OK;
  }
};

pb::StreamTagsResponse Added(const std::string& uid, const std::string& tag) {
  pb::StreamTagsResponse r;
  auto* e = r.add_events();
  e->set_type(pb::ADDED);
  e->mutable_entity()->mutable_id()->set_prefix("container_id");
  e->mutable_entity()->mutable_id()->set_uid(uid);
  e->mutable_entity()->add_lowcardinalitytags(tag);
  return r;
}

class RemoteTaggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cert = ::kelvane::api::security::GenerateRootCert({"127.0.0.1", "localhost"}, 2048);
    ASSERT_TRUE(cert);
    cert_ = cert->certPEM;
    ::grpc::SslServerCredentialsOptions so;
    so.pem_key_cert_pairs.push_back({cert->keyPEM, cert->certPEM});
    ::grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", ::grpc::SslServerCredentials(so), &port_);
    b.RegisterService(&agent_);
    server_ = b.BuildAndStart();
    ASSERT_TRUE(server_);
  }
  void TearDown() override {
    if (t_) (void)t_->Stop();
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  }

  Options Opts() {
    Options o;
    o.target = "localhost:" + std::to_string(port_);
    o.token = [] { return std::expected<std::string, util::Error>("t0ken"); };
    o.caCert = [this] { return std::expected<std::string, util::Error>(cert_); };
    o.initTimeout = std::chrono::seconds(5);
    o.retryInitial = std::chrono::milliseconds(20);
    return o;
  }

  FakeAgent agent_;
  std::string cert_;
  int port_ = 0;
  std::unique_ptr<::grpc::Server> server_;
  std::shared_ptr<Tagger> t_;
};

// A receive with nothing to read past its limit cancels that stream, waits
// for it to end, then reconnects; the new stream's first response replaces
// the store.
TEST_F(RemoteTaggerTest, ReceiveTimeoutReconnectsOneStreamAtATime) {
  agent_.scripts = {{Added("a", "n:a"), Added("b", "n:b")}, {Added("c", "n:c")}};
  Options o = Opts();
  o.recvTimeout = std::chrono::milliseconds(300);
  t_ = NewTagger(o);
  ASSERT_FALSE(t_->Init());
  ASSERT_TRUE(util::Eventually([&] { return t_->Tag("container_id://b", collectors::LowCardinality)->size() == 1; },
                               std::chrono::seconds(10)));
  auto q = t_->Subscribe(collectors::LowCardinality);
  ASSERT_TRUE(q);
  ASSERT_EQ(q->Recv()->size(), 2u);  // the store, as added

  ASSERT_TRUE(util::Eventually([&] { return t_->Tag("container_id://c", collectors::LowCardinality)->size() == 1; },
                               std::chrono::seconds(10)));
  EXPECT_TRUE(t_->Tag("container_id://a", collectors::LowCardinality)->empty());
  EXPECT_EQ(t_->GetEntity("container_id://a").error().message(), "Entity not found for entityID");
  {
    std::lock_guard l(agent_.mu);
    ASSERT_GE(agent_.auth.size(), 2u);
    EXPECT_EQ(agent_.auth[0], "Bearer t0ken");
    EXPECT_TRUE(agent_.previousEnded[1]) << "a new stream began while the old one was pending";
  }
  // Subscribers saw the replacement: a and b deleted, then c added.
  auto gone = q->Recv();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->size(), 2u);
  for (const auto& ev : *gone) EXPECT_EQ(ev.EventType, types::EventTypeDeleted);
  auto added = q->Recv();
  ASSERT_TRUE(added);
  ASSERT_EQ(added->size(), 1u);
  EXPECT_EQ((*added)[0].Entity.ID, "container_id://c");
  t_->Unsubscribe(q);

  auto list = t_->List(collectors::LowCardinality);
  ASSERT_EQ(list.Entities.count("container_id://c"), 1u);
  EXPECT_EQ(list.Entities["container_id://c"].Tags["remote"], std::vector<std::string>{"n:c"});
}

TEST_F(RemoteTaggerTest, UnknownEventTypesAreSkipped) {
  pb::StreamTagsResponse r = Added("a", "n:a");
  auto* bad = r.add_events();
  *bad = r.events(0);
  bad->set_type(static_cast<pb::EventType>(7));
  bad->mutable_entity()->mutable_id()->set_uid("seven");
  *r.add_events() = Added("b", "n:b").events(0);
  agent_.scripts = {{r}};
  t_ = NewTagger(Opts());
  ASSERT_FALSE(t_->Init());
  ASSERT_TRUE(util::Eventually([&] { return t_->Tag("container_id://b", collectors::LowCardinality)->size() == 1; },
                               std::chrono::seconds(10)));
  EXPECT_EQ(t_->Tag("container_id://a", collectors::LowCardinality)->size(), 1u);
  EXPECT_TRUE(t_->Tag("container_id://seven", collectors::LowCardinality)->empty());
}

// A certificate the agent's is not: no stream, and Init gives up after its
// time with the handshake's error.
TEST_F(RemoteTaggerTest, WrongCertificateFailsInit) {
  auto other = ::kelvane::api::security::GenerateRootCert({"127.0.0.1", "localhost"}, 2048);
  ASSERT_TRUE(other);
  Options o = Opts();
  o.caCert = [pem = other->certPEM] { return std::expected<std::string, util::Error>(pem); };
  o.initTimeout = std::chrono::milliseconds(300);
  t_ = NewTagger(o);
  util::Error err = t_->Init();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("Unavailable"), std::string::npos) << err.message();
  std::lock_guard l(agent_.mu);
  EXPECT_TRUE(agent_.auth.empty());
}

TEST_F(RemoteTaggerTest, StopDuringRetriesEndsInitWithoutError) {
  Options o = Opts();
  o.token = [] { return std::expected<std::string, util::Error>(std::unexpected(util::Error("no token"))); };
  o.initTimeout = std::chrono::milliseconds(0);
  t_ = NewTagger(o);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (void)t_->Stop();
  });
  EXPECT_FALSE(t_->Init());
  stopper.join();
}

}  // namespace
}  // namespace kelvane::tagger::remote
