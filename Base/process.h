// Processes, signals, alarms, process limits, users and the environment.
//
// Ownership: children started by startProcess are the caller's to stop or
// wait for; children of openPipe are waited for by closePipe. The
// signal-handler stacks, the alarm and the pipe table are changed by the
// main thread only, never from inside a signal handler.
#pragma once

#include "Base/error.h"

#include <cstdio>
#include <sys/types.h>

using SignalFunction = void (*)(int);

constexpr int signalStackDepth = 10;
// How long a stopped child may take before it is killed.
constexpr unsigned childStopDeadlineMs = 5000;
constexpr size_t shellCommandSize = 8192; // "exec " and the command, with its end
constexpr size_t shellErrorKept = 8191;
constexpr size_t shellErrorShown = 1024;

// Children and the shell.

// Starts the program argv[0] (searched along PATH) with the arguments.
// Returns the child's id, or 0 when no child could be made or the program
// could not be executed (both logged; the failed child is reaped).
pid_t startProcess(int argc, const char *const *argv);
// The same for a child that must not outlive this process: the system
// sends it SIGTERM when this process ends, however it ends (SIGKILL too).
pid_t startDependentProcess(int argc, const char *const *argv);
// SIGTERM, then SIGKILL after childStopDeadlineMs; waits for the child.
// Only a child of this process is signalled.
Error stopProcess(pid_t pid);
// Non-blocking: 0 while the child runs; 1 once it has ended, with its exit
// code (128 + the signal when a signal ended it, the signal also in
// *signalNumber), or with code 1 when there is no such child.
int hasChildProcessExited(pid_t pid, int *exitCode, int *signalNumber = nullptr);
Error awaitChildProcessExit(pid_t pid);
int sendProcessSignal(int signal, pid_t pid);
// Replaces the process by the shell running "exec <command>"; returns only
// on failure.
Error execShellCommand(const char *command);
// The error of a shell command that ended with exitCode, with the output
// it left in `output` (may be null).
Error getShellCommandError(const char *command, int exitCode, FILE *output);

using ChildSetupFunction = void (*)(Word data);
// Runs the command through the shell with its standard output ("r") or
// standard input ("w") on a pipe; the set-up function runs in the child
// before the command. Returns the parent's end, or null.
FILE *openPipe(const char *command, const char *mode, ChildSetupFunction setup, Word data);
void killPipe(FILE *stream);
// Closes the stream and waits for its child (SIGKILL after the deadline);
// 1, or -1 when the stream is not one of openPipe's. The child's exit code
// (as hasChildProcessExited gives it) goes to *exitCode when asked for.
int closePipe(FILE *stream, int *exitCode = nullptr);

// Signals.

// Installs the handler and remembers it on the signal's stack; returns the
// handler installed before. A full stack refuses the push (nothing is
// installed, SIG_ERR is returned), so the stack always names what is in force.
SignalFunction useSignalHandler(SignalFunction handler, int signal);
void unuseSignalHandler(SignalFunction handler, int signal);
// For tests: how many handlers the signal's stack holds.
int countSignalHandlers(int signal);

void onProcessAlarm(int signal);
// One nesting level of the one-shot SIGALRM alarm; only the outermost start
// arms the timer (a null handler means onProcessAlarm).
void startProcessAlarm(unsigned milliseconds, SignalFunction handler);
// 1 when onProcessAlarm fired since the outermost start (the flag is cleared).
int stopProcessAlarm();

// Wait for the signal to arrive once; a running alarm that fires ends the
// wait too.
void awaitProcessSignal(int signal);
void doProcessSignalHandshake(int signal, pid_t pid);

// Priorities, limits, users and the environment.

void changeProcessPriority(pid_t pid, int priority);
void raiseProcessLimits();
const char *getProcessLimits();

// The allocator keeps what many small blocks freed for later: once
// freedBlocksWorthReleasing blocks were counted freed since the last time,
// releaseFreedMemory gives the unused memory back to the system (true when
// it did). Callers count after freeing many records at once.
constexpr uint64_t freedBlocksWorthReleasing = 65536;
void noteFreedBlocks(uint64_t count);
bool releaseFreedMemory();
unsigned getNumberOfProcessorCores();
const char *getProcessUsername();
const char *getProcessFullUsername();
// The user id of a login name in the user database, the group id of a
// group name in the group database; false when unknown.
bool findUserId(const char *name, uid_t *uid);
bool findGroupId(const char *name, gid_t *gid);
// "user" or "user:group", names or numbers. Nothing changes when a name is
// unknown. Returns whether every change took effect (and, when root was
// left, that it cannot be taken back).
bool changeProcessOwner(const char *owner);
int setEnv(const char *name, const char *value);
// The variable's value followed by the suffix, the suffix's leading '/'
// dropped when the value ends in one; null when the variable is not set (so
// that no relative path is made from it) or the result would not fit.
const char *joinEnv(const char *name, const char *suffix);
void sendParentProcessAnswer(const char *format, ...) ZELVO_PRINTF(1, 2);
