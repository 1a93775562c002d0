// RegionTaskQueue: an engine's region tasks from their submission to their completion. A task
// may carry a pool job (its heavy work: assembly, pair HMM, realignment); tasks are completed
// only at the head, so output follows genome order whatever order the jobs finish in. A job's
// exception is raised by complete() once every other job the queue posted has finished, so that
// no job outlives the reads and buffers that unwinding frees. Shared by the haplotype-based
// callers; a Task is any type with a `std::future<void> job` (invalid when it has no job).
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>

class thread_coop;

// The pool side of the queue, kept out of the template.
class RegionTaskQueueBase {
 public:
  // Tasks a queue may hold before the walker waits: two per pool thread, so that a thread that
  // finishes a job finds the next one already posted.
  static size_t defaultBound(thread_coop* pool);
  // Tasks the queues of a run may hold together when region jobs vary widely in cost (see
  // completeDeep): sixteen per pool thread, so that a slow head leaves the threads enough later
  // regions to work on, while the reads and results held stay bounded however many walkers run.
  static size_t deepBound(thread_coop* pool);
  // Whether region work goes to pool jobs at all: a pool of two threads or more.
  static bool pooled(thread_coop* pool);

 protected:
  explicit RegionTaskQueueBase(thread_coop* pool) : pool_(pool) {}
  static bool ready(const std::future<void>& job);
  // Blocks until `job` is done, running queued jobs meanwhile only while it is not, then raises
  // its exception.
  void finish(std::future<void>& job);
  // Blocks until `job` is done, raising nothing.
  void settle(std::future<void>& job);

  thread_coop* pool_;
  // Tasks held by every queue of the process, counted from their push to their completion or
  // abandonment.
  static std::atomic<size_t> held_;
};

template <class Task>
class RegionTaskQueue : private RegionTaskQueueBase {
 public:
  using Completion = std::function<void(Task*)>;

  explicit RegionTaskQueue(thread_coop* pool) : RegionTaskQueueBase(pool) {}
  ~RegionTaskQueue() { abandon(); }
  RegionTaskQueue(const RegionTaskQueue&) = delete;
  RegionTaskQueue& operator=(const RegionTaskQueue&) = delete;

  void push(Task* task) {
    tasks_.push_back(task);
    ++held_;
  }
  size_t size() const { return tasks_.size(); }
  // The oldest task not yet completed; null when none.
  const Task* head() const { return tasks_.empty() ? nullptr : tasks_.front(); }

  // Completes the finished head tasks, then blocks on the head until at most `bound` are left.
  void complete(size_t bound, const Completion& fn) {
    try {
      while (!tasks_.empty() && (!tasks_.front()->job.valid() || ready(tasks_.front()->job))) completeHead(fn);
      while (tasks_.size() > bound) completeHead(fn);
    } catch (...) {
      abandon();
      throw;
    }
  }

  // Like complete, but lets this queue hold up to `deep` tasks while the queues of the process
  // hold no more than `deep` together: a lone walker runs far ahead of a slow head, and many
  // walkers keep the total near `deep` (each may still hold `bound`).
  void completeDeep(size_t bound, size_t deep, const Completion& fn) {
    try {
      while (!tasks_.empty() && (!tasks_.front()->job.valid() || ready(tasks_.front()->job))) completeHead(fn);
      while (tasks_.size() > (held_.load() <= deep ? deep : bound)) completeHead(fn);
    } catch (...) {
      abandon();
      throw;
    }
  }

  // Waits for every posted job and deletes every task, without completing any.
  void abandon() {
    for (Task* task : tasks_) {
      if (task->job.valid()) settle(task->job);
    }
    for (Task* task : tasks_) delete task;
    held_ -= tasks_.size();
    tasks_.clear();
  }

 private:
  void completeHead(const Completion& fn) {
    std::unique_ptr<Task> task(tasks_.front());
    tasks_.pop_front();
    --held_;
    if (task->job.valid()) finish(task->job);
    fn(task.get());
  }

  std::deque<Task*> tasks_;
};
