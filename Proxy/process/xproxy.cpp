#include "Proxy/process/xproxy.h"
#include "Proxy/requests/requests.h"

#include "Base/fd.h"
#include "Base/filesys.h"
#include "Base/logging.h"
#include "Base/process.h"
#include "Base/threadpool.h"
#include "Base/strings.h"
#include "Proxy/access/access.h"
#include "Proxy/access/auth.h"
#include "Proxy/access/hosts.h"
#include "Proxy/connections/listeners.h"
#include "Proxy/connections/clients.h"
#include "Proxy/connections/clientio.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/connections/serverpool.h"
#include "Proxy/connections/responsepacket.h"
#include "Proxy/config/files.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/requests/events.h"
#include "Proxy/requests/images.h"
#include "Proxy/requests/pixmaps.h"
#include "Proxy/requests/pointer.h"
#include "Proxy/config/parser.h"
#include "Proxy/model/window.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/xdisplay.h"
#include "Proxy/access/xdmcp.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xserver.h"
#include "Multimedia/profiles.h"
#include "Multimedia/streams.h"
#include "XToolkit/misc.h"
#include "XToolkit/xtarget.h"
#include "Xext/glxhandlers.h"
#include "Xext/modules.h"
#include "Xext/render.h"
#include "Xext/shm.h"
#include "Xext/xvideo.h"

#include <X11/Xlib.h>
#include <X11/Xlibint.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/resource.h>
#include <unistd.h>

extern const char zelvoRevision[];


namespace {

constexpr uint64_t idleClearTime = 2972;
constexpr uint64_t watchdogInterval = 10000;

// Signals are only recorded by their handlers; the main thread reads them
// after the self-pipe woke its wait.
volatile sig_atomic_t pendingExitSignal;
volatile sig_atomic_t pendingResetSignal;
int signalPipe[2] = {-1, -1};
Order *signalOrder;

char exitSignalText[80];

void wakeMainThread() {
  if (signalPipe[1] >= 0) {
    int saved = errno;
    char byte = 0;
    ssize_t ignored = write(signalPipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
  }
}

void drainSignalPipe() {
  char buffer[64];
  while (signalPipe[0] >= 0 && read(signalPipe[0], buffer, sizeof buffer) > 0) {
  }
}

// A signal during a wait outside the loop (a flush or a round trip that
// has no deadline): an exit ends the process there, as the loop would.
void onWaitInterrupted() {
  drainSignalPipe();
  handlePendingSignals();
  if (proxy.exitReason)
    exitXProxy(proxy.exitReason, 0);
}

Word onSignalPipeReadable(Word) {
  drainSignalPipe();
  handlePendingSignals();
  return 0;
}

Error openSignalPipe() {
  if (signalPipe[0] >= 0)
    return nullptr;
  if (pipe2(signalPipe, O_NONBLOCK | O_CLOEXEC) != 0)
    return newError("Can't create the signal pipe: %s", strerror(errno));
  return nullptr;
}

void registerSignalOrder() {
  signalOrder = newOrderWhenReadable(signalPipe[0], onSignalPipeReadable, 0);
}

Word onIdle(Word data) { return clearXHeadWindows(data); }

void newIdleOrder() { proxy.idleOrder = newOrderWhenIdle(idleClearTime, onIdle, 0); }

Word onXProxyPortAccept(Word data) {
  XProxyPort *port = fromWord<XProxyPort>(data);
  cancelOrder(port->pendingAcceptOrder);
  port->pendingAcceptOrder = nullptr;
  newXClient(port);
  return 0;
}

// Accepting is left to just before the next wait, so that one pass serves
// the clients that are already connected first.
Word onXProxyPortReadable(Word data) {
  XProxyPort *port = fromWord<XProxyPort>(data);
  if (!port->pendingAcceptOrder)
    port->pendingAcceptOrder = newOrderBeforeSelect(onXProxyPortAccept, data);
  return 0;
}

void newPortOrder(XProxyPort *port) {
  port->readableOrder = newOrderWhenReadable(getListenConnectionFd(port->listener),
                                              onXProxyPortReadable, toWord(port));
}

char *copyText(const char *text) { return text ? strdup(text) : nullptr; }

void freeWords(int count, char **words) {
  for (int i = 0; i < count; ++i)
    free(words[i]);
  free(words);
}

Error appendWord(int *count, char ***words, const char *word) {
  char **grown = static_cast<char **>(realloc(*words, sizeof(char *) * (*count + 2)));
  if (!grown)
    return outOfMemoryError();
  *words = grown;
  grown[*count] = copyText(word);
  if (!grown[*count])
    return outOfMemoryError();
  grown[++*count] = nullptr;
  return nullptr;
}

} // namespace

void registerExitHook(ExitHook hook) {
  for (int i = exitHookCount - 1; i >= 0; --i)
    if (!proxy.exitHooks[i]) {
      proxy.exitHooks[i] = hook;
      return;
    }
}

uint16_t getXProxyDisplayNumber() { return proxy.displayNumber; }

void onExitSignal(int signal) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(signal, &ignore, nullptr);
  pendingExitSignal = signal;
  wakeMainThread();
}

