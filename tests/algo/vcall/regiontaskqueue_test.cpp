// The region task queue's waiting rules: how many tasks a walker may keep in flight before it
// completes its head, alone and beside other walkers' queues.
#include "algo/vcall/regiontaskqueue.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "driver/threadcoop.h"

namespace {

struct Task {
  std::future<void> job;
  int id = 0;
};

// Pushes `n` tasks whose jobs stay queued until some wait runs them.
void pushTasks(RegionTaskQueue<Task>& queue, thread_coop& pool, int n, int firstId) {
  for (int i = 0; i < n; ++i) {
    Task* t = new Task;
    t->id = firstId + i;
    t->job = pool.submit([] {});
    queue.push(t);
  }
}

TEST(RegionTaskQueue, DeepLookAheadIsSharedByEveryQueue) {
  struct Case {
    int own;    // tasks this walker holds
    int other;  // tasks another walker's queue holds
    size_t bound, deep;
    int completed;  // heads this walker completes before it goes on
  };
  const Case cases[] = {
      {6, 0, 2, 8, 0},    // alone and below the deep bound: runs on
      {8, 0, 2, 8, 0},
      {10, 0, 2, 8, 2},   // alone: down to the deep bound
      {6, 6, 2, 8, 4},    // together above it: down until the total fits again
      {6, 20, 2, 8, 4},   // the other walker holds too many: down to the plain bound
      {1, 20, 2, 8, 0},
      {6, 0, 2, 0, 4},    // no deep bound: the plain one
  };
  for (const Case& c : cases) {
    thread_coop pool;  // no threads: jobs run only inside the walker's waits
    std::vector<int> order;
    int completed = 0;
    {
      RegionTaskQueue<Task> other(&pool);
      RegionTaskQueue<Task> own(&pool);
      pushTasks(other, pool, c.other, 1000);
      pushTasks(own, pool, c.own, 0);
      own.completeDeep(c.bound, c.deep, [&](Task* t) { order.push_back(t->id); });
      completed = static_cast<int>(order.size());
      EXPECT_EQ(own.size(), static_cast<size_t>(c.own - completed));
    }
    EXPECT_EQ(completed, c.completed) << c.own << " own, " << c.other << " other";
    for (int i = 0; i < completed; ++i) EXPECT_EQ(order[i], i) << "genome order";
  }
  // Abandoned queues hand their share back: a lone walker runs deep again.
  thread_coop pool;
  RegionTaskQueue<Task> own(&pool);
  pushTasks(own, pool, 6, 0);
  int completed = 0;
  own.completeDeep(2, 8, [&](Task*) { ++completed; });
  EXPECT_EQ(completed, 0);
}

}  // namespace
