// The extension registry and what the core asks of the extensions.
//
// Ownership: extension records live in the display context; each
// extension's own records are freed through the free functions below.
#pragma once

#include "Base/error.h"
#include "Proxy/records.h"

struct XExtensionRecord {
  const char *name;
  uint8_t nameLength;
  uint8_t majorOpcode;
  uint16_t version;
  uint8_t firstEvent;
  uint8_t eventCount;
  uint8_t firstError;
  uint8_t errorCount;
  uint16_t errorsSent;
  void (*reset)();
};

struct XDoubleBuffer;
struct XMultiBuffer;
struct XShmSegment;
struct XPicture;
struct XGlyphSet;
struct XPhotofloInfo;

Error xeInitExtensions();
void xeRemoveExtensions();
void xeRemoveExtension(XExtensionRecord *extension);
bool xeIsExtensionDeselected(const char *name);
XExtensionRecord *xeFindExtensionByName(const char *name, size_t length);
unsigned xeListExtensions(uint8_t *buffer, size_t *length);

const char *closeFenvoxStream(FenvoxStream *stream);
const char *mmInit(void *, void *);
const char *mmGetParameter(const char *key);

int tryXShmPutImage(XClient *client, XHead *head, uint32_t drawable, uint32_t gc, int x, int y,
                    unsigned width, unsigned height, unsigned depth, unsigned format,
                    const uint8_t *data, size_t size);
extern uint32_t shmPutImageMinSize;

// Releasing the extensions' records when their resource ids go.
void freeXDoubleBuffer(XDoubleBuffer *buffer);
void freeXMultiBuffer(XMultiBuffer *buffer);
void unreferenceXShmSegment(XShmSegment *segment);
void unreferenceXPicture(XPicture *picture);
void unuseXGlyphSet(XGlyphSet *glyphSet);
void freePhotofloInfo(XPhotofloInfo *photoflo);
