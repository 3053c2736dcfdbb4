// The table of the modules built, the extensions' resource types, and the
// stand-ins of the modules not built yet.
#include "Xext/modules.h"

#include "Proxy/connections/responsepacket.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/translate.h"
#include "Xext/glx.h"
#include "Xext/mbuf.h"
#include "Xext/xinput.h"
#include "Xext/xtest.h"

// Each module once, by the name of its entry in its own file.
#define ZELVO_EXTENSION_MODULES(X)                                                                 \
  X(BigRequests)                                                                                   \
  X(DoubleBuffer)                                                                                  \
  X(DPMS)                                                                                          \
  X(FBPM)                                                                                          \
  X(GenericEvent)                                                                                  \
  X(GLX)                                                                                           \
  X(MITScreenSaver)                                                                                \
  X(Shm)                                                                                           \
  X(MultiBuffering)                                                                                \
  X(Render)                                                                                        \
  X(ScreenSaver)                                                                                   \
  X(Shape)                                                                                         \
  X(SunAllPlanes)                                                                                  \
  X(Sync)                                                                                          \
  X(Multimedia)                                                                                    \
  X(XCMisc)                                                                                        \
  X(Xinerama)                                                                                      \
  X(Input)                                                                                         \
  X(Keyboard)                                                                                      \
  X(XTEST)                                                                                         \
  X(XVideo)                                                                                        \
  X(Print)                                                                                         \
  X(XIE)

#define ZELVO_DECLARE_MODULE(name) extern const XExtensionModule xeModule##name;
ZELVO_EXTENSION_MODULES(ZELVO_DECLARE_MODULE)
#undef ZELVO_DECLARE_MODULE

// GLX names its start in its own header and puts its reset in the record
// itself.
const XExtensionModule xeModuleGLX{"GLX", xeWordGLX, initXExtensionGLX, nullptr};

namespace {

#define ZELVO_MODULE_ENTRY(name) &xeModule##name,
const XExtensionModule *const builtModules[] = {ZELVO_EXTENSION_MODULES(ZELVO_MODULE_ENTRY)};
#undef ZELVO_MODULE_ENTRY

// The resource types of the extensions here free their records through the
// resource table.
void registerExtensionResourceTypes() {
  static constexpr struct {
    uint32_t type;
    ResourceFreeFunction free;
  } types[] = {
      {resourcePicture, freeResourceRecordAs<XPicture, unreferenceXPicture>},
      {resourceGlyphSet, freeResourceRecordAs<XGlyphSet, unuseXGlyphSet>},
      {resourcePhotoflo, freeResourceRecordAs<XPhotofloInfo, freePhotofloInfo>},
  };
  for (const auto &t : types)
    setResourceTypeFunctions(t.type, {t.free, nullptr});
  registerXSyncResourceTypes();
  registerXDoubleBufferResourceType();
  registerXMultiBufferResourceType();
  registerGLXResourceTypes();
}

} // namespace

const XExtensionModules xeModules = {
    .modules = builtModules,
    .count = sizeof builtModules / sizeof builtModules[0],
    .registerResourceTypes = registerExtensionResourceTypes,
    .offerXTestByFakeInput = offerXTestByFakeInput,
    .probeGL = probeGLXHeads,
};

XStatus onXReplyModuleVersion(XResponseCall &call, XExtensionModuleWord word, uint16_t majorAt,
                              uint16_t minorAt, bool capped) {
  auto *extension = fromWord<XExtensionRecord>(displayContext->extensions.moduleWords[word]);
  if (extension && call.length >= minorAt + 2u) {
    uint32_t server = loadField<uint16_t>(call.message + majorAt) * 64u +
                      loadField<uint16_t>(call.message + minorAt);
    if (!capped || server > extension->version) {
      storeField<uint16_t>(call.message + majorAt, static_cast<uint16_t>(extension->version >> 6));
      storeField<uint16_t>(call.message + minorAt, static_cast<uint16_t>(extension->version & 63));
    }
  }
  return onXReplyByRow(call);
}

XStatus settleXCreation(XCall &call, uint32_t id, bool written, XStatus status) {
  if (!written) {
    FreeResource(id, 0);
    return status;
  }
  keepXCreationRecord(call.connection, id);
  return xOK;
}

XStatus forwardXIdError(XResponseCall &call, const char *name, const char *swapFormat) {
  namespace e = xproto::RequestError;
  uint8_t *error = call.message;
  error[e::majorOpcode] = majorOpcode2client(error[e::majorOpcode]);
  uint32_t value = loadField<uint32_t>(error + e::badValue);
  if (call.server)
    value = xid2client(value, call.server);
  storeField<uint32_t>(error + e::badValue, value);
  traceXError(call, error, "%s 0x%x", name, value);
  forwardXError(call, error, swapFormat);
  return xOK;
}

Error initXExtensionOfRows(XExtensionRecord *extension, const char *name, XExtensionModuleWord word,
                           const XRequestRow *rows, size_t count, uint32_t events) {
  if (Error e = xeInitExtension(extension, name, events, 0))
    return e;
  registerXExtensionRows(extension->majorOpcode, rows, count);
  displayContext->extensions.moduleWords[word] = toWord(extension);
  return nullptr;
}

void xeClientGone(XClient *client, bool kept) {
  xinputClientGone(client, kept);
  glxFreeClient(client);
  multimediaClientGone(client);
}
