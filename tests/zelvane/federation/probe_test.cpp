// The op check of a freshly connected client: an answer passes, a failure
// and silence past the limit fail with their texts.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fake_remote.hpp"

namespace {

using namespace fedtest;
using namespace std::chrono_literals;

// Answers `about` after `delay` with `answer`.
class SlowClient : public FakeClient {
 public:
  // Lets a probe be given any answer after any delay.
  SlowClient(std::shared_ptr<FakeRemote> r, std::chrono::milliseconds delay, OpResult answer)
      : FakeClient(std::move(r)), delay_(delay), answer_(std::move(answer)) {}
  // Ignores the op name and request. It waits `delay_` on a timer bound to the calling coroutine's
  // executor, so the delay runs inside the test's io_context.
  boost::asio::awaitable<OpResult> call(std::string, HGrid) const override {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, delay_);
    co_await t.async_wait(boost::asio::use_awaitable);
    co_return answer_;
  }

 private:
  std::chrono::milliseconds delay_;
  OpResult answer_;
};

TEST(ConnectorProbe, AnswerFailureAndSilence) {
  struct Case {
    std::chrono::milliseconds delay;
    OpResult answer;
    // nullopt means the probe must succeed; otherwise it is the exact error text expected.
    std::optional<std::string> error;  // none: passes
  };
  // 0 ms and 10 ms are within the 100 ms limit and pass. 1500 ms is past it, and the error names
  // the limit.
  const Case cases[] = {
      {0ms, HGrid(), std::nullopt},
      {10ms, HGrid(), std::nullopt},
      {0ms, std::unexpected(std::string("server error: boom")),
       "op check failed: server error: boom"},
      {1500ms, HGrid(), "no answer to an op within 100 ms"},
  };
  for (const Case& c : cases) {
    auto client = std::make_shared<const SlowClient>(std::make_shared<FakeRemote>(), c.delay,
                                                     c.answer);
    boost::asio::io_context ctx;
    // The result comes back through a future because the probe is a coroutine run on a local
    // context.
    auto fut = boost::asio::co_spawn(ctx, zelvane::connector::probe_ops(client, 100ms),
                                     boost::asio::use_future);
    while (fut.wait_for(0s) != std::future_status::ready) ctx.run_one_for(50ms);
    const auto r = fut.get();
    if (c.error) {
      // ASSERT guards the error() call that follows, which must not be made on a value.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      // gtest evaluates the streamed message only on failure, so r.error() is read only when there
      // is no value.
      EXPECT_TRUE(r.has_value()) << r.error();
    }
  }
}

}  // namespace
