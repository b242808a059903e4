// The outbox (bounded, several waiting senders, closable, abortable waits)
// and the stream's event queue, on a real task runtime.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <span>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "api/realtime/outbox.h"
#include "api/realtime/stream_call.h"
#include "realtime/session_support.h"

namespace melvra::realtime {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using namespace std::chrono_literals;

ClientEvent numbered(std::uint64_t n) {
  ClientEvent event;
  event.mutable_ping()->set_last_sequence(n);
  return event;
}

class OutboxTest : public ::testing::Test {
 protected:
  OutboxTest() : runtime_(std::move(*core::Runtime::create({.workers = 2}))) {}

  // Sends on the runtime without waiting; the result lands in `result`
  // (1 queued, 0 refused, 2 aborted).
  void send_later(const std::shared_ptr<Outbox>& outbox, std::uint64_t n, std::atomic<int>& result,
                  asio::cancellation_signal* abort = nullptr) {
    auto body = [outbox, n, &result]() -> core::Task<void> {
      try {
        auto sending = outbox->send(numbered(n));
        result = (co_await std::move(sending)) ? 1 : 0;
      } catch (const boost::system::system_error&) {
        result = 2;
      }
    };
    if (abort == nullptr) {
      asio::co_spawn(strand_, std::move(body), asio::detached);
    } else {
      asio::co_spawn(strand_, std::move(body), asio::bind_cancellation_slot(abort->slot(), asio::detached));
    }
  }

  // Returns once everything posted to the senders' strand so far has run,
  // a sender's answer among it: what has not happened by then was not
  // on its way.
  void settle() {
    std::promise<void> reached;
    asio::post(strand_, [&reached] { reached.set_value(); });
    reached.get_future().wait();
  }

