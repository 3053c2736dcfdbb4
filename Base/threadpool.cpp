#include "Base/threadpool.h"

#include "Base/valuetext.h"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

// ---------------------------------------------------------------- queues

Queue *newQueue() {
  Queue *q = new (std::nothrow) Queue;
  if (q) {
    q->first = q->last = nullptr;
    q->count = 0;
  }
  return q;
}

void freeQueue(Queue *queue) { delete queue; }

QueueItem *getFirstItemFromQueue(Queue *queue) { return queue ? queue->first : nullptr; }

QueueItem *getFirstItemFromQueueAndRemove(Queue *queue) {
  QueueItem *item = getFirstItemFromQueue(queue);
  if (item)
    removeItemFromQueue(item, queue);
  return item;
}

void appendItemToQueue(QueueItem *item, Queue *queue) {
  item->next = nullptr;
  if (queue->last)
    queue->last->next = item;
  else
    queue->first = item;
  queue->last = item;
  ++queue->count;
}

void insertItemBeforeQueueItem(QueueItem *item, QueueItem *before, Queue *queue) {
  QueueItem **link = &queue->first;
  while (*link && *link != before)
    link = &(*link)->next;
  if (!*link) {
    appendItemToQueue(item, queue);
    return;
  }
  item->next = before;
  *link = item;
  ++queue->count;
}

void removeItemFromQueue(QueueItem *item, Queue *queue) {
  QueueItem *previous = nullptr;
  for (QueueItem *p = queue->first; p; previous = p, p = p->next) {
    if (p != item)
      continue;
    (previous ? previous->next : queue->first) = p->next;
    if (queue->last == item)
      queue->last = previous;
    --queue->count;
    item->next = nullptr;
    return;
  }
}

namespace {

QueueItem *newItem(Word data) {
  QueueItem *item = static_cast<QueueItem *>(malloc(sizeof(QueueItem)));
  if (item) {
    item->next = nullptr;
    item->data = data;
  }
  return item;
}

} // namespace

Error appendDataToQueue(Word data, Queue *queue) {
  QueueItem *item = newItem(data);
  if (!item)
    return outOfMemoryError();
  appendItemToQueue(item, queue);
  return nullptr;
}

Error appendDataAfterQueueItem(Word data, QueueItem *after, Queue *queue) {
  QueueItem *item = newItem(data);
  if (!item)
    return outOfMemoryError();
  item->next = after->next;
  after->next = item;
  if (queue->last == after)
    queue->last = item;
  ++queue->count;
  return nullptr;
}

Error insertDataBeforeQueueItem(Word data, QueueItem *before, Queue *queue) {
  QueueItem *item = newItem(data);
  if (!item)
    return outOfMemoryError();
  insertItemBeforeQueueItem(item, before, queue);
  return nullptr;
}

// ---------------------------------------------------------------- records

namespace {

enum class WorkerState { busy, idle, stop };

struct WorkerThread {
  std::thread thread;
  ThreadPool *pool;
  WorkerState state = WorkerState::busy;
  std::condition_variable wake;
  SubTask *current = nullptr;
};

// A saved result: its value and the saving sub-task's sequence number.
struct ResultItem {
  Word value;
  uint64_t sequence;
};

constexpr int priorityCount = 4;

} // namespace

struct ThreadPool {
  ThreadPool *next, *previous;
  // Guards everything below but the ready pair and the creator.
  std::mutex lock;
  std::vector<WorkerThread *> workers; // in start order
  Queue *subTasks[priorityCount];      // index 3 the highest priority
  uint32_t started = 0, target = 0, targetRealtime = 0, taskLimit = 0;
  double factor = 1.0;
  bool stopping = false;
  bool balancedOnce = false;
  std::condition_variable manage;
  std::condition_variable balanced; // createThreadPool waits for the first pass
  std::thread manager;
  // Broadcast after every finished sub-task; a task's remaining count goes
  // down under readyMutex, so a waiter that tests it under the same mutex
  // cannot miss the last finish.
  std::mutex readyMutex;
  std::condition_variable taskReady;
  pthread_t creator;
};

