// The worker idiom: waits that a wake or a stop ends, a thread that is always joined and can be
// started anew, a body whose failure does not end the program, and callbacks that cannot reach
// a receiver once it has closed its guard.

#include "common/receiver_guard.h"
#include "common/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

using namespace hygrowart;
using namespace std::chrono_literals;

namespace {

bool eventually(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

} // namespace

TEST(WorkerThread, AWakeOrAStopEndsTheWaitAndStopJoins)
{
    WorkerThread worker;
    std::atomic<int> rounds = 0;
    std::atomic<bool> saw_stop = false;
    std::promise<void> release;
    ASSERT_TRUE(worker.start("test-worker", [&, released = release.get_future().share()](const std::stop_token& stop) {
        released.wait(); // busy while the first wake comes
        while (worker.wait(60s)) {
            ++rounds;
        }
        saw_stop = stop.stop_requested();
    }));
    EXPECT_FALSE(worker.start("second", [](const std::stop_token&) {})); // one thread at a time

    worker.wake(); // while the body is busy: its next wait ends at once
    release.set_value();
    ASSERT_TRUE(eventually([&] { return rounds == 1; }));
    worker.wake();
    ASSERT_TRUE(eventually([&] { return rounds == 2; }));

    const auto asked = std::chrono::steady_clock::now();
    worker.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s); // not the minute of the wait
    EXPECT_TRUE(saw_stop);
    EXPECT_FALSE(worker.started());
    EXPECT_EQ(rounds, 2);

    // Started anew, the body sees a fresh stop state.
    std::atomic<bool> fresh = false;
    ASSERT_TRUE(worker.start("test-worker", [&](const std::stop_token& stop) { fresh = !stop.stop_requested(); }));
    EXPECT_TRUE(worker.wait_finished(10s));
    worker.stop();
    EXPECT_TRUE(fresh);
}

TEST(WorkerThread, AFailingBodyEndsOnlyItsThread)
{
    WorkerThread worker;
    worker.start("test-worker", [](const std::stop_token&) { throw std::runtime_error("kaputt"); });
    EXPECT_TRUE(worker.wait_finished(10s));
    worker.stop();
    EXPECT_FALSE(worker.started());
}

TEST(ReceiverGuard, ClosingWaitsForACallInProgressAndSilencesLaterOnes)
{
    auto guard = std::make_unique<ReceiverGuard>();
    std::atomic<int> total = 0;
    std::atomic<bool> first_finished = false;
    std::promise<void> inside;
    std::promise<void> leave;
    auto callback = guard->guard([&, left = leave.get_future().share()](int value) {
        if (value == 1) {
            inside.set_value();
            left.wait();
        }
        total += value;
        if (value == 1) {
            first_finished = true;
        }
    });
    callback(10);
    EXPECT_EQ(total, 10);

    std::thread worker([&] { callback(1); });
    inside.get_future().wait();
    std::atomic<bool> closing = false;
    std::atomic<bool> finished_when_closed = false;
    std::thread owner([&] {
        closing = true;
        guard->close();
        finished_when_closed = first_finished.load();
    });
    ASSERT_TRUE(eventually([&] { return closing.load(); }));
    leave.set_value();
    owner.join();
    worker.join();
    EXPECT_TRUE(finished_when_closed);

    guard.reset(); // the receiver is gone; its callback outlives it harmlessly
    callback(100);
    EXPECT_EQ(total, 11);
}