void onResetSignal(int) {
  pendingResetSignal = 1;
  wakeMainThread();
}

bool handlePendingSignals() {
  bool handled = false;
  if (int signal = pendingExitSignal) {
    pendingExitSignal = 0;
    handled = true;
    if (!proxy.exitReason) {
      snprintf(exitSignalText, sizeof exitSignalText, "Received exit signal %d", signal);
      logStep("%s...", exitSignalText);
      markXProxyForExit(exitSignalText);
    }
  }
  if (pendingResetSignal) {
    pendingResetSignal = 0;
    handled = true;
    logStep("Received reset signal SIGHUP...");
    markXProxyForReset("Received reset signal SIGHUP");
    proxy.sighupFlag = 1;
  }
  return handled;
}

bool sleepUnlessExit(uint64_t ms, bool untilClient) {
  uint64_t end = getMonotonicMilliseconds() + ms;
  // Entry 0 is the signal pipe (or nothing); the listeners follow.
  struct pollfd entries[1 + 16];
  nfds_t count = 1;
  entries[0] = {signalPipe[0], static_cast<short>(signalPipe[0] >= 0 ? POLLIN : 0), 0};
  if (untilClient)
    for (XProxyPort *port = proxy.listeners; port && count < 1 + 16; port = port->next)
      if (port->listener)
        entries[count++] = {getListenConnectionFd(port->listener), POLLIN, 0};
  while (!proxy.exitReason) {
    uint64_t now = getMonotonicMilliseconds();
    if (now >= end)
      return false;
    int ready = poll(entries, count, static_cast<int>(end - now));
    if (ready <= 0)
      continue;
    if (entries[0].revents) {
      drainSignalPipe();
      handlePendingSignals();
    }
    for (nfds_t i = 1; i < count; ++i)
      if (entries[i].revents)
        return true;
  }
  return false;
}

int onXDisplayIOError(struct _XDisplay *display) {
  exitXProxy(newError("Broken connection to display %s (%u requests, %u processed, %s:%d) - "
                       "Maybe the X server has been stopped or is unavailable",
                       describeXDisplay(display),
                       static_cast<unsigned>(NextRequest(display) - 1),
                       static_cast<unsigned>(LastKnownRequestProcessed(display)), __FILE__,
                       __LINE__),
             0);
}

Word checkRequiredProcess(Word pid) {
  errno = 0;
  if (getpriority(PRIO_PROCESS, static_cast<id_t>(pid)) == -1 && errno == ESRCH)
    exitXProxy("Required process is dead", 1);
  newOrderWhenTimeout(watchdogInterval, checkRequiredProcess, pid);
  return 0;
}

void applyLogTypes(uint32_t switches) {
  if (switches & logSwitchXClients) {
    enableLogType(logX11Clients);
    proxy.logDetails |= logDetailClients;
  }
  if (switches & logSwitchXErrors)
    proxy.logDetails |= logDetailX11Errors;
  else
    disableLogType(logX11Errors);
  if (switches & logSwitchXHints)
    enableLogType(logXHints);
  if (switches & logSwitchExtensionDetails)
    proxy.logDetails |= logDetailExtensions;
  if (switches & logSwitchVisualDetails)
    proxy.logDetails |= logDetailVisuals;
  if (switches & logSwitchAuthorizationDetails)
    proxy.logDetails |= logDetailAuthorization;
  if (switches & logSwitchSteps)
    enableLogType(logSteps);
}

