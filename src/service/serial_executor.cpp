#include "service/serial_executor.h"

#include <cstdio>
#include <exception>

namespace glasopis {

SerialExecutor::SerialExecutor() : worker_([this] { _run(); }) {}

SerialExecutor::~SerialExecutor() { join(); }

bool SerialExecutor::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (!accepting_) return false;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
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
  idle_.wait(lock, [this] { return tasks_.empty() && !busy_; });
}

void SerialExecutor::join() {
  shutdown();
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

bool SerialExecutor::is_idle() const {
  std::lock_guard lock(mutex_);
  return tasks_.empty() && !busy_;
}

void SerialExecutor::_run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return !tasks_.empty() || !accepting_; });
      if (tasks_.empty()) {
        idle_.notify_all();
        return;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
      busy_ = true;
    }
    try {
      task();
    } catch (const std::exception& e) {
      // Tasks catch their own failures; this only keeps the worker alive if one slips through.
      std::fprintf(stderr, "%s\n", e.what());
    } catch (...) {
    }
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
      if (tasks_.empty()) idle_.notify_all();
    }
  }
}

}  // namespace glasopis
