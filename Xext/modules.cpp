// The table of the modules built, the extensions' resource types, and the
// stand-ins of the modules not built yet.
#include "Xext/modules.h"

#include "Proxy/model/resource.h"
#include "Xext/glx.h"
#include "Xext/xtest.h"

namespace {

const XExtensionModule builtModules[] = {
    {"BIG-REQUESTS", initXExtensionBigRequests},
    {"DOUBLE-BUFFER", initXExtensionDoubleBuffer},
    {"RENDER", initXExtensionRender},
    {"SHAPE", initXExtensionShape},
    {"SYNC", initXExtensionSync},
    {"XC-MISC", initXExtensionXCMisc},
    {"XINERAMA", initXExtensionXinerama},
    {"XKEYBOARD", initXExtensionKeyboard},
    {"XTEST", initXExtensionXTEST},
};

// The resource types of the extensions here free their records through the
// resource table; GLX registers its own.
void registerExtensionResourceTypes() {
  static constexpr struct {
    uint32_t type;
    ResourceFreeFunction free;
  } types[] = {
      {resourceShmSegment, freeResourceRecordAs<XShmSegment, unreferenceXShmSegment>},
      {resourceMultiBuffer, freeResourceRecordAs<XMultiBuffer, freeXMultiBuffer>},
      {resourcePicture, freeResourceRecordAs<XPicture, unreferenceXPicture>},
      {resourceGlyphSet, freeResourceRecordAs<XGlyphSet, unuseXGlyphSet>},
      {resourcePhotoflo, freeResourceRecordAs<XPhotofloInfo, freePhotofloInfo>},
  };
  for (const auto &t : types)
    setResourceTypeFunctions(t.type, {t.free, nullptr});
  registerXSyncResourceTypes();
  registerXDoubleBufferResourceType();
}

} // namespace

const XExtensionModules xeModules = {
    .modules = builtModules,
    .count = sizeof builtModules / sizeof builtModules[0],
    .registerResourceTypes = registerExtensionResourceTypes,
    .offerXTestByFakeInput = offerXTestByFakeInput,
    .probeGL = initXExtensionGLX,
};

const char *closeMultimediaStream(MultimediaStream *) { return nullptr; }
const char *mmInit(void *, void *) { return "Multimedia extension not built"; }
const char *mmGetParameter(const char *) { return nullptr; }

int tryXShmPutImage(XClient *, XHead *, uint32_t, uint32_t, int, int, unsigned, unsigned,
                    unsigned, unsigned, const uint8_t *, size_t) {
  return 0;
}

// No extension makes these records yet, so there is nothing to release.
void freeXMultiBuffer(XMultiBuffer *) {}
void unreferenceXShmSegment(XShmSegment *) {}
void freePhotofloInfo(XPhotofloInfo *) {}
