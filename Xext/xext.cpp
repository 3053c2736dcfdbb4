// Stand-in until the registry lands: no extension is offered, so no client
// is shown one the proxy cannot serve.
#include "Xext/xext.h"

#include "Base/logging.h"
#include "Proxy/tandorparser.h"
#include "Xext/glx.h"

#include <strings.h>

uint32_t shmPutImageMinSize = 1;

Error xeInitExtensions() {
  // An extension whose initialisation fails is not offered; start-up goes on.
  if (!xeIsExtensionDeselected("GLX"))
    if (Error e = initXExtensionGLX())
      logProblem(e);
  return nullptr;
}
void xeRemoveExtensions() {}
void xeRemoveExtension(XExtensionRecord *) {}

bool xeIsExtensionDeselected(const char *name) {
  if (config.extensionChoiceCount == 0)
    return false;
  bool deselected = config.extensionChoices[0].enabled != 0;
  for (uint32_t i = 0; i < config.extensionChoiceCount; ++i)
    if (strcasecmp(config.extensionChoices[i].name, name) == 0)
      deselected = config.extensionChoices[i].enabled == 0;
  return deselected;
}

XExtensionRecord *xeFindExtensionByName(const char *, size_t) { return nullptr; }

unsigned xeListExtensions(uint8_t *, size_t *length) {
  *length = 0;
  return 0;
}

const char *closeFenvoxStream(FenvoxStream *) { return nullptr; }
const char *mmInit(void *, void *) { return "Multimedia extension not built"; }
const char *mmGetParameter(const char *) { return nullptr; }

int tryXShmPutImage(XClient *, XHead *, uint32_t, uint32_t, int, int, unsigned, unsigned,
                    unsigned, unsigned, const uint8_t *, size_t) {
  return 0;
}

// No extension makes these records yet, so there is nothing to release.
void freeXDoubleBuffer(XDoubleBuffer *) {}
void freeXMultiBuffer(XMultiBuffer *) {}
void unreferenceXShmSegment(XShmSegment *) {}
void unreferenceXPicture(XPicture *) {}
void unuseXGlyphSet(XGlyphSet *) {}
void freePhotofloInfo(XPhotofloInfo *) {}
