#include "driver/threadcoop.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "base/profile.h"
#include "base/threadstart.h"

void thread_coop::runQueued(std::packaged_task<void()>& task) {
  struct Count {
    Count() { ++queuedJobs_; }
    ~Count() { --queuedJobs_; }
  } count;
  task();
}

thread_coop::thread_coop() : active_(1), idle_(getProfileCounter("idle")) {}

// Queued tasks are destroyed with the list, so their futures report a broken promise. Threads
// must have been joined: a joinable std::thread terminates the process here.
thread_coop::~thread_coop() = default;

void thread_coop::spawn(std::function<void()> first) {
  // Checked here rather than only in the new thread, where the exception could not be caught
  // and would end the process.
  if (!first) throw std::bad_function_call();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++active_;
  }
  // Counted before the thread starts, so that its first job already sees every thread that
  // will serve the pool (a phase started last asks how many threads it has).
  ++spawned_;
  auto undo = [this] {
    --spawned_;
    // No thread will ever end this activity; undo it or joinAll would wait forever.
    std::lock_guard<std::mutex> lock(mutex_);
    if (--active_ < 1) cond_.notify_all();
  };
  try {
    // Room first: a thread started but not kept would end the process as its std::thread goes.
    if (threads_.size() == threads_.capacity()) threads_.reserve(2 * threads_.size() + 1);
    threads_.push_back(threadstart::start([this, body = std::move(first)]() mutable { run(std::move(body)); }));
  } catch (const std::system_error& e) {
    undo();
    // A thread that the system refuses (the process limit, memory for its stack) ends the run
    // the same way wherever the pool is used.
    throw ThreadStartError(e);
  } catch (...) {
    undo();
    throw;
  }
}

std::future<void> thread_coop::submit(std::function<void()> job) {
  std::packaged_task<void()> task(std::move(job));
  std::future<void> result = task.get_future();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(task));
  }
  // One job wants one thread: waking every idle thread for it would have all but one find the
  // queue empty and sleep again, at a cost of processor time for each post (see getJob).
  cond_.notify_one();
  return result;
}

std::future<void> thread_coop::submitUrgent(std::function<void()> job) {
  std::packaged_task<void()> task(std::move(job));
  std::future<void> result = task.get_future();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    urgent_.push_back(std::move(task));
  }
  cond_.notify_one();
  return result;
}

// Each post wakes one sleeping thread: a woken thread either takes a job or finds that another
// (a walker running queued jobs while it waits) took it, and then sleeps again; a job is never
// left queued while every thread sleeps, as each post that finds a sleeper wakes it.
bool thread_coop::getJob(std::packaged_task<void()>& out, bool wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (jobs_.empty() && urgent_.empty()) {
    if (!wait || active_ < 1) return false;
    ProfileScope idle(idle_);
    cond_.wait(lock);
  }
  std::list<std::packaged_task<void()>>& from = urgent_.empty() ? jobs_ : urgent_;
  out = std::move(from.front());
  from.pop_front();
  return true;
}

void thread_coop::runPending() {
  std::packaged_task<void()> task;
  while (getJob(task, false)) runQueued(task);
}

void thread_coop::wait(std::future<void>& f) {
  runPending();
  f.wait();
}

void thread_coop::waitFor(std::future<void>& f) {
  std::packaged_task<void()> task;
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready && getJob(task, false))
    runQueued(task);
  f.wait();
}

void thread_coop::joinAll() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--active_ < 1) cond_.notify_all();
  }
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  spawned_ = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  ++active_;
}

void thread_coop::run(std::function<void()> first) {
  if (!first) throw std::bad_function_call();
  first();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--active_ < 1) cond_.notify_all();
  }
  // Serve posted jobs until the queue is empty and no thread that could post more is left.
  std::packaged_task<void()> task;
  while (getJob(task, true)) runQueued(task);
}

size_t thread_coop::threadCount() { return spawned_.load(); }

std::vector<std::pair<size_t, size_t>> chunkRanges(size_t total, size_t size) {
  std::vector<std::pair<size_t, size_t>> out;
  if (size == 0) size = total;
  for (size_t b = 0; b < total; b += size) out.emplace_back(b, std::min(total, b + size));
  return out;
}

void runChunkJobs(thread_coop* pool, const std::vector<std::pair<size_t, size_t>>& chunks,
                  const std::function<void(size_t, size_t)>& job) {
  if (!pool || chunks.size() <= 1) {
    for (const auto& c : chunks) job(c.first, c.second);
    return;
  }
  std::vector<std::future<void>> futures;
  futures.reserve(chunks.size());
  std::exception_ptr first;
  try {
    for (const auto& c : chunks) {
      const size_t b = c.first, e = c.second;
      futures.push_back(pool->submitUrgent([pool, &job, b, e] {
        pool->checkStop();
        job(b, e);
      }));
    }
  } catch (...) {
    first = std::current_exception();
  }
  // The chunks go ahead of every ordinary job still queued (whole regions, shards), so that work
  // finishes about in the order it began. Other queued jobs are run only until each chunk is
  // done.
  for (std::future<void>& f : futures) pool->waitFor(f);
  for (std::future<void>& f : futures) {
    try {
      f.get();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

void runSharedChunks(thread_coop* pool, size_t workers, size_t total, size_t size,
                     const std::function<void(size_t, size_t)>& job) {
  const std::vector<std::pair<size_t, size_t>> chunks = chunkRanges(total, size);
  if (!pool || workers < 2 || chunks.size() < 2) {
    for (const auto& c : chunks) job(c.first, c.second);
    return;
  }
  std::vector<std::exception_ptr> errors(chunks.size());
  std::atomic<size_t> next{0};
  runChunkJobs(pool, chunkRanges(std::min(workers, chunks.size()), 1), [&](size_t, size_t) {
    for (size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < chunks.size();) {
      try {
        pool->checkStop();
        job(chunks[k].first, chunks[k].second);
      } catch (...) {
        errors[k] = std::current_exception();
      }
    }
  });
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}
