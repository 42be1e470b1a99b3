/*
 * Ends trees of contexts by a cancel call or a deadline. Handles share one state object, and
 * MakeChild links a new state to its parent, strongly upwards and weakly downwards. Cancel records
 * the reason, closes the done channel, stops the timer, runs the OnDone callbacks and then does
 * the same to the children, so a parent's end travels down the tree. mu_ guards the reason, the
 * children and the timer; callbacksMu_ guards the callbacks and is held while they run.
 */
#include "pkg/util/context.h"

#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace kelvane::util {

const Error& ErrCanceled() {
  static const Error err("context canceled");
  return err;
}

const Error& ErrDeadlineExceeded() {
  static const Error err("context deadline exceeded");
  return err;
}

namespace detail {

// The shared state of one context. A parent knows its children only weakly
// (a child nobody holds any more goes away); a child keeps its parent.
class ContextState : public std::enable_shared_from_this<ContextState> {
 public:
  static std::shared_ptr<ContextState> MakeBackground() {
    auto s = std::make_shared<ContextState>(nullptr, std::nullopt);
    s->done_.MarkNeverReady();
    s->never_ = true;
    return s;
  }

  ContextState(std::shared_ptr<ContextState> parent, std::optional<Time> deadline)
      : parent_(std::move(parent)), deadline_(deadline) {}

  ~ContextState() {
    // By now no weak_ptr to this state locks, so the parent's entry is found by address.
    if (parent_) parent_->RemoveChild(this);
  }

  static std::pair<Context, CancelFunc> MakeChild(const Context& parent, std::optional<Time> deadline) {
    auto s = std::make_shared<ContextState>(parent.s_, deadline);
    // A never-ending parent has no end to pass down, so it keeps no list of children.
    if (!parent.s_->never_) parent.s_->AddChild(s);
    // Weak, so a CancelFunc kept for long does not keep the context alive; called after the state
    // is gone, it does nothing.
    std::weak_ptr<ContextState> weak = s;
    CancelFunc cancel = [weak] {
      if (auto st = weak.lock()) st->Cancel(ErrCanceled());
    };
    return {Context(s), std::move(cancel)};
  }

  static const std::shared_ptr<ContextState>& Of(const Context& c) { return c.s_; }

  Chan<Signal>& Done() { return done_; }

  Error Err() const {
    std::lock_guard<std::mutex> lk(mu_);
    return err_;
  }

  std::optional<Time> Deadline() const { return deadline_; }

  // Ends this context and its descendants with `why`; only the first call
  // counts.
  void Cancel(const Error& why) {
    std::vector<std::weak_ptr<ContextState>> children;
    Timer timer;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (err_) return;
      // The reason is set before the channel closes, both under mu_, so a thread woken by Done()
      // finds Err() filled.
      err_ = why;
      done_.Close();
      for (auto& [_, w] : children_) children.push_back(std::move(w));
      children_.clear();
      timer = std::move(timer_);
    }
    timer.Stop();
    {
      // Under its own lock: a registration dropped meanwhile waits here.
      std::lock_guard<std::mutex> lk(callbacksMu_);
      for (auto& [_, fn] : callbacks_) fn();
      callbacks_.clear();
    }
    // Run with no lock held: each child's Cancel calls RemoveChild on this state, which takes mu_
    // again.
    for (auto& w : children) {
      if (auto c = w.lock()) c->Cancel(why);
    }
    if (parent_) parent_->RemoveChild(this);
  }

