// The life cycle of the process: start-up, run, reset and exit.
//
// Ownership: the listener ports are made by initXProxyPort and freed by exitXProxy. Main
// thread only; the signal handlers only record what was asked for.
#pragma once

#include "Base/error.h"
#include "Base/orders.h"
#include "Proxy/model/context.h"
#include "Proxy/wire/records.h"

#include <sys/types.h>


// Fills the upcall table (Proxy/model/upcalls.h) with what the layers above
// the model serve; the first step of start-up, and of every unit fixture.
void installXProxyUpcalls();
Error startXProxy(int argc, char **argv);
Error initXProxy();
Error initXProxyPort(const char *connection, int accessControl);
// The display the settings' `connection` names (0 when it names none, or
// one that cannot be read: the listeners refuse it then).
unsigned configuredDisplayNumber();
Error initXProxyXDMCP(unsigned mode, const char *host, unsigned port, int once,
                      const char *cookie, const char *displayClass, const char *displayId);
Error startXProxyXDMCP(int count, char **options);
Error startXServer(int count, char **words, int priority);
Word stopXServer(Word ignored);
const char *runXProxy();
Error reinitXProxy();
Error resetXProxy();
[[noreturn]] void exitXProxy(const char *reason, int code);
uint16_t getXProxyDisplayNumber();
void registerExitHook(ExitHook hook);

void onExitSignal(int signal);
void onResetSignal(int signal);
int onXDisplayIOError(struct _XDisplay *display);
Word checkRequiredProcess(Word pid);

// The signals that arrived since the main thread last looked, handled on
// the main thread (the handlers only record them). Returns true when any
// was handled.
bool handlePendingSignals();
// Sleeps until the time is up or an exit is asked for; with untilClient
// also until a listener has a connection waiting, and then returns true.
bool sleepUnlessExit(uint64_t ms, bool untilClient = false);

// Applies the logTypes switches of the settings to the log and the proxy's
// detail flags, at start-up once the settings are read.
void applyLogTypes(uint32_t switches);
// Builds the XDMCP option words; exposed for tests.
Error buildXDMCPOptions(unsigned mode, const char *host, unsigned port, int once,
                        const char *cookie, const char *displayClass, const char *displayId,
                        int *count, char ***options);
