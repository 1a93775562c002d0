// The driver's cooperative thread pool: threads start with a first job, then serve posted jobs
// until no thread that could post more is left; waiters run queued jobs themselves. Urgent jobs
// (the pieces of a job already under way) are served before every ordinary one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

struct ProfileCounter;

// Raised by work that gives up because the run has failed elsewhere (thread_coop::stop): the
// first error has been reported already, so this one is never printed.
class RunStopped : public std::exception {
 public:
  const char* what() const noexcept override { return "the run has stopped"; }
};

class thread_coop {
 public:
  thread_coop();
  ~thread_coop();
  thread_coop(const thread_coop&) = delete;
  thread_coop& operator=(const thread_coop&) = delete;

  // Starts a pool thread whose first job is `first`; the thread counts as active until it returns.
  // Raises ThreadStartError (base/threadstart.h) when the system cannot start the thread.
  void spawn(std::function<void()> first);
  // Posts a job; its result or exception reaches the caller through the future.
  std::future<void> submit(std::function<void()> job);
  // Posts a job ahead of every ordinary job, behind the urgent ones already queued: a started
  // job's pieces are run before new work is begun, so that work finishes in the order it began.
  std::future<void> submitUrgent(std::function<void()> job);
  // Takes the front job (the front urgent one first). Without `wait`, or when no active thread
  // is left, returns false at once on empty queues; with `wait`, blocks until a job arrives or
  // activity ends.
  bool getJob(std::packaged_task<void()>& out, bool wait);
  // Runs queued jobs on the calling thread until the queue is empty.
  void runPending();
  // Waits for a future the cooperative way: drains the queue first, then blocks on it.
  void wait(std::future<void>& f);
  // Like wait, but runs queued jobs only while `f` is not ready, so that a thread with work of
  // its own (a walker waiting for one of its blocks) returns to it as soon as it can.
  void waitFor(std::future<void>& f);
  // Ends the caller's activity, joins every spawned thread, and makes the caller active again.
  void joinAll();
  // Threads spawned and not yet joined; safe to ask from any thread while others are spawned.
  size_t threadCount();

  // Whether the calling thread is running a job taken from the queue rather than its own work (a
  // thread's first job, or the thread that made the pool). A queued job works for whoever posted
  // it: what a thread holds for its own work, such as the shard it walks, is not the job's.
  static bool inQueuedJob() { return queuedJobs_ > 0; }

  // The run has failed: work posted to the pool and the walkers that post it give up at their
  // next safe point (checked with stopping(), raising RunStopped). Jobs are still run, never
  // dropped, so that every future is fulfilled and a job that is not stoppable (compressing an
  // output block) does its work; nothing is freed until the pool has drained.
  void stop() { stopping_.store(true, std::memory_order_relaxed); }
  bool stopping() const { return stopping_.load(std::memory_order_relaxed); }
  // Raises RunStopped when the run is stopping.
  void checkStop() const {
    if (stopping()) throw RunStopped();
  }

 private:
  void run(std::function<void()> first);
  static void runQueued(std::packaged_task<void()>& task);

  // Queued jobs the calling thread is running: a job that waits runs others inside it.
  static inline thread_local int queuedJobs_ = 0;

  std::vector<std::thread> threads_;
  std::atomic<size_t> spawned_{0};  // threads_.size(), readable without the spawning thread
  std::atomic<bool> stopping_{false};
  int active_;
  std::list<std::packaged_task<void()>> urgent_;
  std::list<std::packaged_task<void()>> jobs_;
  std::mutex mutex_;
  std::condition_variable cond_;
  ProfileCounter* idle_;
};

// Consecutive [begin, end) ranges of at most `size` items each covering [0, total); one range
// when `size` is 0.
std::vector<std::pair<size_t, size_t>> chunkRanges(size_t total, size_t size);

// Runs job(begin, end) for every chunk: posted to the pool as urgent jobs when there is one and
// more than one chunk, else here. The first failure in chunk order is raised only once every job
// has finished, so no job outlives what it writes. Chunks not yet begun when the pool stops are
// passed over (RunStopped).
void runChunkJobs(thread_coop* pool, const std::vector<std::pair<size_t, size_t>>& chunks,
                  const std::function<void(size_t, size_t)>& job);

// Runs job(begin, end) for every chunk of at most `size` items covering [0, total), on at most
// `workers` pool jobs that each take the next chunk as they finish one, so that chunks of uneven
// cost spread over the threads. On the pool every chunk runs and the first failed chunk's
// failure is raised once all have finished; without it the first failure ends the loop. Either
// way the failure raised is that of the first failed chunk in order, whatever the timing.
void runSharedChunks(thread_coop* pool, size_t workers, size_t total, size_t size,
                     const std::function<void(size_t, size_t)>& job);