struct Task {
  const char *name;
  ThreadPool *pool;
  bool onWorkers, ordered, useResultsLock;
  int priority;
  // Guards the sequence numbers, the counts and the result queue.
  std::mutex lock;
  uint64_t nextSequence = 0, nextExpected = 0;
  uint32_t remaining = 0, pending = 0;
  Queue *results;
  std::mutex resultsLock;
};

struct SubTask {
  SubTaskFunction function;
  Word argument;
  uint64_t sequence;
  Task *task;
  // Made at submission, so that saving a result never needs memory.
  QueueItem *resultItem;
  ResultItem *result;
  bool saved;
};

pthread_t mainThread;
ThreadPool *globalThreadPool;

void setMainThread() { mainThread = pthread_self(); }
bool isMainThread() { return pthread_equal(mainThread, pthread_self()) != 0; }

namespace {

std::mutex poolListLock;
ThreadPool *poolList;

thread_local ThreadPool *threadPool;   // the pool of a manager or worker
thread_local WorkerThread *threadWorker;

void recomputeTaskLimit(ThreadPool *pool) {
  pool->taskLimit = static_cast<uint32_t>(pool->factor * pool->started);
}

// Blocks every asynchronous signal in the calling thread; the previous mask
// goes to `old`.
void blockAsynchronousSignals(sigset_t *old) {
  sigset_t all;
  sigfillset(&all);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS, SIGPIPE})
    sigdelset(&all, s);
  pthread_sigmask(SIG_BLOCK, &all, old);
}

SubTask *newSubTask(Task *task, SubTaskFunction function, Word argument) {
  SubTask *st = static_cast<SubTask *>(malloc(sizeof(SubTask)));
  QueueItem *resultItem = newItem(0);
  ResultItem *result = static_cast<ResultItem *>(malloc(sizeof(ResultItem)));
  if (!st || !resultItem || !result) {
    free(st);
    free(resultItem);
    free(result);
    return nullptr;
  }
  *st = SubTask{function, argument, 0, task, resultItem, result, false};
  return st;
}

void freeSubTask(SubTask *st) {
  if (!st->saved) {
    free(st->resultItem);
    free(st->result);
  }
  free(st);
}

// Under task->lock: the results at the head of the queue that can be handed
// out now.
uint32_t readyResults(Task *task) {
  if (!task->ordered)
    return task->results->count;
  uint32_t n = 0;
  uint64_t expected = task->nextExpected;
  for (QueueItem *i = task->results->first; i; i = i->next, ++expected) {
    if (fromWord<ResultItem>(i->data)->sequence != expected)
      break;
    ++n;
  }
  return n;
}

void saveInto(SubTask *st, Word value, int *status) {
  Task *task = st->task;
  st->result->value = value;
  st->result->sequence = st->sequence;
  st->resultItem->data = toWord(st->result);
  st->saved = true;
  std::lock_guard<std::mutex> guard(task->lock);
  if (task->ordered) {
    // Sorted by distance from the next expected number modulo 2^64, so a
    // wrapped counter still sorts behind the numbers before the wrap.
    uint64_t distance = st->sequence - task->nextExpected;
    QueueItem *before = task->results->first;
    while (before && fromWord<ResultItem>(before->data)->sequence - task->nextExpected < distance)
      before = before->next;
    if (before)
      insertItemBeforeQueueItem(st->resultItem, before, task->results);
    else
      appendItemToQueue(st->resultItem, task->results);
  } else {
    appendItemToQueue(st->resultItem, task->results);
  }
  uint32_t ready = readyResults(task);
  --task->pending;
  if (status)
    *status = task->pending == 0 ? 2 : ready > 0 ? 1 : 0;
}

// Runs one sub-task's function and ends it.
void runSubTask(SubTask *st) {
  st->function(st->argument, st);
  Task *task = st->task;
  if (task->ordered && !st->saved)
    saveInto(st, 0, nullptr);
  freeSubTask(st);
  ThreadPool *pool = task->pool;
  std::lock_guard<std::mutex> ready(pool->readyMutex);
  {
    std::lock_guard<std::mutex> guard(task->lock);
    --task->remaining;
  }
  pool->taskReady.notify_all();
}

