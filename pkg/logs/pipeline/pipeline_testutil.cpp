/*
 * Implements the in-memory delivery side: a sender thread takes messages from the pipeline, offers
 * them to the destination until it stops asking for a retry, then passes them to the auditor's
 * queue. The destination and the log may be shared by several senders, so both are locked.
 */
#include "pkg/logs/pipeline/pipeline_testutil.h"

namespace kelvane::logs::pipeline::testutil {

util::Error MemoryDestination::Send(std::string_view payload) {
  util::MutexLock l(mu_);
  // After FailNext(3), three sends are refused and the fourth is stored.
  if (failures_ > 0) {
    failures_--;
    return client::NewRetryableError(util::Error("connection refused"));
  }
  payloads_.emplace_back(payload);
  return {};
}

std::vector<std::string> MemoryDestination::Payloads() const {
  util::MutexLock l(mu_);
  return payloads_;
}

void MemoryDestination::FailNext(int n) {
  util::MutexLock l(mu_);
  // Replaces the count, so FailNext(3) and then FailNext(2) leaves 2.
  failures_ = n;
}

namespace {

class StreamSender final : public sender::Sender {
 public:
  StreamSender(message::MessageChan& in, message::MessageChan& out, std::shared_ptr<client::Destination> dest,
               std::shared_ptr<SenderLog> log, int id)
      : in_(in), out_(out), dest_(std::move(dest)), log_(std::move(log)), id_(id) {}
  ~StreamSender() override { Stop(); }

  void Start() override {
    task_ = std::thread([this] {
      // Ends when Recv gives nothing, which closing the queue in Stop brings about.
      while (auto msg = in_.Recv()) {
        // Retries at once, without a pause.
        while (client::IsRetryable(dest_->Send((*msg)->Content))) {}
        if (log_) {
          util::MutexLock l(log_->mu);
          log_->handled[id_]++;
        }
        out_.Send(std::move(*msg));
      }
    });
  }
  void Stop() override {
    in_.Close();
    // Stop runs again from the destructor; the check makes that harmless, also when Start was
    // never called.
    if (task_.joinable()) task_.join();
  }
  void Flush(const util::Context&) override {}

 private:
  message::MessageChan& in_;
  message::MessageChan& out_;
  std::shared_ptr<client::Destination> dest_;
  std::shared_ptr<SenderLog> log_;
  int id_;
  std::thread task_;
};

}  // namespace

SenderFactory StreamSenderFactory(std::shared_ptr<client::Destination> dest, std::shared_ptr<SenderLog> log) {
  return [dest, log](message::MessageChan& in, message::MessageChan& out, int id) -> std::unique_ptr<sender::Sender> {
    return std::make_unique<StreamSender>(in, out, dest, log, id);
  };
}

std::vector<std::unique_ptr<message::Message>> MemoryAuditor::Drain() {
  // Takes what is queued without waiting; a later call returns just what came since.
  std::vector<std::unique_ptr<message::Message>> out;
  while (auto m = chan_.TryRecv()) out.push_back(std::move(*m));
  return out;
}

}  // namespace kelvane::logs::pipeline::testutil