Error initXProxy() {
  proxy.displayNumber = 0;
  proxy.exitReason = nullptr;
  proxy.clients = nullptr;
  proxy.clientCount = 0;
  proxy.lastInternalId = 0x1f;
  proxy.authorizationEntries = nullptr;

  struct sigaction ignore {}, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR1, &ignore, &old);
  if (old.sa_handler == SIG_IGN)
    proxy.readyFlag = 1;

  if (Error e = openSignalPipe())
    return e;
  setAwaitInterrupt(signalPipe[0], onWaitInterrupted);
  useSignalHandler(onResetSignal, SIGHUP);
  for (int signal : {SIGINT, SIGQUIT, SIGABRT, SIGTERM})
    useSignalHandler(onExitSignal, signal);
  signal(SIGPIPE, SIG_IGN);
  XSetIOErrorHandler(onXDisplayIOError);

  initOrders();
  if (!resetDisplayContext())
    return outOfMemoryError();
  registerSignalOrder();
  registerExitHook([](Word) -> Word {
    dropClosingXClientOutputs();
    freeOrders();
    return 0;
  });
  newIdleOrder();

  if (const char *required = getenv("VLNProcessRequired")) {
    // Zero or garbage would make the watchdog watch the proxy itself.
    char *end;
    long pid = strtol(required, &end, 10);
    if (end == required || *end || pid <= 0)
      logWarning("Ignoring VLNProcessRequired '%s': not a process id", required);
    else
      newOrderWhenTimeout(watchdogInterval, checkRequiredProcess, static_cast<Word>(pid));
  }
  return nullptr;
}

namespace {

// The display number of a connection display name; -1 for a name that
// cannot be read.
int displayNumberOf(const char *connection) {
  int number = 0;
  if (connection && *connection &&
      (!getXDisplayNameValues(connection, nullptr, &number, nullptr, nullptr) || number < 0))
    return -1;
  return number;
}

} // namespace

unsigned configuredDisplayNumber() {
  int number = displayNumberOf(config.connection);
  return number < 0 ? 0 : static_cast<unsigned>(number);
}

Error initXProxyPort(const char *connection, int accessControl) {
  int number = displayNumberOf(connection);
  if (number < 0)
    return newError("Bad connection display name: %s", connection);
  int count = 0;
  XListenConnection **listeners = openListenConnections(&number, 1, &count);
  if (!listeners || count == 0) {
    free(listeners);
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    return newError("Can't establish listening port %s:%d - Make sure the display number is not "
                     "used by another X server or X proxy",
                     host, number);
  }
  for (int i = count - 1; i >= 0; --i) {
    XProxyPort *port = static_cast<XProxyPort *>(calloc(1, sizeof *port));
    if (!port) {
      free(listeners);
      return outOfMemoryError();
    }
    port->listener = listeners[i];
    newPortOrder(port);
    List<XProxyPort>::append(proxy.listeners, port);
    if (!isListenConnectionLocal(port->listener))
      DefineSelf(getListenConnectionFd(port->listener));
  }
  free(listeners);
  proxy.displayNumber = static_cast<uint16_t>(number);
  if (!accessControl) {
    logWarning("accessControl is off: every host that reaches display :%d can connect", number);
    defeatAccessControl();
  }
  char text[16];
  snprintf(text, sizeof text, "%d", number);
  ResetHosts(text);
  return nullptr;
}

Error buildXDMCPOptions(unsigned mode, const char *host, unsigned port, int once,
                        const char *cookie, const char *displayClass, const char *displayId,
                        int *count, char ***options) {
  *count = 0;
  *options = nullptr;
  Error e = nullptr;
  bool noHost = !host || !*host;
  if (mode == 1) {
    e = appendWord(count, options, "-broadcast");
  } else if (mode == 2 || mode == 3) {
    if (noHost)
      e = newError("No XDMCP host specified (mode=%s)", mode == 2 ? "indirect" : "query");
    else if (!(e = appendWord(count, options, mode == 2 ? "-indirect" : "-query")))
      e = appendWord(count, options, host);
  }
  if (!e && once)
    e = appendWord(count, options, "-once");
  if (!e && port) {
    char text[16];
    snprintf(text, sizeof text, "%u", port);
    if (!(e = appendWord(count, options, "-port")))
      e = appendWord(count, options, text);
  }
  const char *pairs[][2] = {{"-cookie", cookie}, {"-class", displayClass}, {"-displayID", displayId}};
  for (auto &pair : pairs)
    if (!e && pair[1] && !(e = appendWord(count, options, pair[0])))
      e = appendWord(count, options, pair[1]);
  if (e) {
    freeWords(*count, *options);
    *count = 0;
    *options = nullptr;
  }
  return e;
}

