// app/proxy/worker_pool.h
//
// Worker threads taking tasks from one queue in the order they were posted.
// The proxy runs each request start to finish on one of them. `threads`
// workers are always there. When tasks wait and no worker is idle, the pool
// grows, up to `max_threads`, so that requests that hold a worker for long (a
// slow origin, a stream that never ends, a long poll) do not keep every
// other request waiting. It grows only when the workers are stuck, not
// merely busy: a worker starts when tasks have waited `grow_after` while no
// worker took one, or when the oldest waiting task has waited ten times
// `grow_after` (0: a worker starts at once whenever a task is posted with no
// idle worker). Busy workers that keep taking tasks need no help, and more
// threads than the machine can run only cost switches and memory. A worker
// beyond the first `threads` that finds nothing to do for `idle_timeout`
// ends. Idle connections hold no worker. A worker that has had nothing to do
// for `settle` after a task runs `on_idle` once (to give back memory it keeps
// for the next task) before it waits on.

#pragma once

#include <stddef.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace cvie::proxy {

class WorkerPool {
 public:
  struct Options {
    size_t threads = 1;      // always running; at least one
    size_t max_queued = 0;   // tasks waiting for a worker at most; 0: no bound
    size_t max_threads = 0;  // at least `threads`; 0 means `threads`: no growth
    std::chrono::milliseconds grow_after{0};
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
    // Runs on each worker thread as it starts, before its first task.
    std::function<void()> on_start;
    // See above; runs on the worker thread, without the pool's lock.
    std::function<void()> on_idle;
    std::chrono::milliseconds settle{std::chrono::seconds(1)};
  };

  explicit WorkerPool(Options options);
  // Runs the tasks still queued, then joins the workers.
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task (see above for when a worker starts for it). Returns false,
  // dropping it, when the queue is full or the pool is shutting down. Safe
  // from any thread.
  bool TryPost(std::function<void()> task);

  // Lets the workers finish every queued task, then joins them. Later TryPost
  // calls fail. Safe to call more than once; not from a worker thread.
  void Shutdown();

  // Workers running now (those always there included). Safe from any thread.
  size_t live_workers() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Worker {
    std::thread thread;
    bool exited = false;  // guarded by mu_; the thread is then ready to join
  };
  struct Task {
    std::function<void()> run;
    Clock::time_point posted;
  };
  // Starts a worker; mu_ held.
  void StartWorker();
  // Tasks wait that no idle or starting worker will take, and the pool may
  // grow; mu_ held.
  bool Starved() const;
  void Run(std::list<Worker>::iterator self);
  // The thread that starts workers when tasks wait too long (grow_after > 0).
  void Grow();

  const size_t base_threads_;
  const size_t max_threads_;
  const size_t max_queued_;
  const std::chrono::milliseconds grow_after_;
  const std::chrono::milliseconds idle_timeout_;
  const std::function<void()> on_start_;
  const std::function<void()> on_idle_;
  const std::chrono::milliseconds settle_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable grow_cv_;
  std::deque<Task> queue_;     // guarded by mu_
  bool stopping_ = false;      // guarded by mu_
  size_t live_ = 0;            // guarded by mu_
  size_t idle_ = 0;            // guarded by mu_: waiting for a task
  size_t starting_ = 0;        // guarded by mu_: started, not yet waiting
  Clock::time_point taken_;    // guarded by mu_: when a worker last took a task
  std::list<Worker> workers_;  // guarded by mu_ until Shutdown
  std::thread grower_;
};

}  // namespace cvie::proxy
