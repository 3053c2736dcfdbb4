// The thread pool. These tests also run under ThreadSanitizer (the
// tsan_tests program of a -DZELVO_TSAN=ON build).
#include "Base/threadpool.h"

#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct PoolScope {
  ThreadPool *pool = nullptr;
  explicit PoolScope(uint32_t workers) { EXPECT_EQ(createThreadPool(workers, 0, &pool), nullptr); }
  ~PoolScope() {
    if (pool)
      removeThreadPool(pool);
  }
};

// A gate sub-tasks wait at until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void wait() {
    std::unique_lock<std::mutex> l(m);
    ++waiting;
    cv.notify_all();
    cv.wait(l, [this] { return open; });
  }
  void awaitWaiting(int n) {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> l(m);
    open = true;
    cv.notify_all();
  }
};

void waitAtGate(Word gate, SubTask *) { fromWord<Gate>(gate)->wait(); }

// Sub-tasks that save their result in the order the test releases them.
struct Staged {
  std::mutex m;
  std::condition_variable cv;
  std::vector<uint64_t> allowed; // sequence numbers released so far, in order
  std::vector<int> statuses;
  int started = 0;
};

void saveWhenReleased(Word data, SubTask *st) {
  Staged *s = fromWord<Staged>(data);
  uint64_t me = getSubTaskSequenceNumber(st);
  std::unique_lock<std::mutex> l(s->m);
  ++s->started;
  s->cv.notify_all();
  size_t turn = 0;
  s->cv.wait(l, [&] {
    for (turn = 0; turn < s->allowed.size(); ++turn)
      if (s->allowed[turn] == me)
        return s->statuses.size() == turn;
    return false;
  });
  int status = -1;
  EXPECT_EQ(saveSubTaskResult(st, static_cast<Word>(me), &status), nullptr);
  s->statuses.push_back(status);
  s->cv.notify_all();
}

std::vector<Word> values(const TaskResults *r) {
  return r && r->values ? std::vector<Word>(r->values, r->values + r->count) : std::vector<Word>{};
}

TEST(ThreadPool, OrderedResultsComeInSubmissionOrder) {
  PoolScope scope(3);
  Task *task;
  ASSERT_EQ(beginTask(scope.pool, "ordered", taskOnWorkers | taskOrderedResults | taskResultsLock, &task), nullptr);
  Staged staged;
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(execTaskFunction(task, saveWhenReleased, toWord(&staged)), nullptr);
  {
    std::unique_lock<std::mutex> l(staged.m);
    staged.cv.wait(l, [&] { return staged.started == 3; });
    staged.allowed = {2};
    staged.cv.notify_all();
    staged.cv.wait(l, [&] { return staged.statuses.size() == 1; });
  }
  // 0 is still missing: a take hands out nothing.
  TaskResults *none = getTaskResults(task);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->count, 0u);
  freeTaskResults(none);
  {
    std::unique_lock<std::mutex> l(staged.m);
    staged.allowed = {2, 0, 1};
    staged.cv.notify_all();
    staged.cv.wait(l, [&] { return staged.statuses.size() == 3; });
  }
  EXPECT_EQ(staged.statuses, (std::vector<int>{0, 1, 2}));
  TaskResults *r = getTaskResults(task);
  EXPECT_EQ(values(r), (std::vector<Word>{0, 1, 2}));
  freeTaskResults(r);
  TaskResults *rest = finishTask(task);
  EXPECT_EQ(values(rest), std::vector<Word>{});
  freeTaskResults(rest);
}

// The stream's pattern: every sub-task saves its result and whichever finds
// results ready takes them under the results lock and "writes" them. The
// sub-tasks of each group of four finish in reverse order.
struct Writer {
  static constexpr int groupSize = 4;
  std::vector<std::unique_ptr<std::atomic<bool>>> saved;
  std::atomic<int> writersInside{0};
  std::atomic<bool> twoWriters{false};
  std::mutex m;
  std::vector<Word> written;
  explicit Writer(size_t n) {
    for (size_t i = 0; i < n; ++i)
      saved.push_back(std::make_unique<std::atomic<bool>>(false));
  }
};

