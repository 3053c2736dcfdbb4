// The worker threads of the process: a ThreadPool of one manager thread and
// worker threads that run sub-tasks taken from four priority queues; named
// Tasks group sub-tasks and hand their results back, optionally strictly in
// submission order and under a results lock; and the linked Queue the pool
// is built on.
//
// Ownership and threads:
// - A pool lives from createThreadPool to removeThreadPool; the global pool
//   (globalThreadPool) is made by the first setGlobalThreadCount and lives to
//   the end of the process. One mutex per pool guards its queues, its worker
//   list, its counts and the manager's state; workers sleep on a condition of
//   their own and are woken one by one by the manager, only as many as there
//   are queued sub-tasks.
// - A Task lives from beginTask to finishTask (or cancelRemainingSubTasks);
//   its name is the caller's text and must live as long. A queued SubTask is
//   owned by the pool until its function has returned. TaskResults belong to
//   whoever took them and are freed with freeTaskResults, which also releases
//   the results lock they hold.
// - Every pool thread blocks the asynchronous signals (all but the
//   synchronous faults and SIGPIPE), so that signals reach the main thread's
//   wait.
// - A sub-task of an ordered task that returns without saving a result gets
//   an empty one (0), so the results behind it are not held back forever.
// - The task-limit factor VLNthreadFactor is read once, when the pool is
//   made, on the creating thread.
// - The Queue functions never lock; every user locks the queue's mutex.
#pragma once

#include "Base/error.h"

#include <pthread.h>

#include <mutex>

struct QueueItem {
  QueueItem *next;
  Word data;
};

struct Queue {
  QueueItem *first;
  QueueItem *last;
  uint32_t count;
  std::recursive_mutex mutex;
};

Queue *newQueue();
// Frees the record; the items and their data stay the caller's.
void freeQueue(Queue *queue);
QueueItem *getFirstItemFromQueue(Queue *queue);
QueueItem *getFirstItemFromQueueAndRemove(Queue *queue);
void appendItemToQueue(QueueItem *item, Queue *queue);
void insertItemBeforeQueueItem(QueueItem *item, QueueItem *before, Queue *queue);
// Unlinks the item when it is in the queue; its next becomes null.
void removeItemFromQueue(QueueItem *item, Queue *queue);
Error appendDataToQueue(Word data, Queue *queue);
Error appendDataAfterQueueItem(Word data, QueueItem *after, Queue *queue);
Error insertDataBeforeQueueItem(Word data, QueueItem *before, Queue *queue);

struct ThreadPool;
struct Task;
struct SubTask;
using SubTaskFunction = void (*)(Word argument, SubTask *subTask);

// Flags of beginTask. The priority bits are tested in the order 2, 1, 4, 8;
// with none set the priority is the lowest.
enum : uint32_t {
  taskPriority0 = 1,
  taskPriority1 = 2,
  taskPriority2 = 4,
  taskPriority3 = 8, // highest
  taskOnWorkers = 16,
  taskOrderedResults = 32,
  taskResultsLock = 64,
};

struct TaskResults {
  Word *values;     // in hand-out order, or null
  uint32_t count;
  Task *lockedTask; // the task whose results lock this record holds, or null
};

// The main thread's id, set once by setMainThread.
extern pthread_t mainThread;
void setMainThread();
bool isMainThread();

extern ThreadPool *globalThreadPool;

Error createThreadPool(uint32_t workers, uint32_t realtimeWorkers, ThreadPool **pool);
void adjustThreadPool(ThreadPool *pool, uint32_t workers, uint32_t realtimeWorkers);
// Stops every thread of the pool; sub-tasks still queued are cancelled
// through their tasks (they do not run, and finishTask does not wait for
// them).
void removeThreadPool(ThreadPool *pool);
Error setGlobalThreadCount(uint32_t count);
uint32_t getThreadCount(const ThreadPool *pool);
uint32_t getRealtimeThreadCount();
uint32_t getStartedThreadCount(ThreadPool *pool);
uint32_t getNumberOfActiveThreads(ThreadPool *pool);
uint32_t getNumberOfAllRemainingSubTasks(ThreadPool *pool);
uint32_t getTaskLimit(ThreadPool *pool);
int stopIdleWorkerThreads(ThreadPool *pool);

// Errors: "Out of memory (%s:%d)", "Can not create task '%s': %s".
Error beginTask(ThreadPool *pool, const char *name, uint32_t flags, Task **task);
// Queues one sub-task, or runs it at once on the calling thread when the
// task is not on workers or the pool has no worker running.
Error execTaskFunction(Task *task, SubTaskFunction function, Word argument);
Error addSubTaskInSubTask(SubTask *subTask, SubTaskFunction function, Word argument);
uint32_t getRemainingSubTaskCount(Task *task);
uint32_t getNumberOfTaskResultsInQueue(Task *task);
int isTaskLimitReached(Task *task);
// Status: 2 when this was the task's last pending result, else 1 when
// results are ready to be taken, else 0.
Error saveSubTaskResult(SubTask *subTask, Word value, int *status);
TaskResults *getTaskResults(Task *task);
TaskResults *getTaskResultsInSubTask(SubTask *subTask);
TaskResults *tryGetTaskResultsInSubTask(SubTask *subTask, Error *error);
void freeTaskResults(TaskResults *results);
int waitForSubTaskToFinish(Task *task);
// Waits up to `ms` milliseconds for the task to have no remaining
// sub-tasks; true when it has none.
bool waitForTaskWithin(Task *task, uint64_t ms);
TaskResults *finishTask(Task *task);
TaskResults *cancelRemainingSubTasks(Task *task);
uint64_t getSubTaskSequenceNumber(const SubTask *subTask);
Task *getSubTaskTask(const SubTask *subTask);

// 1 for the creator of the calling thread's pool, 2 for its manager, 3, 4,
// ... for its workers in start order; the thread's own id otherwise.
uint64_t getThreadID();
// The calling thread's name for messages (a TempString).
const char *translateCurrentThread();
