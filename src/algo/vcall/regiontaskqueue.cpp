// The pool side of the region task queue.
#include "algo/vcall/regiontaskqueue.h"

#include <chrono>

#include "driver/threadcoop.h"

std::atomic<size_t> RegionTaskQueueBase::held_{0};

size_t RegionTaskQueueBase::defaultBound(thread_coop* pool) { return 2 * (pool ? pool->threadCount() : 1); }

size_t RegionTaskQueueBase::deepBound(thread_coop* pool) { return 16 * (pool ? pool->threadCount() : 1); }

bool RegionTaskQueueBase::pooled(thread_coop* pool) { return pool && pool->threadCount() >= 2; }

bool RegionTaskQueueBase::ready(const std::future<void>& job) {
  return job.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void RegionTaskQueueBase::finish(std::future<void>& job) {
  // Queued jobs are run here only until this one is done: draining the whole queue would keep
  // the walker from submitting the regions that feed the other threads.
  pool_->waitFor(job);
  job.get();  // a job's exception surfaces here
}

void RegionTaskQueueBase::settle(std::future<void>& job) { pool_->wait(job); }