void reverseWrite(Word data, SubTask *st) {
  Writer *w = fromWord<Writer>(data);
  uint64_t me = getSubTaskSequenceNumber(st);
  // Wait until the later members of this group have saved.
  uint64_t groupEnd = (me / Writer::groupSize + 1) * Writer::groupSize;
  if (me + 1 < groupEnd && me + 1 < w->saved.size())
    w->saved[me + 1]->wait(false);
  int status;
  ASSERT_EQ(saveSubTaskResult(st, static_cast<Word>(me), &status), nullptr);
  w->saved[me]->store(true);
  w->saved[me]->notify_all();
  if (!status)
    return;
  Error e;
  while (TaskResults *r = tryGetTaskResultsInSubTask(st, &e)) {
    if (w->writersInside.fetch_add(1) != 0)
      w->twoWriters = true;
    {
      std::lock_guard<std::mutex> l(w->m);
      w->written.insert(w->written.end(), r->values, r->values + r->count);
    }
    w->writersInside.fetch_sub(1);
    freeTaskResults(r);
  }
  EXPECT_EQ(e, nullptr);
}

TEST(ThreadPool, ManyShortSubTasksFinishingInReverseOrder) {
  for (uint32_t workers : {4u, 8u}) {
    SCOPED_TRACE(workers);
    PoolScope scope(workers);
    constexpr size_t n = 4000;
    Writer writer(n);
    Task *task;
    ASSERT_EQ(beginTask(scope.pool, "reverse", 0x72, &task), nullptr);
    for (size_t i = 0; i < n; ++i)
      ASSERT_EQ(execTaskFunction(task, reverseWrite, toWord(&writer)), nullptr);
    TaskResults *rest = finishTask(task);
    ASSERT_NE(rest, nullptr);
    // A take after the last save may leave the tail to the finisher.
    writer.written.insert(writer.written.end(), rest->values, rest->values + rest->count);
    freeTaskResults(rest);
    std::vector<Word> expected(n);
    for (size_t i = 0; i < n; ++i)
      expected[i] = i;
    EXPECT_EQ(writer.written, expected);
    EXPECT_FALSE(writer.twoWriters);
  }
}

struct Recorder {
  std::mutex m;
  std::vector<std::string> order;
};
struct Named {
  Recorder *recorder;
  const char *name;
};
void record(Word data, SubTask *) {
  Named *n = fromWord<Named>(data);
  std::lock_guard<std::mutex> l(n->recorder->m);
  n->recorder->order.push_back(n->name);
}

TEST(ThreadPool, HigherPrioritiesFirstThenFirstInFirstOut) {
  PoolScope scope(1);
  Gate gate;
  Task *blocker, *low, *high;
  ASSERT_EQ(beginTask(scope.pool, "blocker", taskOnWorkers | taskPriority3, &blocker), nullptr);
  ASSERT_EQ(beginTask(scope.pool, "low", taskOnWorkers | taskPriority0, &low), nullptr);
  ASSERT_EQ(beginTask(scope.pool, "high", taskOnWorkers | taskPriority3, &high), nullptr);
  ASSERT_EQ(execTaskFunction(blocker, waitAtGate, toWord(&gate)), nullptr);
  gate.awaitWaiting(1);
  Recorder rec;
  Named a{&rec, "low1"}, b{&rec, "low2"}, c{&rec, "high1"}, d{&rec, "high2"};
  execTaskFunction(low, record, toWord(&a));
  execTaskFunction(low, record, toWord(&b));
  execTaskFunction(high, record, toWord(&c));
  execTaskFunction(high, record, toWord(&d));
  EXPECT_EQ(getNumberOfAllRemainingSubTasks(scope.pool), 4u);
  gate.release();
  freeTaskResults(finishTask(low));
  freeTaskResults(finishTask(high));
  freeTaskResults(finishTask(blocker));
  EXPECT_EQ(rec.order, (std::vector<std::string>{"high1", "high2", "low1", "low2"}));
}

void noteThread(Word data, SubTask *) { *fromWord<std::thread::id>(data) = std::this_thread::get_id(); }

