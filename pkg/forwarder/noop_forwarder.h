// A forwarder that accepts every payload and sends none: for commands that
// build the whole pipeline only to show what it would send (`agent check`).
#pragma once

#include "pkg/forwarder/forwarder.h"

namespace kelvane::forwarder {

class NoopForwarder final : public Forwarder {
 public:
  util::Error Start() override { return {}; }
  void Stop() override {}
  util::Error SubmitV1Series(Payloads, Headers) override { return {}; }
  util::Error SubmitSeries(Payloads, Headers) override { return {}; }
  util::Error SubmitServiceChecks(Payloads, Headers) override { return {}; }
  util::Error SubmitV1CheckRuns(Payloads, Headers) override { return {}; }
  util::Error SubmitEvents(Payloads, Headers) override { return {}; }
  util::Error SubmitSketchSeries(Payloads, Headers) override { return {}; }
  util::Error SubmitMetadata(Payloads, Headers) override { return {}; }
  util::Error SubmitV1Intake(Payloads, Headers) override { return {}; }
  util::Error SubmitHostMetadata(Payloads, Headers) override { return {}; }
  util::Error SubmitAgentChecksMetadata(Payloads, Headers) override { return {}; }
  // A queue already closed: no answer will come.
  std::expected<std::shared_ptr<util::Chan<Response>>, util::Error> SubmitOrchestratorChecks(Payloads, Headers,
                                                                                            int) override {
    auto ch = std::make_shared<util::Chan<Response>>(0);
    ch->Close();
    return ch;
  }
};

}  // namespace kelvane::forwarder
