// The two process-wide run times that carry blocking calls from Python: one
// for the client classes, one for the server classes. Each is built once on
// first use and never shut down; a failure to build one is kept and reported
// by every later call for that cell. A child made by fork builds its own on
// first use, since it has none of the parent's worker threads.
//
// `block_on` runs an awaitable on a run time and waits for it with the
// interpreter lock released. The awaitable must own everything it reads (no
// Python object may be touched inside it).
#pragma once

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

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
};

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
    py::gil_scoped_release release;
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