// Under pool->lock: the first sub-task of the highest non-empty queue.
SubTask *takeSubTask(ThreadPool *pool) {
  for (int p = priorityCount - 1; p >= 0; --p) {
    QueueItem *item = getFirstItemFromQueueAndRemove(pool->subTasks[p]);
    if (item) {
      SubTask *st = fromWord<SubTask>(item->data);
      free(item);
      return st;
    }
  }
  return nullptr;
}

void workerMain(WorkerThread *w) {
  ThreadPool *pool = w->pool;
  threadPool = pool;
  threadWorker = w;
  std::unique_lock<std::mutex> lock(pool->lock);
  for (;;) {
    if (w->state == WorkerState::stop)
      break;
    if (SubTask *st = takeSubTask(pool)) {
      w->state = WorkerState::busy;
      w->current = st;
      lock.unlock();
      runSubTask(st);
      lock.lock();
      w->current = nullptr;
      continue;
    }
    w->state = WorkerState::idle;
    pool->manage.notify_one();
    w->wake.wait(lock, [w] { return w->state != WorkerState::idle; });
  }
}

// Under `lock` (the pool's): starts one worker; false when it cannot.
bool startWorker(ThreadPool *pool) {
  WorkerThread *w = new (std::nothrow) WorkerThread;
  if (!w)
    return false;
  w->pool = pool;
  try {
    w->thread = std::thread(workerMain, w);
  } catch (const std::system_error &) {
    delete w;
    return false;
  }
  ++pool->started;
  recomputeTaskLimit(pool);
  pool->workers.push_back(w);
  return true;
}

// Under `lock`: stops the given workers (already out of the list); the
// lock is released while they are joined.
void joinWorkers(ThreadPool *pool, std::unique_lock<std::mutex> &lock, std::vector<WorkerThread *> &gone) {
  for (WorkerThread *w : gone) {
    w->state = WorkerState::stop;
    w->wake.notify_one();
    --pool->started;
  }
  recomputeTaskLimit(pool);
  lock.unlock();
  for (WorkerThread *w : gone) {
    w->thread.join();
    delete w;
  }
  lock.lock();
}

void balanceWorkers(ThreadPool *pool, std::unique_lock<std::mutex> &lock) {
  while (pool->started < pool->target)
    if (!startWorker(pool))
      break; // tried again at the next pass
  std::vector<WorkerThread *> gone;
  for (auto i = pool->workers.begin(); i != pool->workers.end() && pool->started - gone.size() > pool->target;) {
    if ((*i)->state == WorkerState::idle) {
      gone.push_back(*i);
      i = pool->workers.erase(i);
    } else {
      ++i; // busy workers are never stopped by balancing
    }
  }
  if (!gone.empty())
    joinWorkers(pool, lock, gone);
}

void wakeIdleWorkers(ThreadPool *pool) {
  for (int p = priorityCount - 1; p >= 0; --p) {
    uint32_t wanted = pool->subTasks[p]->count;
    for (WorkerThread *w : pool->workers) {
      if (!wanted)
        break;
      if (w->state == WorkerState::idle) {
        w->state = WorkerState::busy;
        w->wake.notify_one();
        --wanted;
      }
    }
    if (wanted && p < priorityCount - 1)
      break;
  }
}

void managerMain(ThreadPool *pool) {
  threadPool = pool;
  std::unique_lock<std::mutex> lock(pool->lock);
  while (!pool->stopping) {
    balanceWorkers(pool, lock);
    if (!pool->balancedOnce) {
      pool->balancedOnce = true;
      pool->balanced.notify_all();
    }
    wakeIdleWorkers(pool);
    if (!pool->stopping)
      pool->manage.wait(lock);
  }
  pool->target = pool->targetRealtime = 0;
  std::vector<WorkerThread *> gone;
  gone.swap(pool->workers);
  joinWorkers(pool, lock, gone);
}

