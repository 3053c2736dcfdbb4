#include "Proxy/wire/xprotocol.h"

#include "Base/base.h"
#include "Proxy/wire/swaplayouts.h"

#include <cstring>

// The messages whose layout depends on counts or a format byte inside
// them, with the special layout that converts them.
namespace {
namespace n = swaplayout;
constexpr XMessageKind request = XMessageKind::request, reply = XMessageKind::reply,
                       event = XMessageKind::event;
// GLX Render: its header and context tag, then the render commands.
constexpr char glxRenderFormat[] = "bbsiH7";
static_assert(n::glxRender == 7);
} // namespace

const XSwapOverride xSwapOverrides[] = {
    {request, "xproto", "ChangeProperty", swapLayoutFormat<n::changeProperty>},
    {reply, "xproto", "ListHosts", swapLayoutFormat<-n::listHosts>},
    {reply, "xproto", "ListFontsWithInfo", swapLayoutFormat<-n::listFontsWithInfo>},
    {reply, "xproto", "QueryFont", swapLayoutFormat<-n::queryFont>},
    {event, "xproto", "ClientMessage", swapLayoutFormat<n::clientMessage>},
    {reply, "xinput", "ListInputDevices", swapLayoutFormat<-n::listInputDevices>},
    {request, "xinput", "XIChangeHierarchy", swapLayoutFormat<n::changeHierarchy>},
    {reply, "xinput", "GetFeedbackControl", swapLayoutFormat<-n::inputFeedbacks>},
    {request, "xinput", "ChangeFeedbackControl", swapLayoutFormat<n::inputFeedbackControl>},
    {reply, "xinput", "QueryDeviceState", swapLayoutFormat<-n::inputStates>},
    {reply, "xinput", "GetDeviceControl", swapLayoutFormat<-n::inputDeviceControlState>},
    {request, "xinput", "ChangeDeviceControl", swapLayoutFormat<n::inputDeviceControl>},
    {request, "xinput", "ChangeDeviceProperty", swapLayoutFormat<n::inputChangeProperty>},
    {reply, "xinput", "GetDeviceProperty", swapLayoutFormat<-n::inputPropertyReply>},
    {request, "xinput", "SendExtensionEvent", swapLayoutFormat<n::inputSendEvent>},
    // Lists of fixed length the description gives as lists: buttons and
    // keys are bytes, the valuators after them 32-bit; the motion events'
    // times and axis values are 32-bit throughout.
    {event, "xinput", "DeviceStateNotify", "bbsibbbbbbbbbbbbiii"},
    {reply, "xinput", "GetDeviceMotionEvents", "bbsiibbbbbbbbbbbbbbbbbbbbI"},
    {reply, "xv", "QueryAdaptors", swapLayoutFormat<-n::queryAdaptors>},
    {request, "render", "AddGlyphs", swapLayoutFormat<n::addGlyphs>},
    {request, "render", "SetPictureFilter", swapLayoutFormat<n::setPictureFilter>},
    {request, "render", "CompositeGlyphs8", swapLayoutFormat<n::compositeGlyphs8>},
    {request, "render", "CompositeGlyphs16", swapLayoutFormat<n::compositeGlyphs16>},
    {request, "render", "CompositeGlyphs32", swapLayoutFormat<n::compositeGlyphs32>},
    {reply, "render", "QueryPictFormats", swapLayoutFormat<-n::queryPictFormats>},
    {reply, "sync", "ListSystemCounters", swapLayoutFormat<-n::listSystemCounters>},
    {request, "xkb", "SelectEvents", swapLayoutFormat<n::xkbSelectEvents>},
    {request, "xkb", "SetCompatMap", swapLayoutFormat<n::xkbCompatMap>},
    {request, "xkb", "SetDeviceInfo", swapLayoutFormat<n::xkbSetDeviceInfo>},
    {request, "xkb", "SetMap", swapLayoutFormat<n::xkbSetMap>},
    {request, "xkb", "SetNames", swapLayoutFormat<n::xkbSetNames>},
    {reply, "xkb", "GetCompatMap", swapLayoutFormat<-n::xkbCompatMap>},
    {reply, "xkb", "GetDeviceInfo", swapLayoutFormat<-n::xkbGetDeviceInfo>},
    {reply, "xkb", "GetKbdByName", swapLayoutFormat<-n::xkbGetKbdByName>},
    {reply, "xkb", "GetMap", swapLayoutFormat<-n::xkbGetMap>},
    {reply, "xkb", "GetNames", swapLayoutFormat<-n::xkbGetNames>},
    {reply, "xkb", "ListComponents", swapLayoutFormat<-n::xkbListComponents>},
    // GL commands, which the description gives as bytes.
    {request, "glx", "Render", glxRenderFormat},
    {request, "glx", "VendorPrivate", swapLayoutFormat<n::glxVendorPrivate>},
    {request, "glx", "VendorPrivateWithReply", swapLayoutFormat<n::glxVendorPrivate>},
};
const size_t xSwapOverrideCount = sizeof xSwapOverrides / sizeof xSwapOverrides[0];

