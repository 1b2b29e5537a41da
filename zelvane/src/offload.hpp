// Work that would hold a server worker for long (reading and encoding large
// answers) runs on a shared pool instead, so that the worker's other
// connections keep being served while it runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelvane::detail {

// The number of cores this process may run on (its CPU affinity), at least 1.
std::size_t usable_cores();

// The pool, created on first use with one thread per usable core.
boost::asio::thread_pool& offload_pool();

// Jobs handed to the pool that have not yet handed their answer back.
std::atomic<std::size_t>& offload_in_flight();

// Waits until no job is in flight: a server calls it before its executors
// go, since a job posts its answer to the executor of its caller.
void wait_offload_idle();

// Runs `f` on the pool; the awaiting coroutine resumes on its own executor
// with the result, or the exception that `f` threw is rethrown there.  The
// answer comes back through a channel on the caller's executor.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> off_worker(F f) {
  namespace net = boost::asio;
  using R = std::invoke_result_t<F&>;
  using Done = net::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Job {
    Job(net::any_io_executor ex, F fn) : done(std::move(ex), 1), fn(std::move(fn)) {}
    Done done;
    F fn;
    std::optional<R> result;
    std::exception_ptr failure;
  };
  auto job = std::make_shared<Job>(co_await net::this_coro::executor, std::move(f));
  offload_in_flight().fetch_add(1);
  net::post(offload_pool(), [job]() mutable {
    try {
      job->result.emplace(job->fn());
    } catch (...) {
      job->failure = std::current_exception();
    }
    job->done.try_send(boost::system::error_code());
    job.reset();  // before the count drops: the job holds the caller's executor
    offload_in_flight().fetch_sub(1);
  });
  auto [ec] = co_await job->done.async_receive(net::as_tuple(net::use_awaitable));
  (void)ec;
  if (job->failure) std::rethrow_exception(job->failure);
  co_return std::move(*job->result);
}

}  // namespace zelvane::detail