void destroyPool(ThreadPool *pool) {
  for (Queue *q : pool->subTasks)
    freeQueue(q);
  delete pool;
}

} // namespace

Error createThreadPool(uint32_t workers, uint32_t realtimeWorkers, ThreadPool **out) {
  *out = nullptr;
  ThreadPool *pool = new (std::nothrow) ThreadPool;
  if (!pool)
    return outOfMemoryError();
  for (Queue *&q : pool->subTasks)
    q = newQueue();
  for (Queue *q : pool->subTasks)
    if (!q) {
      destroyPool(pool);
      return newError("Could not create task pool");
    }
  pool->target = workers;
  pool->targetRealtime = realtimeWorkers;
  pool->creator = pthread_self();
  if (const char *f = getenv("VLNthreadFactor"))
    pool->factor = atof(f);
  // Threads inherit the mask: block before the manager starts, which starts
  // the workers.
  sigset_t old;
  blockAsynchronousSignals(&old);
  try {
    pool->manager = std::thread(managerMain, pool);
  } catch (const std::system_error &e) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    destroyPool(pool);
    return newError("Could not create management thread: %s", describeErrno(e.code().value()));
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  {
    std::unique_lock<std::mutex> lock(pool->lock);
    pool->balanced.wait(lock, [pool] { return pool->balancedOnce; });
    if (workers && !pool->started) {
      // Sub-tasks would wait in the queues for workers that never come.
      lock.unlock();
      removeThreadPool(pool);
      return newError("Could not start any worker thread");
    }
  }
  std::lock_guard<std::mutex> guard(poolListLock);
  List<ThreadPool>::append(poolList, pool);
  *out = pool;
  return nullptr;
}

void adjustThreadPool(ThreadPool *pool, uint32_t workers, uint32_t realtimeWorkers) {
  std::lock_guard<std::mutex> guard(pool->lock);
  pool->target = workers;
  pool->targetRealtime = realtimeWorkers;
  pool->manage.notify_one();
}

void removeThreadPool(ThreadPool *pool) {
  {
    std::lock_guard<std::mutex> guard(pool->lock);
    pool->stopping = true;
    pool->manage.notify_one();
  }
  pool->manager.join();
  // What is still queued never runs: cancel it through its task, so that
  // nobody waits for it.
  for (Queue *q : pool->subTasks)
    while (QueueItem *item = getFirstItemFromQueueAndRemove(q)) {
      SubTask *st = fromWord<SubTask>(item->data);
      free(item);
      Task *task = st->task;
      freeSubTask(st);
      std::lock_guard<std::mutex> ready(pool->readyMutex);
      {
        std::lock_guard<std::mutex> guard(task->lock);
        --task->remaining;
        --task->pending;
      }
      pool->taskReady.notify_all();
    }
  {
    std::lock_guard<std::mutex> guard(poolListLock);
    for (ThreadPool *p = poolList; p; p = p->next)
      if (p == pool) {
        List<ThreadPool>::unlink(poolList, pool);
        break;
      }
  }
  if (globalThreadPool == pool)
    globalThreadPool = nullptr;
  destroyPool(pool);
}

Error setGlobalThreadCount(uint32_t count) {
  if (!globalThreadPool)
    return createThreadPool(count, 0, &globalThreadPool);
  if (getThreadCount(globalThreadPool) != count)
    adjustThreadPool(globalThreadPool, count, 0);
  return nullptr;
}

uint32_t getThreadCount(const ThreadPool *pool) {
  std::lock_guard<std::mutex> guard(const_cast<ThreadPool *>(pool)->lock);
  return pool->target;
}

uint32_t getRealtimeThreadCount() { return 0; }

uint32_t getStartedThreadCount(ThreadPool *pool) {
  std::lock_guard<std::mutex> guard(pool->lock);
  return pool->started;
}

uint32_t getNumberOfActiveThreads(ThreadPool *pool) {
  std::lock_guard<std::mutex> guard(pool->lock);
  uint32_t n = 0;
  for (WorkerThread *w : pool->workers)
    n += w->state != WorkerState::idle;
  return n;
}