  // 0 when the context has ended already (then `fn` ran) or never ends.
  uint64_t AddCallback(std::function<void()> fn) {
    if (never_) return 0;
    {
      // Holding callbacksMu_ over both the check and the insertion loses no callback: Cancel sets
      // err_ first and takes callbacksMu_ afterwards, so either it finds the new entry or this
      // check sees the end and fn runs below.
      std::lock_guard<std::mutex> lk(callbacksMu_);
      bool ended;
      {
        std::lock_guard<std::mutex> l2(mu_);
        ended = static_cast<bool>(err_);
      }
      if (!ended) {
        const uint64_t id = ++nextCallback_;
        callbacks_.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  void RemoveCallback(uint64_t id) {
    std::lock_guard<std::mutex> lk(callbacksMu_);
    callbacks_.erase(id);
  }

  void SetTimer(Timer t) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!err_) timer_ = std::move(t);
  }

 private:
  friend class kelvane::util::Context;

  void AddChild(const std::shared_ptr<ContextState>& c) {
    Error ended;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (err_) {
        ended = err_;
      } else {
        children_.emplace(c.get(), c);
      }
    }
    // After mu_ is released, because the child's Cancel comes back to RemoveChild here.
    if (ended) c->Cancel(ended);
  }

  void RemoveChild(ContextState* c) {
    std::lock_guard<std::mutex> lk(mu_);
    children_.erase(c);
  }

  // The done channel of Background() can never close; selects skip it.
  struct DoneChan final : Chan<Signal> {
    void MarkNeverReady() { MarkNever(); }
  };

  const std::shared_ptr<ContextState> parent_;
  const std::optional<Time> deadline_;
  bool never_ = false;
  mutable std::mutex mu_;
  Error err_;
  DoneChan done_;
  std::unordered_map<ContextState*, std::weak_ptr<ContextState>> children_;
  Timer timer_;
  std::mutex callbacksMu_;  // taken before mu_, never the other way
  std::map<uint64_t, std::function<void()>> callbacks_;
  uint64_t nextCallback_ = 0;
};

}  // namespace detail

namespace {

const std::shared_ptr<detail::ContextState>& BackgroundState() {
  static const std::shared_ptr<detail::ContextState> s = detail::ContextState::MakeBackground();
  return s;
}

}  // namespace

Context::Context() : s_(BackgroundState()) {}

Chan<Signal>& Context::Done() const { return s_->Done(); }

Error Context::Err() const { return s_->Err(); }

std::optional<Time> Context::Deadline() const { return s_->Deadline(); }

Context Background() { return Context(); }

DoneCallback::DoneCallback(DoneCallback&& o) noexcept : s_(std::move(o.s_)), id_(o.id_) { o.id_ = 0; }

DoneCallback& DoneCallback::operator=(DoneCallback&& o) noexcept {
  if (this != &o) {
    // The registration held so far is dropped first, which waits if its callback is running.
    if (s_ && id_ != 0) s_->RemoveCallback(id_);
    s_ = std::move(o.s_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

DoneCallback::~DoneCallback() {
  if (s_ && id_ != 0) s_->RemoveCallback(id_);
}

DoneCallback OnDone(const Context& ctx, std::function<void()> fn) {
  DoneCallback r;
  const auto& s = detail::ContextState::Of(ctx);
  r.id_ = s->AddCallback(std::move(fn));
  // Without an id there is nothing to remove later, so the state is not kept alive.
  if (r.id_ != 0) r.s_ = s;
  return r;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  // The inherited deadline is only reported by Deadline(); the ancestor's timer ends this child
  // through the parent.
  return detail::ContextState::MakeChild(parent, parent.Deadline());
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline, Clock& clock) {
  std::optional<Time> inherited = parent.Deadline();
  // An equal or earlier parent deadline needs no second timer: with the parent at 10 s and 60 s
  // asked for, the child reports 10 s.
  if (inherited && *inherited <= deadline) return WithCancel(parent);
  auto made = detail::ContextState::MakeChild(parent, deadline);
  const auto& s = detail::ContextState::Of(made.first);
  Duration left = deadline - clock.Now();
  if (left <= Duration::zero()) {
    s->Cancel(ErrDeadlineExceeded());
    return made;
  }
  std::weak_ptr<detail::ContextState> weak = s;
  s->SetTimer(clock.AfterFunc(left, [weak] {
    if (auto st = weak.lock()) st->Cancel(ErrDeadlineExceeded());
  }));
  return made;
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Clock& clock) {
  return WithDeadline(parent, clock.Now() + timeout, clock);
}

}  // namespace kelvane::util