Error initXProxyXDMCP(unsigned mode, const char *host, unsigned port, int once,
                      const char *cookie, const char *displayClass, const char *displayId) {
  logStep("Init XDMCP (mode=%d host=%s port=%d)...", static_cast<int>(mode),
          host ? host : "(NULL)", static_cast<int>(port));
  int count;
  char **options;
  if (Error e = buildXDMCPOptions(mode, host, port, once, cookie, displayClass, displayId, &count,
                                  &options))
    return e;
  Error e = startXProxyXDMCP(count, options);
  freeWords(count, options);
  return e;
}

Error startXProxyXDMCP(int count, char **options) {
  char displayClass[128], displayId[128];
  snprintf(displayClass, sizeof displayClass, "%s-%s", getMakerName(), getProgramName());
  snprintf(displayId, sizeof displayId, "%s-%s", getMakerName(), "0");
  int all = 0;
  char **words = nullptr;
  Error e = nullptr;
  for (const char *w : {"-class", static_cast<const char *>(displayClass), "-displayID",
                        static_cast<const char *>(displayId)})
    if (!e)
      e = appendWord(&all, &words, w);
  for (int i = 0; i < count && !e; ++i)
    e = appendWord(&all, &words, options[i]);
  if (e) {
    freeWords(all, words);
    return outOfMemoryError();
  }
  for (int i = 0; i < all;)
    i = XdmcpOptions(all, words, i);
  freeWords(all, words);
  XdmcpInit();
  return nullptr;
}

Error startXServer(int count, char **words, int priority) {
  if (count <= 0)
    return nullptr;
  logStep("Starting local X-server: %s...", words[0]);
  int kept = 0;
  char **command = nullptr;
  Error e = appendWord(&kept, &command, words[0]);
  bool haveDisplay = false, haveAuthFile = false;
  int localDisplay = 0;
  for (int i = 1; i < count && !e; ++i) {
    const char *w = words[i];
    bool hasValue = i + 1 < count;
    auto takeValue = [&](char *&slot) {
      free(slot);
      slot = copyText(words[++i]);
    };
    if (strcasecmp(w, "-auth") == 0 && hasValue) {
      haveAuthFile = true;
      if (!proxy.clientAuthorizationFile || !*proxy.clientAuthorizationFile)
        setXClientAuthorization(words[i + 1]);
      if (!(e = appendWord(&kept, &command, w)))
        e = appendWord(&kept, &command, words[++i]);
    } else if ((strcasecmp(w, "-query") == 0 || strcasecmp(w, "-indirect") == 0) && hasValue) {
      config.xdmcpMode = strcasecmp(w, "-query") == 0 ? 3 : 2;
      takeValue(config.xdmcpHost);
    } else if (strcasecmp(w, "-broadcast") == 0) {
      config.xdmcpMode = 1;
    } else if (strcasecmp(w, "-port") == 0 && hasValue) {
      config.xdmcpPort = static_cast<uint32_t>(atoi(words[++i]));
    } else if (strcasecmp(w, "-once") == 0) {
      config.xdmcpOnce = 1;
    } else if (strcasecmp(w, "-cookie") == 0 && hasValue) {
      takeValue(config.xdmcpAuthorizationCookie);
    } else if (strcasecmp(w, "-class") == 0 && hasValue) {
      takeValue(config.xdmcpDisplayClass);
    } else if (strcasecmp(w, "-displayID") == 0 && hasValue) {
      takeValue(config.xdmcpDisplayId);
    } else if (w[0] == ':') {
      if (!haveDisplay) {
        haveDisplay = true;
        localDisplay = atoi(w + 1);
        e = appendWord(&kept, &command, w);
      }
    } else {
      e = appendWord(&kept, &command, w);
    }
  }
  if (!e && config.serverAuthorization && strcasecmp(config.serverAuthorization, "own") == 0) {
    // The server is told the generated file on its command line; the
    // proxy's environment, which every later child inherits, is left as it
    // is.
    char path[pathSize];
    if ((e = newXAuthorizationFile(static_cast<unsigned>(localDisplay), configuredDisplayNumber(),
                                   path)) == nullptr) {
      if (haveAuthFile)
        logWarning("serverAuthorization own: the server command names its own -auth file");
      else if (!(e = appendWord(&kept, &command, "-auth")))
        e = appendWord(&kept, &command, path);
    }
  }
  if (!e) {
    // The server must not outlive the proxy, however the proxy ends.
    pid_t pid = startDependentProcess(kept, command);
    if (!pid) {
      logWarning("Can't start X server '%s'", words[0]);
    } else {
      proxy.localServerProcess = pid;
      registerExitHook(stopXServer);
      if (priority)
        changeProcessPriority(pid, priority);
    }
  }
  freeWords(kept, command);
  return e;
}