uint32_t getNumberOfAllRemainingSubTasks(ThreadPool *pool) {
  std::lock_guard<std::mutex> guard(pool->lock);
  uint32_t n = 0;
  for (Queue *q : pool->subTasks)
    n += q->count;
  return n;
}

uint32_t getTaskLimit(ThreadPool *pool) {
  std::lock_guard<std::mutex> guard(pool->lock);
  return pool->taskLimit;
}

int stopIdleWorkerThreads(ThreadPool *pool) {
  std::unique_lock<std::mutex> lock(pool->lock);
  for (auto i = pool->workers.begin(); i != pool->workers.end(); ++i)
    if ((*i)->state == WorkerState::idle) {
      std::vector<WorkerThread *> gone{*i};
      pool->workers.erase(i);
      joinWorkers(pool, lock, gone);
      return 1;
    }
  return 0;
}

// ---------------------------------------------------------------- tasks

Error beginTask(ThreadPool *pool, const char *name, uint32_t flags, Task **out) {
  *out = nullptr;
  Task *task = new (std::nothrow) Task;
  if (!task)
    return outOfMemoryError();
  task->results = newQueue();
  if (!task->results) {
    delete task;
    return outOfMemoryError();
  }
  task->name = name;
  task->pool = pool;
  task->onWorkers = (flags & taskOnWorkers) && pool && getThreadCount(pool) != 0;
  task->ordered = flags & taskOrderedResults;
  task->useResultsLock = flags & taskResultsLock;
  task->priority = flags & taskPriority1 ? 1 : flags & taskPriority0 ? 0 : flags & taskPriority2 ? 2 : flags & taskPriority3 ? 3 : 0;
  *out = task;
  return nullptr;
}

Error execTaskFunction(Task *task, SubTaskFunction function, Word argument) {
  SubTask *st = newSubTask(task, function, argument);
  QueueItem *item = st ? newItem(toWord(st)) : nullptr;
  if (!item) {
    if (st)
      freeSubTask(st);
    return outOfMemoryError();
  }
  {
    std::lock_guard<std::mutex> guard(task->lock);
    st->sequence = task->nextSequence++;
    ++task->remaining;
    ++task->pending;
  }
  ThreadPool *pool = task->pool;
  if (task->onWorkers) {
    std::lock_guard<std::mutex> guard(pool->lock);
    // With every worker gone (adjusted to none), the queue would never be
    // served: run it here instead.
    if (pool->started > 0) {
      appendItemToQueue(item, pool->subTasks[task->priority]);
      pool->manage.notify_one();
      return nullptr;
    }
  }
  free(item);
  runSubTask(st);
  return nullptr;
}

Error addSubTaskInSubTask(SubTask *subTask, SubTaskFunction function, Word argument) {
  return execTaskFunction(subTask->task, function, argument);
}

uint32_t getRemainingSubTaskCount(Task *task) {
  std::lock_guard<std::mutex> guard(task->lock);
  return task->remaining;
}

uint32_t getNumberOfTaskResultsInQueue(Task *task) {
  std::lock_guard<std::mutex> guard(task->lock);
  return task->results->count;
}

int isTaskLimitReached(Task *task) {
  uint32_t limit = task->pool ? getTaskLimit(task->pool) : 0;
  std::lock_guard<std::mutex> guard(task->lock);
  return task->remaining > limit || task->results->count > limit;
}

Error saveSubTaskResult(SubTask *subTask, Word value, int *status) {
  if (subTask->saved)
    return newError("A sub-task of '%s' saved a second result", subTask->task->name);
  saveInto(subTask, value, status);
  return nullptr;
}

uint64_t getSubTaskSequenceNumber(const SubTask *subTask) { return subTask->sequence; }
Task *getSubTaskTask(const SubTask *subTask) { return subTask->task; }

