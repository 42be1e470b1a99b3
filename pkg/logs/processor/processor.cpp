#include "pkg/logs/processor/processor.h"

#include "pkg/logs/message/pacer.h"
#include "pkg/logs/metrics/metrics.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::logs::processor {

namespace {

const config::ProcessingRules kNoRules;

// The largest encoding buffer a processing thread keeps between messages.
constexpr size_t kKeptEncodeBuffer = 64 << 10;

// Two buffers of the processing thread that masks write into in turn.
struct MaskBuffers {
  std::string a;
  std::string b;
};

// Applies one rule list to the current content; false when a rule drops it.
bool ApplyRules(const config::ProcessingRules& rules, std::string_view& current, std::string*& next,
                std::string*& spare) {
  for (const auto& rule : rules) {
    if (!rule.Regex) continue;
    const std::string& type = rule.Type;
    if (type == config::kExcludeAtMatch) {
      if (rule.Regex->Match(current)) return false;
    } else if (type == config::kIncludeAtMatch) {
      if (!rule.Regex->Match(current)) return false;
    } else if (type == config::kMaskSequences) {
      if (rule.Regex->ReplaceAll(current, rule.Template, *next)) {
        current = *next;
        std::swap(next, spare);
      }
    }
  }
  return true;
}

}  // namespace

bool ApplyRedactingRules(const config::ProcessingRules& global, const message::Message& msg,
                         std::string_view& redacted) {
  thread_local MaskBuffers buffers;
  std::string* next = &buffers.a;
  std::string* spare = &buffers.b;
  std::string_view current = msg.Content;
  if (!ApplyRules(global, current, next, spare)) return false;
  const config::LogSource* src = msg.Origin ? msg.Origin->LogSource.get() : nullptr;
  const config::ProcessingRules& own = src && src->Config ? src->Config->ProcessingRules : kNoRules;
  if (!ApplyRules(own, current, next, spare)) return false;
  redacted = current;
  return true;
}

Processor::Processor(MessageChan& input, MessageChan& output, std::shared_ptr<const config::ProcessingRules> rules,
                     const Encoder& encoder, std::shared_ptr<diagnostic::MessageReceiver> receiver, int pipelineID)
    : input_(input),
      output_(output),
      rules_(rules ? std::move(rules) : std::make_shared<const config::ProcessingRules>()),
      encoder_(encoder),
      receiver_(receiver ? std::move(receiver) : std::make_shared<diagnostic::NoopMessageReceiver>()),
      pipelineID_(pipelineID) {}

Processor::~Processor() {
  if (task_.joinable()) Stop();
}

void Processor::Start() {
  task_ = util::StartThread(util::Sprintf("logs-proc-%d", pipelineID_), [this] { Run(); });
}

void Processor::Stop() {
  input_.Close();
  if (task_.joinable()) task_.join();
}

void Processor::Run() {
  // Messages move in batches: what waits in the input queue is taken at
  // once and its output handed on at once, so a busy pipeline wakes the
  // next stage once per batch, not once per message.
  std::vector<std::unique_ptr<message::Message>> in;
  std::vector<std::unique_ptr<message::Message>> out;
  in.reserve(kBatchSize);
  out.reserve(kBatchSize);
  // An input that hands its messages over one at a time (an event
  // subscription, a socket) would wake this task for each.
  message::DrainPacer pacer(kGatherBelow);
  for (;;) {
    pacer.Pause();
    auto first = input_.Recv();
    if (!first) break;
    util::MutexLock l(mu_);  // waits while a Flush runs
    in.push_back(std::move(*first));
    input_.TryRecvMany(in, kBatchSize - 1);
    pacer.Drained(in.size());
    int64_t processed = 0;
    EncodeBatch batch;
    for (auto& msg : in) {
      std::string_view redacted;
      if (!filter(*msg, redacted)) continue;
      ++processed;
      if (encode(*msg, redacted)) out.push_back(std::move(msg));
    }
    count(static_cast<int64_t>(in.size()), processed);
    in.clear();
    output_.SendMany(out);
  }
}

bool Processor::ProcessMany(std::vector<std::unique_ptr<message::Message>>& batch) {
  if (batch.empty()) return true;
  util::MutexLock l(mu_);
  int64_t processed = 0;
  size_t kept = 0;
  EncodeBatch encoding;
  for (auto& msg : batch) {
    std::string_view redacted;
    if (!filter(*msg, redacted)) continue;
    ++processed;
    if (encode(*msg, redacted)) batch[kept++] = std::move(msg);
  }
  count(static_cast<int64_t>(batch.size()), processed);
  batch.resize(kept);
  return output_.SendMany(batch);
}

void Processor::count(int64_t decoded, int64_t processed) {
  const auto& m = metrics::Get();
  m.LogsDecoded->Add(decoded);
  m.TlmDecoded->Add(static_cast<double>(decoded));
  if (processed == 0) return;
  m.LogsProcessed->Add(processed);
  m.TlmProcessed->Add(static_cast<double>(processed));
}

void Processor::Flush(const util::Context& ctx) {
  util::MutexLock l(mu_);
  for (;;) {
    if (ctx.Done().Closed()) return;
    auto msg = input_.TryRecv();
    if (!msg) return;
    ProcessMessage(std::move(*msg));
  }
}

bool Processor::ProcessMessage(std::unique_ptr<message::Message> msg) {
  std::string_view redacted;
  const bool kept = filter(*msg, redacted);
  count(1, kept ? 1 : 0);
  if (!kept || !encode(*msg, redacted)) return false;
  output_.Send(std::move(msg));
  return true;
}

bool Processor::filter(message::Message& msg, std::string_view& redacted) {
  if (!ApplyRedactingRules(*rules_, msg, redacted)) return false;
  receiver_->HandleMessage(msg, redacted);
  return true;
}

bool Processor::encode(message::Message& msg, std::string_view redacted) {
  // Built in a buffer of this thread, then copied into the content's own
  // buffer when it has the room (the decoders leave room for what the
  // encoders add): no allocation per message.
  thread_local std::string encoded;
  if (auto err = encoder_.Encode(msg, redacted, encoded)) {
    log::Error("unable to encode msg ", err);
    return false;
  }
  if (encoded.size() <= msg.Content.capacity()) {
    msg.Content.assign(encoded);
  } else {
    // GCC 12 reads the short-string branch of the inlined swap as an
    // overflow of the 16-byte buffer (false -Warray-bounds and -Wstringop-*
    // reports: `encoded` is longer than that buffer here, on the heap).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
    std::swap(msg.Content, encoded);
#pragma GCC diagnostic pop
    // Not kept for later messages when a long line made it large.
    if (encoded.capacity() > kKeptEncodeBuffer) std::string().swap(encoded);
  }
  return true;
}

}  // namespace kelvane::logs::processor