const XProtocolModule *findXProtocolModule(const char *name) {
  for (uint32_t i = 0; i < xProtocolModuleCount; ++i)
    if (strcmp(xProtocolModules[i].name, name) == 0)
      return &xProtocolModules[i];
  return nullptr;
}

const XProtocolRequest *findXProtocolRequest(const XProtocolModule *module, uint8_t opcode) {
  if (!module)
    return nullptr;
  for (uint16_t i = 0; i < module->requestCount; ++i)
    if (module->requests[i]->opcode == opcode)
      return module->requests[i];
  return nullptr;
}

const XProtocolRequest *findXCoreRequest(uint8_t major) {
  static const XProtocolModule *const core = findXProtocolModule("xproto");
  return findXProtocolRequest(core, major);
}

const XProtocolMessage *findXCoreEvent(uint8_t number) {
  static const XProtocolModule *const core = findXProtocolModule("xproto");
  for (uint16_t i = 0; core && i < core->eventCount; ++i)
    if (core->events[i]->number == number)
      return core->events[i];
  return nullptr;
}

const XProtocolField *findXProtocolField(const XProtocolRequest *request, const char *name) {
  for (uint16_t i = 0; request && i < request->fieldCount; ++i)
    if (strcmp(request->fields[i].name, name) == 0)
      return &request->fields[i];
  return nullptr;
}

namespace {

uint32_t loadUnsigned(const uint8_t *p, uint8_t size) {
  switch (size) {
  case 1:
    return *p;
  case 2:
    return loadField<uint16_t>(p);
  case 4:
    return loadField<uint32_t>(p);
  default:
    return 0;
  }
}

} // namespace

bool isXRequestLengthValid(const XProtocolRequest *request, const uint8_t *bytes, uint32_t length) {
  if (length < request->fixedSize)
    return false;
  switch (request->lengthRule) {
  case XLengthRule::exact:
    return length == request->fixedSize;
  case XLengthRule::atLeast:
    return true;
  case XLengthRule::counted: {
    uint64_t items = loadUnsigned(bytes + request->countOffset, request->countSize);
    uint64_t total = request->fixedSize + items * request->itemSize;
    return length == ((total + 3) & ~uint64_t{3});
  }
  case XLengthRule::valueList: {
    uint32_t mask = loadUnsigned(bytes + request->maskOffset, request->maskSize);
    uint64_t total = request->fixedSize;
    // Only the bits set: this runs for every value-list request.
    for (uint32_t rest = mask; rest; rest &= rest - 1)
      total += getXValueSize(request, static_cast<uint32_t>(__builtin_ctz(rest)));
    return length == total;
  }
  }
  return false;
}

const char *findXSwapOverride(XMessageKind kind, const char *module, const char *name) {
  for (const XSwapOverride &o : xSwapOverrides)
    if (o.kind == kind && strcmp(o.module, module) == 0 && strcmp(o.name, name) == 0)
      return o.swapFormat;
  return nullptr;
}

const char *getXRequestSwapFormat(const XProtocolRequest *request, const char *module) {
  const char *special = findXSwapOverride(XMessageKind::request, module, request->name);
  return special ? special : request->swapFormat;
}

const char *getXReplySwapFormat(const XProtocolRequest *request, const char *module) {
  if (!request->reply)
    return nullptr;
  const char *special = findXSwapOverride(XMessageKind::reply, module, request->name);
  return special ? special : request->reply->swapFormat;
}
