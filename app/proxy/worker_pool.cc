#include "proxy/worker_pool.h"

#include <algorithm>
#include <utility>

namespace cvie::proxy {

WorkerPool::WorkerPool(Options options)
    : base_threads_(std::max<size_t>(1, options.threads)),
      max_threads_(std::max(base_threads_, options.max_threads)),
      max_queued_(options.max_queued),
      grow_after_(options.grow_after),
      idle_timeout_(options.idle_timeout),
      on_start_(std::move(options.on_start)),
      on_idle_(std::move(options.on_idle)),
      settle_(std::min(options.settle, options.idle_timeout)) {
  std::lock_guard<std::mutex> lock(mu_);
  taken_ = Clock::now();
  for (size_t i = 0; i < base_threads_; ++i) StartWorker();
  if (max_threads_ > base_threads_ && grow_after_.count() > 0) {
    grower_ = std::thread([this] { Grow(); });
  }
}

WorkerPool::~WorkerPool() { Shutdown(); }

void WorkerPool::StartWorker() {
  workers_.emplace_back();
  auto self = std::prev(workers_.end());
  ++live_;
  ++starting_;
  self->thread = std::thread([this, self] { Run(self); });
}

bool WorkerPool::Starved() const {
  return live_ < max_threads_ && idle_ + starting_ < queue_.size();
}

bool WorkerPool::TryPost(std::function<void()> task) {
  std::list<Worker> ended;
  bool wake_grower = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return false;
    if (max_queued_ != 0 && queue_.size() >= max_queued_) return false;
    queue_.push_back(Task{std::move(task), Clock::now()});
    if (Starved()) {
      if (grow_after_.count() == 0) {
        StartWorker();
      } else {
        wake_grower = true;
      }
    }
    // Workers that ended are joined here, outside the lock.
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->exited) ended.splice(ended.end(), workers_, it);
      it = next;
    }
  }
  cv_.notify_one();
  if (wake_grower) grow_cv_.notify_one();
  for (Worker& w : ended) w.thread.join();
  return true;
}

void WorkerPool::Grow() {
  Clock::time_point grown{};  // when this thread last started a worker
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (!Starved()) {
      grow_cv_.wait(lock);
      continue;
    }
    // Due when the oldest task has waited grow_after with no task taken, or
    // ten times that in all; one worker per grow_after at most.
    const Clock::time_point posted = queue_.front().posted;
    const Clock::time_point due = std::max(
        std::min(std::max(taken_, posted) + grow_after_, posted + 10 * grow_after_),
        grown + grow_after_);
    if (Clock::now() < due) {
      grow_cv_.wait_until(lock, due);
      continue;
    }
    StartWorker();
    grown = Clock::now();
  }
}

void WorkerPool::Shutdown() {
  std::list<Worker> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // No worker starts after this; the nodes keep their places for the
    // running workers, which mark them under the lock.
    all.splice(all.end(), workers_);
  }
  cv_.notify_all();
  grow_cv_.notify_all();
  if (grower_.joinable()) grower_.join();
  for (Worker& w : all) {
    if (w.thread.joinable()) w.thread.join();
  }
}

size_t WorkerPool::live_workers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return live_;
}

void WorkerPool::Run(std::list<Worker>::iterator self) {
  if (on_start_) on_start_();
  {
    std::lock_guard<std::mutex> lock(mu_);
    --starting_;  // running: the loop below counts it idle while it waits
  }
  bool settled = true;  // on_idle has run since the last task (none yet)
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mu_);
      ++idle_;
      bool timed_out = false;
      auto ready = [this] { return stopping_ || !queue_.empty(); };
      if (!settled && on_idle_ && !cv_.wait_for(lock, settle_, ready)) {
        // Quiet for a while after a task: give back what the worker keeps,
        // still counted idle so that a new task does not start a worker.
        settled = true;
        lock.unlock();
        on_idle_();
        lock.lock();
      }
      if (ready()) {
        // A task came (or the pool stops) while on_idle ran.
      } else if (live_ > base_threads_) {
        timed_out = !cv_.wait_for(lock, idle_timeout_, ready);
      } else {
        cv_.wait(lock, ready);
      }
      --idle_;
      if (queue_.empty() && (stopping_ || (timed_out && live_ > base_threads_))) {
        // Stopping and drained, or one worker too many with nothing to do.
        --live_;
        self->exited = true;
        return;
      }
      if (queue_.empty()) continue;
      task = std::move(queue_.front().run);
      queue_.pop_front();
      taken_ = Clock::now();
    }
    task();
    settled = false;
  }
}

}  // namespace cvie::proxy
