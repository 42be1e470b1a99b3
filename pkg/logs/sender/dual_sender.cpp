/*
 * Gives each input message to two single senders, the original to the main side and a copy to the
 * reliable one. The distributing task alone reads the sides' error reports and keeps both states
 * in local variables, so they need no lock. The mutex covers only starting and stopping.
 */
#include "pkg/logs/sender/dual_sender.h"

#include "pkg/logs/metrics/metrics.h"
#include "pkg/util/select.h"
#include "pkg/util/thread.h"

namespace kelvane::logs::sender {

namespace {

using MessagePtr = std::unique_ptr<message::Message>;

void CountDropped(const std::string& host) {
  const auto& m = metrics::Get();
  m.DestinationLogsDropped->Add(host, 1);
  m.TlmLogsDropped->Inc({host});
}

// Hands `msg` to one side and returns the side's error state. A failing
// side takes the message only when its queue has room at once; a healthy
// one is waited for, unless it reports a failure first (the message is
// then not given to it).
bool SendMessage(bool hasError, SingleSender& side, MessagePtr& msg) {
  if (hasError) {
    // A failing side is never waited for. Its state stays as it is until `distribute` reads a new
    // report.
    if (!side.Input().TrySend(std::move(msg))) CountDropped(side.MainHost());
    return hasError;
  }
  bool taken = false;
  util::Select()
      .SendFrom(side.Input(), &msg, [&] { taken = true; })
      .Recv(side.HasError(),
            [&](std::optional<bool> report) {
              if (report) hasError = *report;
            })
      .Wait();
  // The report ended the wait before the queue had room, so this side misses the message.
  if (!taken) CountDropped(side.MainHost());
  return hasError;
}

}  // namespace

DualSender::DualSender(message::MessageChan& input, message::MessageChan& output, Side main, Side reliable)
    : input_(input),
      main_(std::make_unique<SingleSender>(mainInput_, output, std::move(main.destinations), std::move(main.strategy),
                                           std::move(main.host))),
      reliable_(std::make_unique<SingleSender>(reliableInput_, output, std::move(reliable.destinations),
                                               std::move(reliable.strategy), std::move(reliable.host))) {
  // A single sender reports its state only with tracking on, and `distribute` relies on those
  // reports.
  main_->TrackErrors();
  reliable_->TrackErrors();
}

DualSender::~DualSender() { Stop(); }

void DualSender::Start() {
  util::MutexLock l(mu_);
  // A second `Start` does nothing, and neither does one after `Stop`: the joined task is no longer
  // joinable, so `stopped_` has to rule that out.
  if (task_.joinable() || stopped_) return;
  main_->Start();
  reliable_->Start();
  task_ = util::StartThread(name_ + "-d", [this] { distribute(); });
}

void DualSender::Stop() {
  // Closing the input is what ends the loop in `distribute`; without it the join below would wait
  // forever.
  input_.Close();
  util::MutexLock l(mu_);
  if (stopped_) return;
  stopped_ = true;
  // The task must be gone before the sides stop, because their `Stop` closes the queues it sends
  // to.
  if (task_.joinable()) task_.join();
  main_->Stop();
  reliable_->Stop();
}

void DualSender::SetName(std::string name) {
  main_->SetName(name);
  reliable_->SetName(name + "-r");
  // Moved last, since both sides are given the name first.
  name_ = std::move(name);
}

void DualSender::Flush(const util::Context& ctx) {
  main_->Flush(ctx);
  reliable_->Flush(ctx);
}

void DualSender::distribute() {
  bool mainError = false, reliableError = false;
  while (auto in = input_.Recv()) {
    MessagePtr forMain = std::move(*in);
    // Copied before either side is offered the message, as sending moves `forMain` away.
    MessagePtr forReliable = std::make_unique<message::Message>(*forMain);
    if (auto report = main_->HasError().TryRecv()) mainError = *report;
    if (auto report = reliable_->HasError().TryRecv()) reliableError = *report;
    if (mainError && reliableError) {
      // Both fail: the first side that takes the message or changes its
      // state decides.
      util::Select()
          .SendFrom(mainInput_, &forMain, [] {})
          .SendFrom(reliableInput_, &forReliable, [] {})
          .Recv(main_->HasError(),
                [&](std::optional<bool> report) {
                  if (report) mainError = *report;
                })
          .Recv(reliable_->HasError(),
                [&](std::optional<bool> report) {
                  if (report) reliableError = *report;
                })
          .Wait();
    }
    // A pointer emptied by the select above means that side already has the message. If the main
    // side took it, only the reliable side is still served, by the rules for its current state.
    if (forMain) mainError = SendMessage(mainError, *main_, forMain);
    if (forReliable) reliableError = SendMessage(reliableError, *reliable_, forReliable);
  }
}

}  // namespace kelvane::logs::sender