TEST(ThreadPool, WithoutWorkersSubTasksRunOnTheCallingThread) {
  PoolScope scope(0);
  Task *task;
  ASSERT_EQ(beginTask(scope.pool, "inline", 0x72, &task), nullptr);
  std::thread::id ran;
  ASSERT_EQ(execTaskFunction(task, noteThread, toWord(&ran)), nullptr);
  EXPECT_EQ(ran, std::this_thread::get_id()); // at once, inside the call
  EXPECT_EQ(getRemainingSubTaskCount(task), 0u);
  freeTaskResults(finishTask(task));

  // A task not asking for workers runs inline on a pool that has them.
  PoolScope busy(2);
  ASSERT_EQ(beginTask(busy.pool, "not on workers", taskOrderedResults, &task), nullptr);
  ASSERT_EQ(execTaskFunction(task, noteThread, toWord(&ran)), nullptr);
  EXPECT_EQ(ran, std::this_thread::get_id());
  freeTaskResults(finishTask(task));
}

TEST(ThreadPool, TaskLimitFromTheFactor) {
  struct Case {
    const char *factor;
    uint32_t workers, limit;
  };
  for (const Case &c : {Case{"2.5", 3, 7}, Case{nullptr, 3, 3}, Case{"0.5", 1, 0}}) {
    SCOPED_TRACE(c.factor ? c.factor : "unset");
    ScopedEnv env("VLNthreadFactor", c.factor);
    PoolScope scope(c.workers);
    EXPECT_EQ(getTaskLimit(scope.pool), c.limit);
  }
  // Reached when a count exceeds the limit, not when it equals it.
  PoolScope scope(3);
  Gate gate;
  Task *task;
  ASSERT_EQ(beginTask(scope.pool, "limit", taskOnWorkers, &task), nullptr);
  for (int i = 0; i < 3; ++i)
    execTaskFunction(task, waitAtGate, toWord(&gate));
  EXPECT_EQ(isTaskLimitReached(task), 0);
  execTaskFunction(task, waitAtGate, toWord(&gate));
  EXPECT_EQ(isTaskLimitReached(task), 1);
  gate.release();
  freeTaskResults(finishTask(task));
}

void tryWhileHeld(Word data, SubTask *st) {
  int status;
  saveSubTaskResult(st, 7, &status);
  Error e = "unset";
  *fromWord<TaskResults *>(data) = tryGetTaskResultsInSubTask(st, &e);
  EXPECT_EQ(e, nullptr);
}

TEST(ThreadPool, TryingAHeldResultsLockGivesNothingAndNoError) {
  PoolScope scope(1);
  Task *task;
  ASSERT_EQ(beginTask(scope.pool, "held", 0x72, &task), nullptr);
  Gate gate;
  ASSERT_EQ(execTaskFunction(task, waitAtGate, toWord(&gate)), nullptr); // saves nothing: an empty result
  gate.release();
  while (getNumberOfTaskResultsInQueue(task) == 0)
    std::this_thread::yield();
  TaskResults *held = getTaskResults(task); // holds the results lock
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(values(held), std::vector<Word>{0});
  TaskResults *tried = reinterpret_cast<TaskResults *>(1);
  ASSERT_EQ(execTaskFunction(task, tryWhileHeld, toWord(&tried)), nullptr);
  while (getRemainingSubTaskCount(task))
    waitForSubTaskToFinish(task);
  EXPECT_EQ(tried, nullptr);
  freeTaskResults(held);
  TaskResults *rest = finishTask(task);
  EXPECT_EQ(values(rest), std::vector<Word>{7});
  freeTaskResults(rest);
}

