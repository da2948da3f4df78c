// The job queue's order and its lanes, with real threads: tasks start in the order they were
// queued, and no lane ever runs more tasks than its limit allows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "service/serial_executor.h"

namespace glasopis {
namespace {

// Tasks that note when they start, then wait until the test lets them finish. Ids are the
// tasks' places in the queue. Two tasks the queue hands out one right after the other begin on
// their threads in either order; a task therefore notes its start only once every task before it
// has noted its own. A queue that let a task overtake one still waiting would leave it stuck here
// until the guard runs out and note it out of order.
class Gate {
 public:
  std::function<void()> task(int id, int lane) {
    return [this, id, lane] {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::seconds(30), [&] { return started_.size() >= static_cast<size_t>(id); });
      started_.push_back(id);
      most_[lane] = std::max(most_[lane], ++running_[lane]);
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_ > 0 || finish_all_; });
      if (!finish_all_) --open_;
      --running_[lane];
      changed_.notify_all();
    };
  }
  // Waits (at most a generous while, as a guard) until `count` tasks have started.
  bool wait_started(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return started_.size() >= count; });
  }
  void let_one_finish() {
    std::lock_guard lock(mutex_);
    ++open_;
    changed_.notify_all();
  }
  void let_all_finish() {
    std::lock_guard lock(mutex_);
    finish_all_ = true;
    changed_.notify_all();
  }
  std::vector<int> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  int most(int lane) {
    std::lock_guard lock(mutex_);
    return most_[lane];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> started_;
  int running_[2] = {0, 0};
  int most_[2] = {0, 0};
  int open_ = 0;
  bool finish_all_ = false;
};

}  // namespace

TEST(SerialExecutor, OneLaneRunsOneTaskAtATimeInOrder) {
  Gate gate;
  SerialExecutor executor;
  for (int id = 0; id < 4; ++id) executor.submit(gate.task(id, 0));
  ASSERT_TRUE(gate.wait_started(1));
  for (size_t finished = 1; finished < 4; ++finished) {
    gate.let_one_finish();
    ASSERT_TRUE(gate.wait_started(finished + 1));
  }
  gate.let_all_finish();
  executor.wait_idle();
  EXPECT_EQ(gate.started(), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(gate.most(0), 1);
}

// Lane 0 allows one task, lane 1 three; the queue holds local, five cloud tasks, local, cloud.
TEST(SerialExecutor, LanesRunUpToTheirLimitsAndTasksStartInQueueOrder) {
  Gate gate;
  std::atomic<int> cloud_limit{3};
  SerialExecutor executor(
      2, [&](int lane) { return lane == 1 ? cloud_limit.load() : 1; }, 9);
  const std::vector<std::pair<int, int>> queued = {{0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 0}, {7, 1}};
  for (const auto& [id, lane] : queued) executor.submit(gate.task(id, lane), lane);

  // The local task and three cloud tasks together; the fourth cloud task waits for room, and
  // everything behind it waits too.
  ASSERT_TRUE(gate.wait_started(4));
  EXPECT_EQ(gate.started(), (std::vector<int>{0, 1, 2, 3}));
  // A larger limit lets the next one in at once.
  cloud_limit = 4;
  executor.limits_changed();
  ASSERT_TRUE(gate.wait_started(5));
  EXPECT_EQ(gate.started().back(), 4);

  for (size_t finished = 0; finished < queued.size(); ++finished) gate.let_one_finish();
  gate.let_all_finish();
  executor.wait_idle();
  std::vector<int> order;
  for (const auto& [id, lane] : queued) order.push_back(id);
  EXPECT_EQ(gate.started(), order);
  EXPECT_EQ(gate.most(0), 1);
  EXPECT_EQ(gate.most(1), 4);
  EXPECT_TRUE(executor.is_idle());
}

TEST(SerialExecutor, ShutdownStillRunsWhatWasQueued) {
  std::atomic<int> ran{0};
  SerialExecutor executor(
      2, [](int) { return 2; }, 3);
  for (int i = 0; i < 6; ++i) executor.submit([&ran] { ++ran; }, i % 2);
  executor.join();
  EXPECT_EQ(ran.load(), 6);
  EXPECT_FALSE(executor.submit([] {}));
}

}  // namespace glasopis