Word stopXServer(Word) {
  if (proxy.localServerProcess) {
    logStep("Stopping X server process %d...", static_cast<int>(proxy.localServerProcess));
    if (Error e = stopProcess(proxy.localServerProcess))
      logWarning("%s", e);
    proxy.localServerProcess = 0;
  }
  for (ExitHook &hook : proxy.exitHooks)
    if (hook == stopXServer)
      hook = nullptr;
  return 0;
}

namespace {

// What a `screen` block adds to the head just made from it at start-up:
// double-buffer emulation, the GL library list, and with `anyScreen`
// a block for the server's next screen, which the caller's walk reaches in
// turn.
Error addXProxyHeadDetails(HeadConfig *h) {
  XHead *head = h->head;
  if (h->emulateDoubleBuffer && head->server)
    head->server->emulateDoubleBuffer = 1;
  // Every block carries the default library list; only a head that renders
  // GL itself keeps one.
  if (h->inProxyRenderer && h->glLibraries && !(head->glLibraries = strdup(h->glLibraries)))
    return outOfMemoryError();
  if (!(h->tags & headTagAnyScreen) || !head->display || !head->server ||
      static_cast<int>(head->serverScreen) + 1 >= ScreenCount(head->display))
    return nullptr;
  char name[xServerNameSize + 16];
  snprintf(name, sizeof name, "%s.%d", head->server->name, static_cast<int>(head->serverScreen) + 1);
  logStep("Found additional head %s...", name);
  HeadConfig *copy = duplicateHeadConfig(h);
  if (!copy)
    return outOfMemoryError();
  free(copy->display);
  free(copy->values.name);
  copy->display = strdup(name);
  copy->values.name = strdup(name);
  copy->head = nullptr;
  if (!copy->display || !copy->values.name) {
    freeHeadConfig(copy);
    return outOfMemoryError();
  }
  copy->reference = h;
  copy->referenceIndex = static_cast<int32_t>(h->index);
  copy->values.direction = 3;
  copy->values.offsetX = copy->values.offsetY = 0;
  copy->values.mask |= headValueDirection | headValueRelativeHead | headValueOffsetX |
                       headValueOffsetY;
  copy->values.mask &= ~(headValueLogicalX | headValueLogicalY);
  copy->index = static_cast<uint32_t>(List<HeadConfig>::count(config.heads));
  List<HeadConfig>::append(config.heads, copy);
  return nullptr;
}

// The program information of `-info`, on standard output; ends the process.
[[noreturn]] void printProgramInfo() {
  auto whenPresent = [](const char *label, const char *text) {
    if (text && *text)
      printf("%s: %s\n", label, wrapString(text));
  };
  printf(" \n");
  printf("     Version: %s %s for %s\n", getProgramName(), getProgramVersion(), getProgramTarget());
  printf("    Revision: %s\n", getProgramRevision());
  whenPresent("      Manual", getProgramManual());
  if (const char *e = mmInit())
    whenPresent("  Multimedia", e);
  else if (const char *profiles = mmGetParameter("VLNprofilesPath"); profiles && *profiles) {
    constexpr size_t size = 1200;
    char *text = newTempString(size);
    snprintf(text, size, "%s (%s-%s)", profiles, mmGetParameter("VLNprofilesVersion"),
             mmGetParameter("VLNprofilesCount"));
    whenPresent("  Multimedia", text);
  }
  whenPresent("   Log dest.", getProgramDefaultLogTarget(0));
  printf("    Platform: %s %s\n", getPlatformName(), getPlatformVersion());
  raiseProcessLimits();
  whenPresent("      Limits", getProcessLimits());
  printf(" \n");
  fflush(stdout);
  exit(0);
}

} // namespace