namespace {

// Takes the ready results; false when memory ran out (nothing taken).
bool takeResults(Task *task, TaskResults *out) {
  std::lock_guard<std::mutex> guard(task->lock);
  out->values = nullptr;
  out->count = 0;
  if (!task->results->count)
    return true;
  out->values = static_cast<Word *>(malloc(sizeof(Word) * task->results->count));
  if (!out->values)
    return false;
  while (QueueItem *item = task->results->first) {
    ResultItem *r = fromWord<ResultItem>(item->data);
    if (task->ordered && r->sequence != task->nextExpected)
      break;
    removeItemFromQueue(item, task->results);
    out->values[out->count++] = r->value;
    ++task->nextExpected;
    free(r);
    free(item);
  }
  if (!out->count) {
    free(out->values);
    out->values = nullptr;
  }
  return true;
}

TaskResults *takeLocked(Task *task, bool evenEmpty) {
  if (task->useResultsLock)
    task->resultsLock.lock();
  TaskResults *r = static_cast<TaskResults *>(malloc(sizeof(TaskResults)));
  bool empty = false;
  if (r) {
    {
      std::lock_guard<std::mutex> guard(task->lock);
      empty = task->results->count == 0;
    }
    if (!takeResults(task, r)) {
      free(r);
      r = nullptr;
    }
  }
  if (!r || (empty && !evenEmpty)) {
    free(r);
    if (task->useResultsLock)
      task->resultsLock.unlock();
    return nullptr;
  }
  r->lockedTask = task->useResultsLock ? task : nullptr;
  return r;
}

} // namespace

TaskResults *getTaskResults(Task *task) { return takeLocked(task, false); }

TaskResults *getTaskResultsInSubTask(SubTask *subTask) { return takeLocked(subTask->task, true); }

TaskResults *tryGetTaskResultsInSubTask(SubTask *subTask, Error *error) {
  Task *task = subTask->task;
  *error = nullptr;
  for (;;) {
    if (task->useResultsLock && !task->resultsLock.try_lock())
      return nullptr; // the holder writes what is ready
    TaskResults *r = static_cast<TaskResults *>(malloc(sizeof(TaskResults)));
    if (!r || !takeResults(task, r)) {
      free(r);
      if (task->useResultsLock)
        task->resultsLock.unlock();
      *error = outOfMemoryError();
      return nullptr;
    }
    if (r->count) {
      r->lockedTask = task->useResultsLock ? task : nullptr;
      return r;
    }
    free(r);
    if (!task->useResultsLock)
      return nullptr;
    task->resultsLock.unlock();
    // A result saved while the lock was held here was left to this holder
    // by a sub-task whose try failed: look again now that the lock is free.
    std::lock_guard<std::mutex> guard(task->lock);
    if (!readyResults(task))
      return nullptr;
  }
}

void freeTaskResults(TaskResults *results) {
  if (!results)
    return;
  if (results->lockedTask)
    results->lockedTask->resultsLock.unlock();
  free(results->values);
  free(results);
}

int waitForSubTaskToFinish(Task *task) {
  ThreadPool *pool = task->pool;
  std::unique_lock<std::mutex> ready(pool->readyMutex, std::try_to_lock);
  if (!ready.owns_lock())
    return 1;
  if (getRemainingSubTaskCount(task))
    pool->taskReady.wait(ready);
  return 0;
}

bool waitForTaskWithin(Task *task, uint64_t ms) {
  if (!task->pool)
    return getRemainingSubTaskCount(task) == 0;
  ThreadPool *pool = task->pool;
  std::unique_lock<std::mutex> ready(pool->readyMutex);
  return pool->taskReady.wait_for(ready, std::chrono::milliseconds(ms),
                                  [task] { return getRemainingSubTaskCount(task) == 0; });
}

TaskResults *finishTask(Task *task) {
  if (task->pool) {
    std::unique_lock<std::mutex> ready(task->pool->readyMutex);
    task->pool->taskReady.wait(ready, [task] { return getRemainingSubTaskCount(task) == 0; });
  }
  TaskResults *r = static_cast<TaskResults *>(malloc(sizeof(TaskResults)));
  if (r && !takeResults(task, r)) {
    free(r);
    r = nullptr;
  }
  if (r)
    r->lockedTask = nullptr;
  // Results behind a missing number are lost with the task.
  while (QueueItem *item = getFirstItemFromQueueAndRemove(task->results)) {
    free(fromWord<ResultItem>(item->data));
    free(item);
  }
  freeQueue(task->results);
  delete task;
  return r;
}

