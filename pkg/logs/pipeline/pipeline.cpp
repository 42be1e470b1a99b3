/*
 * Wires processors to senders and spreads inputs over a fixed set of such pairs. A message goes
 * from InputChan through the processor, which encodes it, into senderInput_, then through the
 * sender to the auditor's queue. The provider builds and starts the pipelines in Start, hands out
 * their input queues in rotation, and takes them down in Stop. Its mutex guards the pipeline list,
 * so the lookups see either the full set or none.
 */
#include "pkg/logs/pipeline/pipeline.h"

#include <thread>

#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::logs::pipeline {

// The order of the tests is the precedence: with UseHTTP and UseProto both set, JSON wins. The
// result refers to a static instance, so it outlives `opts`.
const processor::Encoder& EncoderFor(const Options& opts) {
  if (opts.Serverless) return processor::JsonServerlessEncoderInstance();
  if (opts.UseHTTP) return processor::JsonEncoderInstance();
  if (opts.UseProto) return processor::ProtoEncoderInstance();
  return processor::RawEncoderInstance();
}

Pipeline::Pipeline(message::MessageChan& auditorChan, std::shared_ptr<const config::ProcessingRules> rules,
                   const Options& opts, std::shared_ptr<diagnostic::MessageReceiver> receiver, int pipelineID) {
  // Without a factory sender_ stays null, and Start, Stop and Flush then work on the processor
  // alone.
  if (opts.MakeSender) {
    sender_ = opts.MakeSender(senderInput_, auditorChan, pipelineID);
    sender_->SetName(util::Sprintf("logs-send-%d", pipelineID));
  }
  processor_ = std::make_unique<processor::Processor>(InputChan, senderInput_, std::move(rules), EncoderFor(opts),
                                                      std::move(receiver), pipelineID);
}

Pipeline::~Pipeline() {
  // Covers a pipeline dropped while running; one that was never started, or already stopped, is
  // left alone.
  if (started_) Stop();
}

void Pipeline::Start() {
  // The sender goes first so that senderInput_ has a reader before the processor begins to fill
  // it.
  if (sender_) sender_->Start();
  processor_->Start();
  started_ = true;
}

void Pipeline::Stop() {
  started_ = false;
  // The reverse of Start: the processor may still write to senderInput_ while it finishes, so the
  // sender must outlast it.
  processor_->Stop();
  if (sender_) sender_->Stop();
}

void Pipeline::Flush(const util::Context& ctx) {
  processor_->Flush(ctx);
  if (sender_) sender_->Flush(ctx);
}

namespace {

class ProviderImpl final : public Provider {
 public:
  ProviderImpl(int n, std::shared_ptr<auditor::Auditor> auditor, std::shared_ptr<diagnostic::MessageReceiver> receiver,
               std::shared_ptr<const config::ProcessingRules> rules, Options opts)
      : numberOfPipelines_(n),
        auditor_(std::move(auditor)),
        receiver_(std::move(receiver)),
        rules_(std::move(rules)),
        opts_(std::move(opts)) {}

  ~ProviderImpl() override { Stop(); }

  void Start() override {
    util::MutexLock l(mu_);
    outputChan_ = auditor_ ? auditor_->Channel() : nullptr;
    if (!outputChan_) {
      // With no auditor queue to use, the provider owns one, since a Pipeline takes its auditor
      // queue by reference.
      ownAuditorChan_ = std::make_unique<message::MessageChan>(kChanSize);
      outputChan_ = ownAuditorChan_.get();
    }
    std::vector<std::unique_ptr<Pipeline>> built;
    for (int i = 0; i < numberOfPipelines_; i++) {
      auto p = std::make_unique<Pipeline>(*outputChan_, rules_, opts_, receiver_, i);
      p->Start();
      built.push_back(std::move(p));
    }
    // Published after the whole set has started, so no caller is given the queue of a half-built
    // set.
    pipelines_ = std::move(built);
  }

  void Stop() override {
    std::vector<std::unique_ptr<Pipeline>> stopping;
    {
      util::MutexLock l(mu_);
      // The list is emptied under the lock but stopped outside it: NextPipelineChan returns null
      // at once instead of waiting for the drain. A second Stop finds nothing to do. The pipelines
      // are destroyed on return, so queue pointers handed out earlier must not be used after that.
      stopping = std::move(pipelines_);
      pipelines_.clear();
      outputChan_ = nullptr;
    }
    std::vector<std::thread> tasks;
    tasks.reserve(stopping.size());
    // The lambda's reference is to the element of `stopping`, which stays in place until the joins
    // below are done.
    for (auto& p : stopping) tasks.push_back(util::StartThread("logs-stop", [&p] { p->Stop(); }));
    for (auto& t : tasks) t.join();
  }

  message::MessageChan* NextPipelineChan() override {
    util::MutexLock l(mu_);
    size_t n = pipelines_.size();
    if (n == 0) return nullptr;
    // fetch_add gives the old value, so the first call gets 0 + 1 = 1: with four pipelines the
    // turns are 1, 2, 3, 0.
    uint32_t i = currentPipelineIndex_.fetch_add(1, std::memory_order_relaxed) + 1;
    return &pipelines_[i % n]->InputChan;
  }

  processor::Processor* ProcessorFor(const message::MessageChan* input) override {
    util::MutexLock l(mu_);
    for (auto& p : pipelines_) {
      if (&p->InputChan == input) return &p->GetProcessor();
    }
    return nullptr;
  }

  void Flush(const util::Context& ctx) override {
    util::MutexLock l(mu_);
    for (auto& p : pipelines_) {
      // Checked between pipelines; the lock is held throughout, so Stop cannot destroy a pipeline
      // in mid-flush.
      if (ctx.Done().Closed()) return;
      p->Flush(ctx);
    }
  }

 private:
  const int numberOfPipelines_;
  std::shared_ptr<auditor::Auditor> auditor_;
  std::shared_ptr<diagnostic::MessageReceiver> receiver_;
  std::shared_ptr<const config::ProcessingRules> rules_;
  const Options opts_;
  util::Mutex mu_;
  message::MessageChan* outputChan_ GUARDED_BY(mu_) = nullptr;
  std::unique_ptr<message::MessageChan> ownAuditorChan_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Pipeline>> pipelines_ GUARDED_BY(mu_);
  std::atomic<uint32_t> currentPipelineIndex_{0};
};

}  // namespace

std::unique_ptr<Provider> NewProvider(int numberOfPipelines, std::shared_ptr<auditor::Auditor> auditor,
                                      std::shared_ptr<diagnostic::MessageReceiver> receiver,
                                      std::shared_ptr<const config::ProcessingRules> rules, Options opts) {
  // Overrides whatever the caller set; `opts` is a copy, so the caller's own is unchanged.
  opts.Serverless = false;
  return std::make_unique<ProviderImpl>(numberOfPipelines, std::move(auditor), std::move(receiver), std::move(rules),
                                        std::move(opts));
}

std::unique_ptr<Provider> NewServerlessProvider(int numberOfPipelines, std::shared_ptr<auditor::Auditor> auditor,
                                                std::shared_ptr<const config::ProcessingRules> rules, Options opts) {
  opts.Serverless = true;
  return std::make_unique<ProviderImpl>(numberOfPipelines, std::move(auditor),
                                        std::make_shared<diagnostic::NoopMessageReceiver>(), std::move(rules),
                                        std::move(opts));
}

}  // namespace kelvane::logs::pipeline
