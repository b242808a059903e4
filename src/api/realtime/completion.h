// Small pieces for the realtime session's own asynchronous operations: a
// stored completion handler is always resumed through its own executor,
// never inline on the thread that completes it (a gRPC callback thread, a
// sender's task), so a waiting coroutine never runs on a foreign thread.
#pragma once

#include <memory>
#include <tuple>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace melvra::realtime::detail {

using ErrorCode = boost::system::error_code;

// One waiting operation: its handler and the executor it resumes on.
// (Held behind a pointer: Asio 1.81's any_completion_handler must never be
// move-assigned, its assignment wraps the handler in itself endlessly.)
template <typename... Args>
class Waiter {
 public:
  Waiter() = default;
  template <typename Handler>
  explicit Waiter(Handler&& handler)
      : held_(std::make_unique<Held>(boost::asio::get_associated_executor(handler), std::forward<Handler>(handler))) {}

  explicit operator bool() const { return held_ != nullptr; }
  boost::asio::cancellation_slot slot() const { return held_->handler.get_cancellation_slot(); }

  // Posts the completion; the waiter is empty afterwards.
  void complete(ErrorCode error, Args... args) {
    auto held = std::move(held_);
    auto executor = held->executor;
    boost::asio::post(executor, [held = std::move(held), error, values = std::make_tuple(std::move(args)...)]() mutable {
      std::apply([&](auto&&... each) { std::move(held->handler)(error, std::move(each)...); }, std::move(values));
    });
  }

 private:
  struct Held {
    template <typename Handler>
    Held(boost::asio::any_io_executor on, Handler&& wrapped) : executor(std::move(on)), handler(std::forward<Handler>(wrapped)) {}
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void(ErrorCode, Args...)> handler;
  };
  std::unique_ptr<Held> held_;
};

}  // namespace melvra::realtime::detail