  std::unique_ptr<core::Runtime> runtime_;
  asio::strand<asio::any_io_executor> strand_ = asio::make_strand(runtime_->executor());
};

TEST_F(OutboxTest, SixtyFourWaitAndTheNextSenderWaitsForRoom) {
  auto outbox = std::make_shared<Outbox>();
  for (std::uint64_t n = 0; n < kOutboxCapacity; ++n) ASSERT_TRUE(runtime_->block_on(outbox->send(numbered(n))));
  EXPECT_EQ(outbox->size(), 64U);

  std::atomic<int> sixty_fifth{-1};
  std::atomic<int> sixty_sixth{-1};
  send_later(outbox, 64, sixty_fifth);
  ASSERT_TRUE(eventually([&] { return outbox->waiting_senders() == 1; }));
  send_later(outbox, 65, sixty_sixth);
  ASSERT_TRUE(eventually([&] { return outbox->waiting_senders() == 2; }));
  settle();
  EXPECT_EQ(sixty_fifth, -1) << "answered before a message left";

  // One message out lets exactly the first waiting sender in.
  ASSERT_EQ(outbox->try_receive()->ping().last_sequence(), 0U);
  ASSERT_TRUE(eventually([&] { return sixty_fifth == 1; }));
  settle();
  EXPECT_EQ(sixty_sixth, -1);
  EXPECT_EQ(outbox->size(), 64U);

  std::optional<ClientEvent> received;
  outbox->receive([&](std::optional<ClientEvent> next) { received = std::move(next); });
  ASSERT_TRUE(received);
  EXPECT_EQ(received->ping().last_sequence(), 1U);
  ASSERT_TRUE(eventually([&] { return sixty_sixth == 1; }));

  // Messages leave in the order they were queued.
  for (std::uint64_t n = 2; n <= 65; ++n) ASSERT_EQ(outbox->try_receive()->ping().last_sequence(), n);
  EXPECT_FALSE(outbox->try_receive());
}

TEST_F(OutboxTest, AWaitingReceiverGetsTheNextMessageDirectly) {
  auto outbox = std::make_shared<Outbox>();
  std::atomic<std::uint64_t> got{0};
  outbox->receive([&](std::optional<ClientEvent> next) { got = next ? next->ping().last_sequence() : 999; });
  EXPECT_EQ(got, 0U);
  ASSERT_TRUE(runtime_->block_on(outbox->send(numbered(7))));
  EXPECT_EQ(got, 7U);
  EXPECT_EQ(outbox->size(), 0U);
}

TEST_F(OutboxTest, ClosingDropsMessagesAndRefusesEverySender) {
  auto outbox = std::make_shared<Outbox>(2);
  ASSERT_TRUE(runtime_->block_on(outbox->send(numbered(1))));
  ASSERT_TRUE(runtime_->block_on(outbox->send(numbered(2))));
  std::atomic<int> waiting{-1};
  send_later(outbox, 3, waiting);
  ASSERT_TRUE(eventually([&] { return outbox->waiting_senders() == 1; }));

  outbox->close();
  ASSERT_TRUE(eventually([&] { return waiting == 0; }));
  EXPECT_FALSE(runtime_->block_on(outbox->send(numbered(4))));
  EXPECT_FALSE(outbox->try_receive());
  bool told_closed = false;
  outbox->receive([&](std::optional<ClientEvent> next) { told_closed = !next; });
  EXPECT_TRUE(told_closed);

  // A receiver that waits when the outbox closes is told too.
  auto other = std::make_shared<Outbox>();
  bool other_closed = false;
  other->receive([&](std::optional<ClientEvent> next) { other_closed = !next; });
  other->close();
  EXPECT_TRUE(other_closed);
}

TEST_F(OutboxTest, AnAbortedSenderLeavesNothingBehind) {
  auto outbox = std::make_shared<Outbox>(1);
  ASSERT_TRUE(runtime_->block_on(outbox->send(numbered(1))));
  asio::cancellation_signal abort;
  std::atomic<int> aborted{-1};
  send_later(outbox, 2, aborted, &abort);
  ASSERT_TRUE(eventually([&] { return outbox->waiting_senders() == 1; }));
  asio::post(strand_, [&abort] { abort.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(eventually([&] { return aborted == 2; }));
  EXPECT_EQ(outbox->waiting_senders(), 0U);
  EXPECT_EQ(outbox->try_receive()->ping().last_sequence(), 1U);
  EXPECT_FALSE(outbox->try_receive());
}

TEST_F(OutboxTest, StreamEventsKeepOrderAndTicksDoNotPileUp) {
  auto events = std::make_shared<StreamEvents>();
  events->push(StreamEvent{.kind = StreamEvent::Kind::opened});
  events->push_tick();
  events->push_tick();
  events->push(StreamEvent{.kind = StreamEvent::Kind::message, .bytes = {1, 2}});
  events->push_tick();
  std::vector<StreamEvent::Kind> kinds;
  for (int i = 0; i < 3; ++i) kinds.push_back(runtime_->block_on(events->next()).kind);
  EXPECT_EQ(kinds, (std::vector<StreamEvent::Kind>{StreamEvent::Kind::opened, StreamEvent::Kind::tick,
                                                   StreamEvent::Kind::message}));
  // Once the waiting tick was taken, a new one queues again.
  events->push_tick();
  EXPECT_EQ(runtime_->block_on(events->next()).kind, StreamEvent::Kind::tick);
}

// A message read while the task waits with nothing queued goes to the
// handler where it was read, and the task sleeps on; one that the handler
// refuses is left to be pushed, and is the first thing the task gets.
TEST_F(OutboxTest, MessagesReadWhileTheTaskWaitsAreHandledWhereTheyWereRead) {
  auto events = std::make_shared<StreamEvents>();
  std::vector<std::vector<std::uint8_t>> handled;
  events->handle_messages_while_waiting([&handled](std::span<const std::uint8_t> bytes) {
    handled.emplace_back(bytes.begin(), bytes.end());
    return bytes.front() != 0xFF;
  });
  const std::vector<std::uint8_t> message{1, 2};
  const std::vector<std::uint8_t> refused{0xFF};
  EXPECT_FALSE(events->try_handle(message)) << "no task waits yet";
  EXPECT_TRUE(handled.empty());

  std::promise<StreamEvent> woken;
  auto first = woken.get_future();
  asio::co_spawn(runtime_->executor(), events->next(),
                 [&woken](std::exception_ptr, StreamEvent event) { woken.set_value(std::move(event)); });
  ASSERT_TRUE(eventually([&] { return events->try_handle(message); }));
  EXPECT_FALSE(events->try_handle(refused));
  EXPECT_EQ(handled, (std::vector<std::vector<std::uint8_t>>{message, refused}));
  events->push(StreamEvent{.kind = StreamEvent::Kind::message, .bytes = refused});
  const StreamEvent got = first.get();
  EXPECT_EQ(got.kind, StreamEvent::Kind::message);
  EXPECT_EQ(got.bytes, refused);
}

}  // namespace
}  // namespace melvra::realtime
