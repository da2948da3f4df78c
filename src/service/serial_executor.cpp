#include "service/serial_executor.h"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace glasopis {

SerialExecutor::SerialExecutor() : SerialExecutor(1, {}, 1) {}

SerialExecutor::SerialExecutor(int lanes, LaneLimit limit, int workers)
    : limit_(std::move(limit)), running_(static_cast<size_t>(std::max(1, lanes)), 0) {
  for (int i = 0; i < std::max(1, workers); ++i) workers_.emplace_back([this] { _run(); });
}

SerialExecutor::~SerialExecutor() { join(); }

bool SerialExecutor::submit(std::function<void()> task, int lane) {
  {
    std::lock_guard lock(mutex_);
    if (!accepting_) return false;
    tasks_.push_back({std::move(task), std::clamp(lane, 0, static_cast<int>(running_.size()) - 1)});
  }
  wake_.notify_all();
  return true;
}

void SerialExecutor::limits_changed() {
  // Taking the lock first: a worker between testing the old limit and going to sleep would
  // otherwise miss this wake-up.
  { std::lock_guard lock(mutex_); }
  wake_.notify_all();
}

void SerialExecutor::shutdown() {
  {
    std::lock_guard lock(mutex_);
    accepting_ = false;
  }
  wake_.notify_all();
}

void SerialExecutor::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return tasks_.empty() && busy_ == 0; });
}

void SerialExecutor::join() {
  shutdown();
  for (std::thread& worker : workers_) {
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
  }
}

bool SerialExecutor::is_idle() const {
  std::lock_guard lock(mutex_);
  return tasks_.empty() && busy_ == 0;
}

bool SerialExecutor::_head_can_start() const {
  if (tasks_.empty()) return false;
  const int lane = tasks_.front().lane;
  const int limit = limit_ ? std::max(1, limit_(lane)) : 1;
  return running_[static_cast<size_t>(lane)] < limit;
}

void SerialExecutor::_run() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return _head_can_start() || (tasks_.empty() && !accepting_); });
      if (tasks_.empty()) {
        idle_.notify_all();
        return;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
      ++running_[static_cast<size_t>(task.lane)];
      ++busy_;
    }
    // The next task may fit in another lane, or in this one when its limit allows more.
    wake_.notify_all();
    try {
      task.run();
    } catch (const std::exception& e) {
      // Tasks catch their own failures; this only keeps the worker alive if one slips through.
      std::fprintf(stderr, "%s\n", e.what());
    } catch (...) {
    }
    {
      std::lock_guard lock(mutex_);
      --running_[static_cast<size_t>(task.lane)];
      --busy_;
      if (tasks_.empty() && busy_ == 0) idle_.notify_all();
    }
    wake_.notify_all();
  }
}

}  // namespace glasopis
