#pragma once
// A first-in, first-out work queue served by exactly one worker thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace glasopis {

class SerialExecutor {
 public:
  SerialExecutor();
  // Finishes the queued work, then stops the thread.
  ~SerialExecutor();
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  // Queues `task`; false once the queue has been shut down (the task is dropped).
  bool submit(std::function<void()> task);
  // Accepts no more work; queued work still runs. Does not wait.
  void shutdown();
  // Waits until the queue is empty and the worker idle.
  void wait_idle();
  // Shuts down and waits for the worker thread to finish the queue.
  void join();
  bool is_idle() const;

 private:
  void _run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> tasks_;
  bool accepting_ = true;
  bool busy_ = false;
  std::thread worker_;
};

}  // namespace glasopis