TEST(ThreadPool, AdjustingDownStopsOnlyIdleWorkers) {
  PoolScope scope(3);
  Gate gate;
  Task *task;
  ASSERT_EQ(beginTask(scope.pool, "busy", taskOnWorkers, &task), nullptr);
  for (int i = 0; i < 3; ++i)
    execTaskFunction(task, waitAtGate, toWord(&gate));
  gate.awaitWaiting(3);
  adjustThreadPool(scope.pool, 1, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(getStartedThreadCount(scope.pool), 3u);
  EXPECT_EQ(getNumberOfActiveThreads(scope.pool), 3u);
  gate.release();
  freeTaskResults(finishTask(task));
  for (int i = 0; i < 200 && getStartedThreadCount(scope.pool) != 1; ++i) {
    adjustThreadPool(scope.pool, 1, 0); // a nudge for the manager
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(getStartedThreadCount(scope.pool), 1u);
  EXPECT_EQ(getThreadCount(scope.pool), 1u);
}

struct ThreadFacts {
  bool blocksTerm, blocksChild, blocksHup, blocksSegv;
  std::string name;
  uint64_t id;
};
void readFacts(Word data, SubTask *) {
  ThreadFacts *f = fromWord<ThreadFacts>(data);
  sigset_t set;
  pthread_sigmask(SIG_BLOCK, nullptr, &set);
  f->blocksTerm = sigismember(&set, SIGTERM);
  f->blocksChild = sigismember(&set, SIGCHLD);
  f->blocksHup = sigismember(&set, SIGHUP);
  f->blocksSegv = sigismember(&set, SIGSEGV);
  f->name = translateCurrentThread();
  f->id = getThreadID();
}

TEST(ThreadPool, WorkersBlockAsynchronousSignalsAndNameThemselves) {
  EXPECT_STREQ(translateCurrentThread(), "main thread");
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, nullptr, &before);
  PoolScope scope(1);
  sigset_t after;
  pthread_sigmask(SIG_BLOCK, nullptr, &after);
  EXPECT_EQ(sigismember(&before, SIGTERM), sigismember(&after, SIGTERM)); // the creator's mask is back
  EXPECT_STREQ(translateCurrentThread(), "main thread");
  EXPECT_EQ(getThreadID(), 1u);
  Task *task;
  ASSERT_EQ(beginTask(scope.pool, "facts", taskOnWorkers, &task), nullptr);
  ThreadFacts f{};
  execTaskFunction(task, readFacts, toWord(&f));
  freeTaskResults(finishTask(task));
  EXPECT_TRUE(f.blocksTerm);
  EXPECT_TRUE(f.blocksChild);
  EXPECT_TRUE(f.blocksHup);
  EXPECT_FALSE(f.blocksSegv);
  EXPECT_EQ(f.name, "sub task #0 of 'facts' (thread #1)");
  EXPECT_EQ(f.id, 3u);
}

TEST(ThreadPool, TheGlobalPoolIsMadeOnceAndAdjusted) {
  ASSERT_EQ(setGlobalThreadCount(2), nullptr);
  ThreadPool *first = globalThreadPool;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(getThreadCount(first), 2u);
  ASSERT_EQ(setGlobalThreadCount(3), nullptr);
  EXPECT_EQ(globalThreadPool, first);
  EXPECT_EQ(getThreadCount(first), 3u);
  removeThreadPool(first);
  EXPECT_EQ(globalThreadPool, nullptr);
}

TEST(ThreadPool, QueueLinks) {
  Queue *q = newQueue();
  ASSERT_NE(q, nullptr);
  ASSERT_EQ(appendDataToQueue(2, q), nullptr);
  ASSERT_EQ(insertDataBeforeQueueItem(1, q->first, q), nullptr);
  ASSERT_EQ(appendDataAfterQueueItem(3, q->last, q), nullptr);
  std::vector<Word> got;
  for (QueueItem *i = q->first; i; i = i->next)
    got.push_back(i->data);
  EXPECT_EQ(got, (std::vector<Word>{1, 2, 3}));
  QueueItem *last = q->last;
  removeItemFromQueue(last, q);
  EXPECT_EQ(q->last->data, 2u);
  EXPECT_EQ(q->count, 2u);
  free(last);
  while (QueueItem *i = getFirstItemFromQueueAndRemove(q))
    free(i);
  EXPECT_EQ(q->first, nullptr);
  EXPECT_EQ(q->last, nullptr);
  freeQueue(q);
}

} // namespace