void installXProxyUpcalls() {
  upcalls = Upcalls{
      .exit = exitXProxy,
      .checkClientAuthorization = checkClientAuthorization,
      .getServerAuthorization = getServerAuthorization,
      .registerAccessRequests = registerXHostRequests,
      .resetAccess = resetXAccess,
      .clientConnectionClosing = XdmcpCloseDisplay,
      .dropKeptResponsePackets = freeResponsePacketFreeList,
      .clientName = describeXClient,
      .clientRequestWriter = ownXClientRequestWriter,
      .flushClientRequests = sendXClientRequests,
      .syncClientRequests = syncXClientRequests,
      .visibilityChanged = sendVisibilityNotify,
      .moveWindow = forceXWindowMove,
      .movePointer = movePointer,
      .trackPointer = trackXPointer,
      .drawableFacts = getXDrawableFacts,
      .pointerLeftServerScreen = sendXLeavesOfScreenChange,
      .passiveGrabDropped = dropPassiveGrabOnServers,
      .removeClientGrabs = removeXClientGrabs,
      .deviceEvent2client = deviceEvent2client,
      .extensionModules = &xeModules,
      .renderMajorOpcode = getXRenderMajorOpcode,
      .pictureFormat2server = pictureFormat2server,
      .emulatedBackBuffer = emulatedXBackBuffer,
      .getXPixmapGeometry = getXPixmapGeometry,
      .videoPort2server = xvPort2server,
      .shmPutImage = tryXShmPutImage,
      .sendXImage = sendXImage,
      .extensionClientGone = xeClientGone,
      .rendererCheckForXSync = rendererCheckForXSync,
      .rendererSyncGL = rendererSyncGL,
      .rendererSyncX = dGLSyncX,
      .destroyExtensionCopy = destroyGLXCopyOnHead,
      // The model's own.
      .pauseAtEdge = nullptr,
      .realPointerOf = nullptr,
      .initClientResources = nullptr,
  };
}

