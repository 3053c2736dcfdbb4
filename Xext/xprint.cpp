// XpExtension: print contexts, jobs and their attributes are the real
// server's as a whole, so every request goes once over the client's server
// connection with its ids as the first head of the first meta screen sees
// them, and replies and events give them back in the client's view. The
// proxy keeps no print state of its own; it answers the version.
#include "Proxy/connections/responsepacket.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/translate.h"
#include "Proxy/model/xclient.h"
#include "Proxy/wire/byteswap.h"
#include "Proxy/model/xscreen.h"
#include "Xext/modules.h"

#include <X11/X.h>

namespace {

namespace p = xext::xprint;

XExtensionRecord *record() {
  return fromWord<XExtensionRecord>(displayContext->extensions.moduleWords[xeWordPrint]);
}

const XHead *firstHead() {
  const XScreen *screen = getFirstXScreen();
  return screen ? screen->heads : nullptr;
}

// A context exists once on the server, under the id the first head gives it.
uint32_t context2server(uint32_t id, const XHead *head) {
  return id ? xid2server(id, resourceExtensionObject, head) : 0;
}

// Once, to the first head: the row's window and drawable fields, and the
// print context at `contextAt` (0: none), translated for it.
XStatus forwardForFirstHead(XCall &call, uint16_t contextAt) {
  const XHead *head = firstHead();
  if (!call.connection || !head)
    return xFailed(BadImplementation, 0, "no X server");
  XStatus status;
  uint8_t *copy = writeXRequestForHead(call, head, &status);
  if (copy && contextAt && contextAt + 4u <= call.length)
    storeField<uint32_t>(copy + contextAt, context2server(loadField<uint32_t>(copy + contextAt), head));
  return status;
}

// Every request that names a context names it at the same place.
constexpr uint16_t contextAt = p::PrintSetContext::context;
static_assert(p::CreateContext::contextId == contextAt && p::PrintDestroyContext::context == contextAt &&
                  p::PrintGetDocumentData::context == contextAt && p::PrintSelectInput::context == contextAt &&
                  p::PrintInputSelected::context == contextAt && p::PrintGetAttributes::context == contextAt &&
                  p::PrintSetAttributes::context == contextAt && p::PrintGetOneAttributes::context == contextAt &&
                  p::PrintGetPageDimensions::context == contextAt &&
                  p::PrintSetImageResolution::context == contextAt &&
                  p::PrintGetImageResolution::context == contextAt,
              "the print requests name their context in one place");

XStatus onPrintNamingContext(XCall &call) { return forwardForFirstHead(call, contextAt); }

// The document's drawable as the first head draws it (a back buffer's
// shown side among them).
XStatus onPrintPutDocumentData(XCall &call) {
  namespace d = p::PrintPutDocumentData;
  const XHead *head = firstHead();
  if (!call.connection || !head)
    return xFailed(BadImplementation, 0, "no X server");
  XStatus status;
  if (uint8_t *copy = writeXRequest(call.connection, call.request, call.length, &status))
    storeField<uint32_t>(copy + d::drawable, drawable2server(loadField<uint32_t>(call.request + d::drawable), head));
  return status;
}
XStatus onPrintNamingNoContext(XCall &call) { return forwardForFirstHead(call, 0); }

// The protocol names no context here (the client's current one counts);
// an 8-byte form that names one at the usual place is taken too.
XStatus onPrintGetScreenOfContext(XCall &call) {
  if (call.length != p::PrintGetScreenOfContext::size && call.length != contextAt + 4u)
    return xFailed(BadLength, call.length);
  // The row's format knows the short form only.
  if (call.length > contextAt && call.client && call.client->decoder.swapped)
    swapf("bbbbi", call.request, call.request + call.length);
  return forwardForFirstHead(call, call.length > contextAt ? contextAt : 0);
}

XStatus onPrintReplyQueryVersion(XResponseCall &call) {
  namespace r = p::PrintQueryVersionReply;
  return onXReplyModuleVersion(call, xeWordPrint, r::majorVersion, r::minorVersion);
}

XStatus onPrintReplyGetContext(XResponseCall &call) {
  namespace r = p::PrintGetContextReply;
  if (call.server && call.length >= r::size)
    storeField<uint32_t>(call.message + r::context, xid2client(loadField<uint32_t>(call.message + r::context),
                                                               call.server));
  return onXReplyByRow(call);
}

// The printers' records follow the reply's head, each a 32-bit length and
// its name, then a 32-bit length and its description, both padded to 4;
// for a client of the other byte order the lengths are converted here, as
// the reply's format covers its head only.
XStatus onPrintReplyGetPrinterList(XResponseCall &call) {
  namespace r = p::PrintGetPrinterListReply;
  if (call.client && call.client->decoder.swapped && call.length >= r::size) {
    uint32_t count = loadField<uint32_t>(call.message + r::listCount);
    uint32_t at = r::size;
    for (uint32_t i = 0; i < 2 * count && at + sizeof(uint32_t) <= call.length; ++i) {
      uint32_t length = loadField<uint32_t>(call.message + at);
      swapf(p::PRINTER::swapFormat, call.message + at, call.message + at + sizeof(uint32_t));
      if (length > call.length)
        break;
      at += sizeof(uint32_t) + ((length + 3) & ~3u);
    }
  }
  return onXReplyByRow(call);
}

// Each server screen's root comes back as its meta screen's.
XStatus onPrintReplyQueryScreens(XResponseCall &call) {
  namespace r = p::PrintQueryScreensReply;
  if (call.server && call.length >= r::size) {
    uint32_t count = loadField<uint32_t>(call.message + r::listCount);
    uint32_t room = (call.length - r::size) / 4;
    for (uint32_t i = 0; i < count && i < room; ++i) {
      uint8_t *root = call.message + r::size + 4 * i;
      storeField<uint32_t>(root, xid2client(loadField<uint32_t>(root), call.server));
    }
  }
  return onXReplyByRow(call);
}

#define PRINT_ROW(request, run, answer)                                                                  \
  {.protocol = &p::request::row, .handler = run, .reply = answer, .module = "xprint"}

const XRequestRow printRows[] = {
    PRINT_ROW(PrintQueryVersion, onPrintNamingNoContext, onPrintReplyQueryVersion),
    PRINT_ROW(PrintGetPrinterList, onPrintNamingNoContext, onPrintReplyGetPrinterList),
    PRINT_ROW(CreateContext, onPrintNamingContext, nullptr),
    PRINT_ROW(PrintSetContext, onPrintNamingContext, nullptr),
    PRINT_ROW(PrintGetContext, onPrintNamingNoContext, onPrintReplyGetContext),
    PRINT_ROW(PrintDestroyContext, onPrintNamingContext, nullptr),
    {.protocol = &p::PrintGetScreenOfContext::row, .handler = onPrintGetScreenOfContext, .reply = onXReplyByRow,
     .ownLengthCheck = true, .module = "xprint"},
    PRINT_ROW(PrintStartJob, onPrintNamingNoContext, nullptr),
    PRINT_ROW(PrintEndJob, onPrintNamingNoContext, nullptr),
    PRINT_ROW(PrintStartDoc, onPrintNamingNoContext, nullptr),
    PRINT_ROW(PrintEndDoc, onPrintNamingNoContext, nullptr),
    PRINT_ROW(PrintPutDocumentData, onPrintPutDocumentData, nullptr),
    PRINT_ROW(PrintGetDocumentData, onPrintNamingContext, onXReplyByRow),
    PRINT_ROW(PrintStartPage, onPrintNamingNoContext, nullptr),
    PRINT_ROW(PrintEndPage, onPrintNamingNoContext, nullptr),
    PRINT_ROW(PrintSelectInput, onPrintNamingContext, nullptr),
    PRINT_ROW(PrintInputSelected, onPrintNamingContext, onXReplyByRow),
    PRINT_ROW(PrintGetAttributes, onPrintNamingContext, onXReplyByRow),
    PRINT_ROW(PrintSetAttributes, onPrintNamingContext, nullptr),
    PRINT_ROW(PrintGetOneAttributes, onPrintNamingContext, onXReplyByRow),
    PRINT_ROW(PrintRehashPrinterList, onPrintNamingNoContext, nullptr),
    PRINT_ROW(PrintGetPageDimensions, onPrintNamingContext, onXReplyByRow),
    PRINT_ROW(PrintQueryScreens, onPrintNamingNoContext, onPrintReplyQueryScreens),
    PRINT_ROW(PrintSetImageResolution, onPrintNamingContext, onXReplyByRow),
    PRINT_ROW(PrintGetImageResolution, onPrintNamingContext, onXReplyByRow),
};

#undef PRINT_ROW

// ---- Events and errors ----

const XProtocolModule *printModule() {
  static const XProtocolModule *module = findXProtocolModule("xprint");
  return module;
}

// Both events carry their context in one place.
XStatus onPrintEvent(XResponseCall &call) {
  static_assert(p::NotifyEvent::context == p::AttributNotifyEvent::context, "one place for the context");
  uint8_t *event = call.message;
  if (!(event[0] & xSendEventBit) && call.server)
    storeField<uint32_t>(event + p::NotifyEvent::context,
                         xid2client(loadField<uint32_t>(event + p::NotifyEvent::context), call.server));
  const char *format = xDispatch->eventSwapFormats[event[0] & 0x7f];
  forwardXEvent(call, event, call.length, format ? format : "bbsi", 0);
  return xOK;
}

// The third error, which the protocol description lacks, follows its two.
struct ErrorRow {
  const char *name;
  const char *trace;
};
constexpr ErrorRow errorRows[] = {{"XPrintBadContext", "XPrintBadContext 0x%x"},
                                  {"XPrintBadSequence", "XPrintBadSequence 0x%x"},
                                  {"XPrintBadResourceID", "XPrintBadResourceID 0x%x"}};
constexpr uint32_t printBadSequence = 1;

// The bad value is traced as the server sent it; an id the proxy made
// (a context, a resource) reaches the client as the client's.
XStatus onPrintError(XResponseCall &call) {
  uint8_t *error = call.message;
  namespace e = xproto::RequestError;
  XExtensionRecord *extension = record();
  uint32_t index = extension ? static_cast<uint32_t>(error[e::errorCode] - extension->firstError) : 0;
  if (!extension || index >= sizeof errorRows / sizeof errorRows[0])
    return onXErrorUnsupported(call);
  error[e::majorOpcode] = majorOpcode2client(error[e::majorOpcode]);
  uint32_t value = loadField<uint32_t>(error + e::badValue);
  traceXError(call, error, errorRows[index].trace, value);
  if (index != printBadSequence && call.server)
    storeField<uint32_t>(error + e::badValue, xid2client(value, call.server));
  forwardXError(call, error, xErrorSwapFormat);
  return xOK;
}

void resetPrint() { displayContext->extensions.moduleWords[xeWordPrint] = 0; }

Error initPrint(XExtensionRecord *extension) {
  const XProtocolModule *module = printModule();
  uint32_t events = module ? module->eventCount : 0;
  constexpr uint32_t errors = sizeof errorRows / sizeof errorRows[0];
  if (Error e = xeInitExtension(extension, "XpExtension", events, errors))
    return e;
  registerXExtensionRows(extension->majorOpcode, printRows, sizeof printRows / sizeof printRows[0]);
  for (uint32_t i = 0; i < events; ++i) {
    auto code = static_cast<uint8_t>(extension->firstEvent + extension->eventCount);
    xDispatch->eventHandlers[code] = onPrintEvent;
    xDispatch->eventSwapFormats[code] = module->events[i]->swapFormat;
    extension->eventCount++;
  }
  for (const ErrorRow &row : errorRows) {
    auto code = static_cast<uint8_t>(extension->firstError + extension->errorCount);
    xDispatch->errorHandlers[code] = onPrintError;
    xDispatch->errorNames[code] = row.name;
    extension->errorCount++;
  }
  displayContext->extensions.moduleWords[xeWordPrint] = toWord(extension);
  return nullptr;
}

} // namespace

extern const XExtensionModule xeModulePrint{"XpExtension", xeWordPrint, initPrint, resetPrint};
