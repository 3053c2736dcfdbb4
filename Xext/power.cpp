// DPMS, FBPM and SCREEN-SAVER: the real server's power management and
// screen saver, which belong to it as a whole. Every request goes once over
// the client's first server connection as it came, but for the screen
// SCREEN-SAVER's requests name, which becomes the server screen of the
// first head of the first meta screen; the proxy answers the versions.
#include "Proxy/connections/responsepacket.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/context.h"
#include "Proxy/model/translate.h"
#include "Proxy/model/xscreen.h"
#include "Xext/modules.h"

#include <X11/X.h>

namespace {

namespace dpms = xext::dpms;
namespace fbpm = xext::fbpm;
namespace sgi = xext::sgiscreensaver;

// ---- DPMS ----

XStatus onDPMSReplyGetVersion(XResponseCall &call) {
  namespace r = dpms::GetVersionReply;
  return onXReplyModuleVersion(call, xeWordDPMS, r::serverMajorVersion, r::serverMinorVersion);
}

#define ONCE_ROW(space, request, name)                                                           \
  {.protocol = &space::request::row, .handler = forwardXRequestOnce, .reply = onXReplyByRow, .module = name}

// SelectInput and its event came with version 1.2, which the proxy does not
// offer.
const XRequestRow dpmsRows[] = {
    {.protocol = &dpms::GetVersion::row, .handler = forwardXRequestOnce, .reply = onDPMSReplyGetVersion,
     .module = "dpms"},
    ONCE_ROW(dpms, Capable, "dpms"),
    ONCE_ROW(dpms, GetTimeouts, "dpms"),
    ONCE_ROW(dpms, SetTimeouts, "dpms"),
    ONCE_ROW(dpms, Enable, "dpms"),
    ONCE_ROW(dpms, Disable, "dpms"),
    ONCE_ROW(dpms, ForceLevel, "dpms"),
    ONCE_ROW(dpms, Info, "dpms"),
};

void resetDPMS() { displayContext->extensions.moduleWords[xeWordDPMS] = 0; }

// ---- FBPM ----

XStatus onFBPMReplyGetVersion(XResponseCall &call) {
  namespace r = fbpm::GetVersionReply;
  return onXReplyModuleVersion(call, xeWordFBPM, r::serverMajorVersion, r::serverMinorVersion);
}

const XRequestRow fbpmRows[] = {
    {.protocol = &fbpm::GetVersion::row, .handler = forwardXRequestOnce, .reply = onFBPMReplyGetVersion,
     .module = "fbpm"},
    ONCE_ROW(fbpm, Capable, "fbpm"),
    ONCE_ROW(fbpm, Enable, "fbpm"),
    ONCE_ROW(fbpm, Disable, "fbpm"),
    ONCE_ROW(fbpm, ForceLevel, "fbpm"),
    ONCE_ROW(fbpm, Info, "fbpm"),
};

#undef ONCE_ROW

void resetFBPM() { displayContext->extensions.moduleWords[xeWordFBPM] = 0; }

// ---- SCREEN-SAVER ----

// A server reporting a version above the proxy's is answered the proxy's;
// a lower one passes.
XStatus onSgiReplyQueryVersion(XResponseCall &call) {
  namespace r = sgi::QueryVersionReply;
  return onXReplyModuleVersion(call, xeWordScreenSaver, r::serverMajorVersion, r::serverMinorVersion,
                               true);
}

// Whatever screen the client names, the saver is the server's.
XStatus onSgiToFirstHeadScreen(XCall &call) {
  static_assert(sgi::Enable::screen == sgi::Disable::screen, "both name the screen in one place");
  const XScreen *screen = getFirstXScreen();
  const XHead *head = screen ? screen->heads : nullptr;
  if (!head)
    return xFailed(BadImplementation, 0, "no X server");
  storeField<uint32_t>(call.request + sgi::Enable::screen, head->serverScreen);
  return forwardXRequestOnce(call);
}

const XRequestRow sgiRows[] = {
    {.protocol = &sgi::QueryVersion::row, .handler = forwardXRequestOnce, .reply = onSgiReplyQueryVersion,
     .module = "sgiscreensaver"},
    {.protocol = &sgi::Enable::row, .handler = onSgiToFirstHeadScreen, .reply = onXReplyByRow,
     .module = "sgiscreensaver"},
    {.protocol = &sgi::Disable::row, .handler = onSgiToFirstHeadScreen, .reply = onXReplyByRow,
     .module = "sgiscreensaver"},
};

const XProtocolModule *sgiModule() {
  static const XProtocolModule *module = findXProtocolModule("sgiscreensaver");
  return module;
}

// A head's root window arrives as its meta screen's.
XStatus onSgiScreenSaverEvent(XResponseCall &call) {
  static_assert(sgi::StartEvent::window == sgi::EndEvent::window, "both name the window in one place");
  uint8_t *event = call.message;
  if (!(event[0] & xSendEventBit))
    storeField<uint32_t>(event + sgi::StartEvent::window,
                         xid2client(loadField<uint32_t>(event + sgi::StartEvent::window), call.server));
  const char *format = xDispatch->eventSwapFormats[event[0] & 0x7f];
  forwardXEvent(call, event, call.length, format ? format : "bbsii", 0);
  return xOK;
}

void resetScreenSaver() { displayContext->extensions.moduleWords[xeWordScreenSaver] = 0; }

Error initDPMS(XExtensionRecord *extension) {
  return initXExtensionOfRows(extension, "DPMS", xeWordDPMS, dpmsRows, sizeof dpmsRows / sizeof dpmsRows[0], 0);
}

} // namespace

extern const XExtensionModule xeModuleDPMS{"DPMS", xeWordDPMS, initDPMS, resetDPMS};

namespace {

Error initFBPM(XExtensionRecord *extension) {
  return initXExtensionOfRows(extension, "FBPM", xeWordFBPM, fbpmRows, sizeof fbpmRows / sizeof fbpmRows[0], 0);
}

} // namespace

extern const XExtensionModule xeModuleFBPM{"FBPM", xeWordFBPM, initFBPM, resetFBPM};

namespace {

Error initScreenSaver(XExtensionRecord *extension) {
  const XProtocolModule *module = sgiModule();
  uint32_t events = module ? module->eventCount : 0;
  if (Error e = initXExtensionOfRows(extension, "SCREEN-SAVER", xeWordScreenSaver, sgiRows,
                              sizeof sgiRows / sizeof sgiRows[0], events))
    return e;
  for (uint32_t i = 0; i < events; ++i) {
    auto event = static_cast<uint8_t>(extension->firstEvent + i);
    xDispatch->eventHandlers[event] = onSgiScreenSaverEvent;
    xDispatch->eventSwapFormats[event] = module->events[i]->swapFormat;
  }
  extension->eventCount = static_cast<uint8_t>(events);
  return nullptr;
}

} // namespace

extern const XExtensionModule xeModuleScreenSaver{"SCREEN-SAVER", xeWordScreenSaver,
                                                  initScreenSaver, resetScreenSaver};