Error startXProxy(int argc, char **argv) {
  installXProxyUpcalls();
  // Environment and logging; a lone info request ends here.
  if (putenv(const_cast<char *>("LANG=C")) != 0)
    return outOfMemoryError();
  if (initLogging(argc, argv, getProgramVersion(), zelvoRevision))
    printProgramInfo();

  // Settings, log target and the directories of the wrapper.
  Error parseError = parseCommandLine(argc - 1, argv + 1, 1);
  {
    int number = 0;
    getXDisplayNameValues(config.connection, nullptr, &number, nullptr, nullptr);
    setLogTarget(config.logTarget ? config.logTarget
                                  : getProgramDefaultLogTarget(static_cast<unsigned>(number)));
  }
  if (parseError)
    return parseError;
  if (!getProgramHomeDir())
    return newError("Environment variable %s not set - Be sure to start the wrapper script",
                     "*_HOME");
  if (!getProgramSettingsDir())
    return newError("Environment variable %s not set - Be sure to start the wrapper script",
                     "*_ETC");

  // Log types, the settings' log, signals, orders and the core dispatch.
  applyLogTypes(config.logSwitches);
  logSettings(&config);
  // The process list shows every user the command line.
  for (int i = 1; i < argc; ++i)
    if (strcasestr(argv[i], "xdmcpAuthorizationCookie") || strcasestr(argv[i], "-cookie")) {
      logWarning("The XDMCP key was given on the command line, where every user of this "
                 "host can read it: give it in a configuration file instead");
      break;
    }
  proxy.noReset = config.noReset;
  proxy.resetDelay = 2;
  if (Error e = initXProxy())
    return e;
  if (config.workarounds & workaroundsRead)
    logNote("Enabling workarounds %s ...", getWorkaroundNames(config.workarounds & workaroundsRead));
  proxy.servers = nullptr;

  // Local server, what has no effect yet, limits, listeners, priority,
  // authorization. A generated authority file of this display that a proxy
  // killed before its exit left behind goes first.
  removeStaleXAuthorizationFiles(configuredDisplayNumber());
  if (config.serverCommandCount > 0)
    if (Error e = startXServer(config.serverCommandCount, config.serverCommand,
                               config.serverPriority))
      return e;
  warnUnbuiltSettings(&config);
  // The pool of the threaded multimedia sinks is made at their first open,
  // with the configured size; a reload resizes one that exists.
  setMainThread();
  mmSetThreadCount(config.workerThreads);
  raiseProcessLimits();
  // The host file's folder, moved only by tests.
  if (const char *hosts = getenv("ZELVO_HOSTS_DIR"))
    setHostFileDirectory(hosts);
  if (Error e = initXProxyPort(config.connection, static_cast<int>(config.accessControl)))
    return e;
  if (config.priority)
    changeProcessPriority(getpid(), config.priority);
  setXClientAuthorization(config.authorization);
  // Under a display manager, its authorization admits the clients.
  if (!proxy.clientAuthorizationFile && !config.xdmcpMode)
    logWarning("No authorization file: any local user can connect to display :%u (see "
               "'authorization' in the README)",
               static_cast<unsigned>(proxy.displayNumber));
  setXServerAuthorization(config.serverAuthorization);

  // The limits offered to clients stand as initXProxy's reset of the
  // display context left them; the servers lower them.

  // Meta screens, then heads (the first one opens the master display).
  for (ConfigMetaScreen *m = config.metaScreens; m; m = m->next) {
    XScreen *screen = createXScreen();
    if (!screen || !(screen->name = copyText(m->name ? m->name : "")))
      return outOfMemoryError();
    m->screen = screen;
  }
  for (HeadConfig *h = config.heads; h; h = h->next) {
    Error e = nullptr;
    XScreen *screen = h->metaScreen ? h->metaScreen->screen : displayContext->screens;
    h->head = newXProxyHead(h->display, screen, nullptr, h, -1, h->emulatedVisuals, &e);
    if (!h->head)
      return e ? e : outOfMemoryError();
    if (Error e = addXProxyHeadDetails(h))
      return e;
  }

  // Every meta screen has a head; placements.
  for (XScreen *s = displayContext->screens; s; s = s->next)
    if (!s->heads)
      return newError("No screens specified for %s", describeXScreen(s));
  for (HeadConfig *h = config.heads; h; h = h->next) {
    h->values.relativeHead = h->reference && h->reference->head ? h->reference->head->id : 0;
    uint32_t mask = h->values.mask | headValueDirection | headValueRelativeHead |
                    headValueOffsetX | headValueOffsetY;
    if (Error e = setXHeadValues(nullptr, h->head, mask, &h->values))
      return e;
  }

  // The server side of the meta screens, then the extensions.
  if (Error e = checkAllXScreensConfigured())
    return e;
  if (Error e = setupXProxyDisplay(0))
    return e;
  if (Error e = setupXProxyRootWindows(1))
    return e;
  if (Error e = xeInitExtensions())
    return e;

  // Vendor string and release number.
  switch (config.vendorStringMode) {
  case 1:
    snprintf(proxy.vendorString, sizeof proxy.vendorString, "%s", getXServerVendor());
    break;
  case 2:
    snprintf(proxy.vendorString, sizeof proxy.vendorString, "%s",
             config.vendorText ? config.vendorText : "");
    break;
  default:
    snprintf(proxy.vendorString, sizeof proxy.vendorString, "%s %s", getMakerName(),
             getProductName());
  }
  proxy.releaseNumber = config.releaseNumberMode == 1   ? getXServerRelease()
                        : config.releaseNumberMode == 2 ? config.releaseNumber
                                                        : 81;

  // Font heads, XDMCP, the ready signal to the parent, and the layout in the log.
  for (XScreen *s = displayContext->screens; s; s = s->next)
    for (XHead *h = s->heads; h; h = h->next)
      h->fontHead = getSameFontHead(h);
  if (config.xdmcpMode)
    if (Error e = initXProxyXDMCP(config.xdmcpMode, config.xdmcpHost, config.xdmcpPort,
                                  static_cast<int>(config.xdmcpOnce),
                                  config.xdmcpAuthorizationCookie, config.xdmcpDisplayClass,
                                  config.xdmcpDisplayId))
      return e;
  if (proxy.readyFlag) {
    logStep("Sending ready signal to parent process %d...", static_cast<int>(getppid()));
    kill(getppid(), SIGUSR1);
  }
  for (XScreen *s = displayContext->screens; s; s = s->next) {
    logStep("%s: %s", describeXScreen(s), describeXScreenFeatures(s));
    for (XHead *h = s->heads; h; h = h->next)
      logStep("  %s: %s", describeXHead(h), describeXHeadFeatures(h));
  }
  openXServerConnectionPool();
  return nullptr;
}

