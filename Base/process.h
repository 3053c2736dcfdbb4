// Processes, signals and process limits.
//
// Ownership: children started here are the caller's to stop or wait for.
// The signal-handler stacks are changed by the main thread only.
#pragma once

#include "Base/error.h"

#include <sys/types.h>

using SignalFunction = void (*)(int);

constexpr int signalStackDepth = 10;

SignalFunction useSignalHandler(SignalFunction handler, int signal);
void unuseSignalHandler(SignalFunction handler, int signal);

pid_t startProcess(int argc, const char *const *argv);
Error stopProcess(pid_t pid);
Error awaitChildProcessExit(pid_t pid);
int sendProcessSignal(int signal, pid_t pid);
void changeProcessPriority(pid_t pid, int priority);
void raiseProcessLimits();
int setEnv(const char *name, const char *value);
