// Awaiting blocking work on a WorkLane from an Asio coroutine: the job runs
// on the lane's thread, and the coroutine resumes on its own executor (its
// connection's strand) with the job's result. Include in .cpp files only
// (it brings Asio, see asio.h).
//
//   auto job = [req = std::move(req)]() mutable { return Serve(std::move(req)); };
//   Response r = co_await asioutil::OnLane(lane, std::move(job));
//
// The job must not touch the connection: it gets copies, and the stream
// is used again only once the coroutine resumes on its strand. When the lane
// is stopped (or refuses the job) the coroutine never resumes: its frame is
// destroyed with the job or with the io context. A job that a lane's
// bounded Stop lets go (work_lane.h) owns what it touches and may end after
// the server is gone: its result is then dropped, and it touches neither the
// coroutine nor the io context (Stop dropped its resumption).
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "pkg/util/asio/asio.h"
#include "pkg/util/asio/work_lane.h"
#include "pkg/util/mutex.h"

namespace kelvane::asioutil {

namespace lane_detail {

// The awaiting coroutine's resumption, shared by the job and the lane: the
// job delivers its result through it unless the lane's Stop dropped it
// first (the job was let go). Either happens under the lock, so once Drop
// returns no job touches the coroutine or its executor again.
template <typename Handler, typename Work>
class Resumption final : public WorkLane::Waiter {
 public:
  Resumption(Handler h, Work w) : handler_(std::move(h)), work_(std::move(w)) {}

  template <typename R>
  void Deliver(R&& r) {
    util::MutexLock l(mu_);
    if (!handler_) return;  // dropped: the result goes with the job
    auto ex = work_->get_executor();
    // Posted, never run inline: a delivery made on the coroutine's own
    // executor (a refusal from its strand) resumes it after the caller.
    boost::asio::post(ex, [h = std::move(*handler_), r = std::forward<R>(r)]() mutable {
      std::move(h)(std::move(r));
    });
    handler_.reset();
    work_.reset();
  }

  // Destroys the resumption under the lock: the coroutine's frame is handed
  // to its executor to be unwound (or goes with the io context).
  void Drop() override {
    util::MutexLock l(mu_);
    handler_.reset();
    work_.reset();
  }

 private:
  util::Mutex mu_;
  std::optional<Handler> handler_ GUARDED_BY(mu_);
  std::optional<Work> work_ GUARDED_BY(mu_);
};

// The initiation of OnLane. Only trivially copyable values go through
// Asio's awaitable initiation: the job travels on the heap, owned again as
// soon as the initiation runs. (g++ 12 copies some temporaries of a co_await
// expression byte by byte into the coroutine's frame, which breaks strings
// held in their small buffers; hence also the named job below.)
template <typename F>
struct Init {
  WorkLane* lane;
  F* job;

  template <typename Handler>
  void operator()(Handler handler) const {
    std::unique_ptr<F> f(job);
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    auto resume = std::make_shared<Resumption<Handler, decltype(work)>>(std::move(handler), std::move(work));
    std::weak_ptr<WorkLane::Waiter> waiter = resume;
    // Refused (the lane stopped): the job and the resumption go at once.
    (void)lane->Post([f = std::move(f), resume = std::move(resume)]() mutable { resume->Deliver((*f)()); },
                     std::move(waiter));
  }
};

}  // namespace lane_detail

// Runs `job` on `lane` and resumes with its result on the awaiting
// coroutine's executor. Pass a named job (no lambda written in the co_await
// expression, see above) and await the result at once:
//
//   auto job = [r = std::move(r)]() mutable { return Serve(std::move(r)); };
//   Response resp = co_await OnLane(lane, std::move(job));
template <typename F>
boost::asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> OnLane(WorkLane& lane, F&& job) {
  using D = std::decay_t<F>;
  using R = std::invoke_result_t<D&>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      lane_detail::Init<D>{&lane, new D(std::forward<F>(job))}, boost::asio::use_awaitable);
}

}  // namespace kelvane::asioutil