const char *runXProxy() {
  if (proxy.exitReason)
    return proxy.exitReason;
  char dir[pathSize];
  if (Error e = locateFile("", fileKindVariableData, dir); e || chdir(dir) != 0)
    logWarning("Can't access directory '%s'", e ? "" : dir);
  execOrderLoop();
  // The servers see no connection of a run that ended.
  closeXServerConnectionPool();
  if (proxy.exitReason)
    return proxy.exitReason;
  while (XClient *client = proxy.clients) {
    client->removedForReset = 1;
    removeXClient(client, "reinit", 0);
    // Many clients take a while to go: an exit signal ends it between two.
    handlePendingSignals();
    if (proxy.exitReason)
      return proxy.exitReason;
  }
  return nullptr;
}

Error resetXProxy() {
  if (proxy.exitReason)
    return proxy.exitReason;
  if (proxy.noReset) {
    // The display stays as it is, but a display manager's session that
    // ended is asked for again.
    if (XdmcpSessionEnded())
      XdmcpReset();
    return nullptr;
  }
  logStep("Resetting X proxy...");
  removeXProxyResources();
  proxy.clientCount = 0;
  // The run's state goes; the meta display and what the servers and the
  // access lists hold stay for the rebuild.
  logStep("Removing xid's and X extensions...");
  logStep("Init default xids...");
  if (!resetDisplayContext(XDisplayReset::run))
    return outOfMemoryError();
  releaseFreedMemory();
  for (XProxyPort *port = proxy.listeners; port; port = port->next) {
    cancelOrder(port->readableOrder);
    cancelOrder(port->pendingAcceptOrder);
    port->readableOrder = port->pendingAcceptOrder = nullptr;
  }
  cancelOrder(proxy.idleOrder);
  proxy.idleOrder = nullptr;
  logStep("Resetting authorization...");
  ResetAuthorization();
  removeTemporaryAuthorizations();
  // A local server told to reset gets the whole delay before the heads are
  // rebuilt on it; otherwise a client that connects meanwhile ends the wait,
  // and is accepted as soon as the heads are rebuilt.
  bool serverResetting = false;
  if (proxy.sighupFlag) {
    proxy.sighupFlag = 0;
    if (proxy.localServerProcess) {
      sendProcessSignal(SIGHUP, proxy.localServerProcess);
      serverResetting = true;
    }
  }
  if (!proxy.exitReason) {
    logStep("Sleeping %d seconds...", static_cast<int>(proxy.resetDelay));
    if (sleepUnlessExit(static_cast<uint64_t>(proxy.resetDelay) * 1000, !serverResetting))
      logStep("A client is connecting: the reset goes on");
  }
  if (proxy.exitReason)
    return proxy.exitReason;
  proxy.resetCount++;
  newIdleOrder();
  for (XProxyPort *port = proxy.listeners; port; port = port->next) {
    if (!resetListenConnection(port->listener))
      return newError("Can't reset listening connections");
    newPortOrder(port);
  }
  char text[16];
  snprintf(text, sizeof text, "%u", static_cast<unsigned>(proxy.displayNumber));
  ResetHosts(text);
  XdmcpReset();
  return nullptr;
}

Error reinitXProxy() {
  if (Error e = resetXProxy())
    return e;
  if (!proxy.noReset) {
    if (Error e = setupXProxyDisplay(1))
      return e;
    if (Error e = setupXProxyRootWindows(0))
      return e;
    if (Error e = xeInitExtensions())
      return e;
  }
  openXServerConnectionPool();
  return nullptr;
}

void exitXProxy(const char *reason, int code) {
  logStep("Exiting: %s...", reason ? reason : "");
  closeXServerConnectionPool();
  for (int i = exitHookCount - 1; i >= 0; --i)
    if (ExitHook hook = proxy.exitHooks[i])
      hook(0);
  if (config.serverAuthorization && strcasecmp(config.serverAuthorization, "own") == 0)
    if (const char *file = getGeneratedAuthorizationFile())
      unlink(file);
  while (XProxyPort *port = proxy.listeners) {
    List<XProxyPort>::unlink(proxy.listeners, port);
    closeListenConnection(port->listener);
    free(port);
  }
  if (reason)
    logFatal("%s", reason);
  exit(code);
}
