// The two process-wide run times that carry blocking calls from Python: one
// for the client classes, one for the server classes. Each is built once on
// first use and never destroyed (stopped only as the process exits); a failure to build one is kept and reported
// by every later call for that cell. A child made by fork builds its own on
// first use, since it has none of the parent's worker threads.
//
// `block_on` runs an awaitable on a run time and waits for it with the
// interpreter lock released. The awaitable must own everything it reads (no
// Python object may be touched inside it).
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "common.hpp"

namespace tarnwick::runtime {

// A multi-threaded run time: one io_context driven by a worker per core the
// process may use. Never destroyed (workers live until the process exits).
class Runtime {
 public:
  explicit Runtime(unsigned threads);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return ctx_; }
  boost::asio::io_context::executor_type executor() { return ctx_.get_executor(); }

  // Stops the run time and waits, at most `limit`, until every worker has
  // left the handler it was running.
  void stop_and_wait(std::chrono::milliseconds limit);

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
  std::atomic<unsigned> running_{0};
};

// The run times of background servers, known while they run so that the
// process can stop them before it exits.
void register_pool(boost::asio::thread_pool* pool);
void unregister_pool(boost::asio::thread_pool* pool);

// Called once the interpreter is finalised, before the process's static
// objects are destroyed: stops the two run times and every background
// server's, and waits for their workers to leave their handlers, so that no
// worker thread uses an object that the exit is destroying.
void quiesce_at_exit();

// The number of worker threads: the cores in the process's CPU affinity
// mask (at least one).
unsigned default_worker_count();

// Runs `work` on `rt` and blocks the calling thread until it completes, with
// the interpreter lock released for the wait (reacquired on every exit).
// Exceptions thrown inside `work` are rethrown here, with the lock held.
template <class T>
T block_on(Runtime& rt, boost::asio::awaitable<T> work) {
  std::future<T> fut =
      boost::asio::co_spawn(rt.executor(), std::move(work), boost::asio::use_future);
  {
    GilReleased released;
    fut.wait();
  }
  return fut.get();
}

}  // namespace tarnwick::runtime

namespace tarnwick::client {
// The client run time (every HaystackClient/WsClient call but repr). Raises
// HaystackError "failed to create asio runtime: {}" when it could not be
// built, now and on every later call.
runtime::Runtime& get_runtime();
}  // namespace tarnwick::client

namespace tarnwick::server {
// The server run time (HaystackServer.run, Federation.sync_all).
runtime::Runtime& get_runtime();
}  // namespace tarnwick::server