TaskResults *cancelRemainingSubTasks(Task *task) {
  ThreadPool *pool = task->pool;
  if (pool && task->onWorkers) {
    std::vector<SubTask *> cancelled;
    {
      std::lock_guard<std::mutex> guard(pool->lock);
      Queue *q = pool->subTasks[task->priority];
      for (QueueItem *i = q->first; i;) {
        QueueItem *next = i->next;
        SubTask *st = fromWord<SubTask>(i->data);
        if (st->task == task) {
          removeItemFromQueue(i, q);
          free(i);
          cancelled.push_back(st);
        }
        i = next;
      }
    }
    std::lock_guard<std::mutex> ready(pool->readyMutex);
    {
      std::lock_guard<std::mutex> guard(task->lock);
      task->remaining -= static_cast<uint32_t>(cancelled.size());
      task->pending -= static_cast<uint32_t>(cancelled.size());
    }
    for (SubTask *st : cancelled)
      freeSubTask(st);
    pool->taskReady.notify_all();
  }
  return finishTask(task);
}

// ---------------------------------------------------------------- names

namespace {

// The pool the calling thread belongs to and its place there: 0 creator,
// 1 manager, 2 + i the i-th worker (-1 for a worker the list no longer
// holds, -2 when the list is busy).
ThreadPool *placeOfThread(long *place, WorkerThread **worker) {
  *worker = threadWorker;
  if (threadPool) {
    if (!threadWorker) {
      *place = 1;
      return threadPool;
    }
    std::unique_lock<std::mutex> lock(threadPool->lock, std::try_to_lock);
    if (!lock.owns_lock()) {
      *place = -2;
      return threadPool;
    }
    *place = -1;
    for (size_t i = 0; i < threadPool->workers.size(); ++i)
      if (threadPool->workers[i] == threadWorker)
        *place = 2 + static_cast<long>(i);
    return threadPool;
  }
  std::lock_guard<std::mutex> guard(poolListLock);
  for (ThreadPool *p = poolList; p; p = p->next)
    if (pthread_equal(p->creator, pthread_self())) {
      *place = 0;
      return p;
    }
  return nullptr;
}

uint64_t ownThreadId() { return static_cast<uint64_t>(pthread_self()); }

} // namespace

uint64_t getThreadID() {
  long place;
  WorkerThread *worker;
  if (!placeOfThread(&place, &worker) || place < 0)
    return ownThreadId();
  return static_cast<uint64_t>(place) + 1;
}

const char *translateCurrentThread() {
  char *text = newTempString(100);
  long place;
  WorkerThread *worker;
  ThreadPool *pool = placeOfThread(&place, &worker);
  size_t pools;
  {
    std::lock_guard<std::mutex> guard(poolListLock);
    pools = List<ThreadPool>::count(poolList);
  }
  if (!pool)
    snprintf(text, 100, pools ? "thread #%llu" : "main thread", static_cast<unsigned long long>(ownThreadId()));
  else if (place == 0)
    snprintf(text, 100, pools == 1 ? "main thread" : "parent thread #%llu",
             static_cast<unsigned long long>(ownThreadId()));
  else if (place == 1)
    snprintf(text, 100, "manager thread #%llu", static_cast<unsigned long long>(ownThreadId()));
  else if (place < 0)
    snprintf(text, 100, "worker thread #%llu", static_cast<unsigned long long>(ownThreadId()));
  else if (!worker->current)
    snprintf(text, 100, "worker thread #%ld ", place - 1);
  else
    snprintf(text, 100, "sub task #%llu of '%s' (thread #%ld)",
             static_cast<unsigned long long>(worker->current->sequence), worker->current->task->name, place - 1);
  return text;
}
