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
// destroyed with the job or with the io context.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "pkg/util/asio/asio.h"
#include "pkg/util/asio/work_lane.h"

namespace kelvane::asioutil {

namespace lane_detail {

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
    using R = std::invoke_result_t<F&>;
    std::unique_ptr<F> f(job);
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    lane->Post([h = std::move(handler), f = std::move(f), work = std::move(work)]() mutable {
      R r = (*f)();
      auto ex = work.get_executor();
      boost::asio::dispatch(ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
      work.reset();
    });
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
