#pragma once
// A first-in, first-out work queue. Tasks start strictly in the order they were submitted; by
// default one at a time on one worker thread. A queue made with lanes runs several at once: each
// task belongs to a lane, and a lane runs at most as many tasks together as its limit allows
// (the job queue: local Whisper one at a time, cloud jobs several). The task at the head waits
// for room in its lane, and the tasks behind it wait with it.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace glasopis {

class SerialExecutor {
 public:
  // How many tasks of `lane` may run at once, asked whenever a task is about to start.
  using LaneLimit = std::function<int(int lane)>;

  SerialExecutor();
  // `workers` threads (the most tasks that can ever run together) serving lanes 0..lanes-1.
  SerialExecutor(int lanes, LaneLimit limit, int workers);
  // Finishes the queued work, then stops the threads.
  ~SerialExecutor();
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  // Queues `task`; false once the queue has been shut down (the task is dropped).
  bool submit(std::function<void()> task, int lane = 0);
  // The lane limits may have grown: the head task looks again whether it can start.
  void limits_changed();
  // Accepts no more work; queued work still runs. Does not wait.
  void shutdown();
  // Waits until the queue is empty and the workers idle.
  void wait_idle();
  // Shuts down and waits for the worker threads to finish the queue.
  void join();
  bool is_idle() const;

 private:
  struct Task {
    std::function<void()> run;
    int lane = 0;
  };
  void _run();
  bool _head_can_start() const;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Task> tasks_;
  LaneLimit limit_;
  std::vector<int> running_;  // per lane
  int busy_ = 0;
  bool accepting_ = true;
  std::vector<std::thread> workers_;
};

}  // namespace glasopis
