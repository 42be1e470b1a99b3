// The unit that travels through a logs pipeline: one log line with where
// it came from (`Origin`: its log source plus the input's service, source
// and tags), its status and times.
//
//   auto origin = std::make_unique<message::Origin>(source);  // source: a config::LogSource
//   origin->SetTags({"container_name:web"});
//   auto msg = message::NewMessage("GET /", std::move(origin), "info", nowNanos);
//   msg->Origin->TagsToString();   // input tags, "sourcecategory:..", configured tags
//
// A message is owned by the pipeline stage that holds it; nothing locks it.
// The origin is shared (read-only once the input hands the message over)
// with the copies the diagnostic receiver keeps.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logs/config/sources.h"
#include "pkg/util/chan.h"
#include "pkg/util/clock.h"

namespace kelvane::logs::message {

class Origin {
 public:
  explicit Origin(std::shared_ptr<config::LogSource> source) : LogSource(std::move(source)) {}

  std::string Identifier;
  std::shared_ptr<config::LogSource> LogSource;
  std::string Offset;

  void SetService(std::string s) { service_ = std::move(s); }
  void SetSource(std::string s) { source_ = std::move(s); }
  void SetTags(std::vector<std::string> tags) {
    tags_ = std::make_shared<const std::vector<std::string>>(std::move(tags));
  }
  // Tags shared by the many messages of one input: no copy per message.
  void SetSharedTags(std::shared_ptr<const std::vector<std::string>> tags) { tags_ = std::move(tags); }
  // The input's own tags.
  const std::vector<std::string>& InputTags() const { return tags_ ? *tags_ : kNoTags; }
  // The shared tag list (null when none is set).
  const std::shared_ptr<const std::vector<std::string>>& SharedTags() const { return tags_; }

  // Makes a spent origin (nobody else holds it) the origin of `source`
  // with `identifier` and the input tags `tags`, as a new one would be,
  // keeping the memory of its texts: what is already equal is not
  // assigned again.
  void Reuse(const std::shared_ptr<config::LogSource>& source, std::string_view identifier,
             const std::shared_ptr<const std::vector<std::string>>& tags);

  // The configured service when set, else the input's.
  std::string_view Service() const;
  // The configured source when set, else the input's.
  std::string_view Source() const;
  // The input's tags, "sourcecategory:<category>" when one is configured,
  // then the configured tags.
  std::vector<std::string> Tags() const;
  // The same tags joined with ",".
  std::string TagsToString() const;
  // Appends what TagsToString returns, without building the list.
  void AppendTagsString(std::string& out) const;
  // The structured-data elements of the raw format ("[zr zrsource=..]",
  // "[zr zrsourcecategory=..]", "[zr zrtags=..]"), empty when none applies.
  std::string TagsPayload() const;
  // Appends what TagsPayload returns. Both appenders keep the text they
  // built last on the calling thread, for the next message with the same
  // shared tag list, source and input source.
  void AppendTagsPayload(std::string& out) const;

 private:
  const config::LogsConfig* Config() const { return LogSource ? LogSource->Config.get() : nullptr; }
  void appendTagsString(std::string& out) const;
  void appendTagsPayload(std::string& out) const;
  std::string service_;
  std::string source_;
  static const std::vector<std::string> kNoTags;
  std::shared_ptr<const std::vector<std::string>> tags_;
};

struct Lambda {
  std::string ARN;
  std::string RequestID;
};

class Message {
 public:
  Message() = default;
  Message(std::string content, std::shared_ptr<message::Origin> origin, std::string status, int64_t ingestion)
      : Content(std::move(content)),
        Origin(std::move(origin)),
        status_(std::move(status)),
        IngestionTimestamp(ingestion) {}

  std::string Content;
  std::shared_ptr<message::Origin> Origin;

 private:
  std::string status_;

 public:
  int64_t IngestionTimestamp = 0;
  util::Time Timestamp{};  // the zero time when the input knows none
  std::shared_ptr<const message::Lambda> Lambda;

  // The status; an empty one becomes "info" in the message itself.
  const std::string& GetStatus();
  void SetStatus(std::string status) { status_ = std::move(status); }
  // Now minus the ingestion time, in nanoseconds.
  int64_t GetLatency() const;
  // The function ARN of a serverless message, else the agent's host name
  // ("unknown" when it cannot be resolved).
  std::string_view GetHostname() const;
};

std::unique_ptr<Message> NewMessage(std::string content, std::shared_ptr<Origin> origin, std::string status,
                                    int64_t ingestionTimestamp);
std::unique_ptr<Message> NewMessageWithSource(std::string content, std::string status,
                                              std::shared_ptr<config::LogSource> source, int64_t ingestionTimestamp);
std::unique_ptr<Message> NewMessageFromLambda(std::string content, std::shared_ptr<Origin> origin, std::string status,
                                              util::Time timestamp, std::string arn, std::string requestID,
                                              int64_t ingestionTimestamp);

// The queues between pipeline stages.
using MessageChan = util::Chan<std::unique_ptr<Message>>;

// Spent messages, kept for the inputs to fill again: a busy input then
// costs no allocation per line for its messages, their origins and their
// contents, and the stage that is done with them (the auditor) frees
// nothing another thread allocated. At most a few thousand are kept.
//
//   auto msg = message::TakeSpentMessage();   // an input; maybe with an origin and a content buffer
//   ...
//   message::GiveSpentMessages(batch);        // the last stage; `batch` is emptied
//
// A taken message has its content's memory (the content cleared), its
// status and its origin when nobody else held that one (else none); the
// taker sets every field it uses (Origin::Reuse for the origin).
std::unique_ptr<Message> TakeSpentMessage();
void GiveSpentMessages(std::vector<std::unique_ptr<Message>>& spent);

// The syslog priority of a status ("<46>" for one not in the table).
std::string_view StatusToSeverity(std::string_view status);

// The agent's host name as messages report it: resolved once, "unknown"
// when resolution fails.
std::string_view AgentHostname();
// Replaces the resolved host name (tests).
void SetAgentHostnameForTest(std::string name);

}  // namespace kelvane::logs::message
