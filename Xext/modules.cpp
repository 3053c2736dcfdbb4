// The table of the modules built, the extensions' resource types, and the
// stand-ins of the modules not built yet.
#include "Xext/modules.h"

#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"
#include "Xext/glx.h"
#include "Xext/mbuf.h"
#include "Xext/xinput.h"
#include "Xext/xtest.h"

namespace {

const XExtensionModule builtModules[] = {
    {"BIG-REQUESTS", initXExtensionBigRequests},
    {"DOUBLE-BUFFER", initXExtensionDoubleBuffer},
    {"DPMS", initXExtensionDPMS},
    {"FBPM", initXExtensionFBPM},
    {"Generic Event Extension", initXExtensionGenericEvent},
    {"GLX", initXExtensionGLX},
    {"MIT-SCREEN-SAVER", initXExtensionMITScreenSaver},
    {"MIT-SHM", initXExtensionShm},
    {"Multi-Buffering", initXExtensionMultiBuffering},
    {"RENDER", initXExtensionRender},
    {"SCREEN-SAVER", initXExtensionScreenSaver},
    {"SHAPE", initXExtensionShape},
    {"SUN_ALLPLANES", initXExtensionSunAllPlanes},
    {"SYNC", initXExtensionSync},
    {"VORLANE MULTIMEDIA", initXExtensionMultimedia},
    {"XC-MISC", initXExtensionXCMisc},
    {"XINERAMA", initXExtensionXinerama},
    {"XInputExtension", initXExtensionInput},
    {"XKEYBOARD", initXExtensionKeyboard},
    {"XTEST", initXExtensionXTEST},
    {"XVideo", initXExtensionXVideo},
    {"XpExtension", initXExtensionPrint},
    {"XIE", initXExtensionXIE},
};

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

Error initXExtensionOfRows(XExtensionRecord *extension, const char *name, void (*reset)(),
                           XExtensionModuleWord word, const XRequestRow *rows, size_t count,
                           uint32_t events) {
  extension->reset = reset;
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
