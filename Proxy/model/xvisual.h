// Visuals: the server screens' visuals, the visuals each meta screen offers,
// and what the proxy learns about GL and RENDER on a server screen.
//
// Ownership: visual arrays are plain heap arrays with a count. A head owns
// its serverVisuals and headVisuals, a meta screen its visuals; each array
// is freed with freeXVisuals, which also frees the correction tables of
// every element (a table shared by the green and blue channels once).
// copyXVisual gives the copy its own tables. Main thread only.
#pragma once

#include "Base/error.h"
#include "Proxy/wire/records.h"

#include <X11/Xlib.h>

#include <cstddef>
#include <cstdint>

struct _XDisplay;

// The GL attributes of a visual that has a GLX visual config.
struct XVisualGL {
  uint8_t rgba;
  uint8_t red, green, blue, alpha;
  uint8_t accumRed, accumGreen, accumBlue, accumAlpha;
  uint8_t bufferSize, depthSize, stencilSize, level;
  uint32_t xRenderable, renderType, doubleBuffer, stereo, auxBuffers, fbconfigId, drawableType;
  uint32_t caveat, transparentType, transparentRed, transparentGreen, transparentBlue;
  uint32_t transparentAlpha, transparentIndex, swapMethod, samples, sampleBuffers;
  uint32_t bindToTextureRGB, bindToTextureRGBA, bindToMipmap, bindToTargets;
  uint32_t optimalPbufferWidth, optimalPbufferHeight;
  uint32_t maxPbufferWidth, maxPbufferHeight, maxPbufferPixels;
  uint32_t visualSelectGroup, yInverted, floatComponents, sRGBCapable, colorSamples;
};

struct XCorrectionEntry {
  uint16_t value;
  double intensity; // 0..1
};

struct XCorrectionTable {
  XCorrectionEntry *entries;
  uint32_t count;
};

struct XVisual {
  uint32_t id;
  uint16_t colormapSize;
  uint8_t screen;
  uint8_t visualClass;
  uint8_t depth;
  uint8_t bitsPerRGB;
  uint8_t serverDefault;
  uint8_t doubleBufferCapable, doubleBufferLevel;
  uint32_t redMask, greenMask, blueMask;
  uint32_t redShift, greenShift, blueShift;
  uint32_t redBits, greenBits, blueBits;
  uint8_t overlayFormat; // 0, 16 or 32
  uint8_t transparentType;
  int16_t layer;
  uint32_t transparentValue;
  uint32_t renderFormat;
  uint8_t alphaBits;
  uint16_t glxVersion; // 0: no GL attributes
  XVisualGL gl;
  uint8_t matricesPresent;
  uint8_t correctionType;
  uint8_t correctionTableCount;
  uint32_t matrices[18];
  XCorrectionTable red, green, blue; // green and blue may be the red table
  uint32_t baseVisualId;
  uint8_t baseClass, baseDepth;
  uint32_t precisionMask;
  int32_t multiBuffersMono, multiBuffersStereo;
};

// ---- Records ----

void setXVisualRGBMasks(XVisual *visual, uint32_t red, uint32_t green, uint32_t blue);
Error copyXVisual(const XVisual *from, XVisual *to);
XVisual *duplicateXVisuals(const XVisual *visuals, uint32_t count);
void removeXVisualColorCorrection(XVisual *visual);
void freeXVisuals(XVisual *visuals, uint32_t count);
bool hasXVisualColorCorrection(const XVisual *visual);
bool sameXVisualColorCorrection(const XVisual *a, const XVisual *b);
constexpr uint32_t unusableVisualScore = 1000000;
uint32_t compareXVisuals(const XVisual *a, const XVisual *b, uint32_t screenVisualCount);
XVisual *findXVisual(const XScreen *screen, uint32_t id);
bool areXVisualIDsContiguous(const XVisual *visuals, uint32_t count);
const char *describeXVisualClass(int visualClass);
const char *describeXVisual(const XVisual *visual); // TempString, at most 299 characters

// ---- The server's visuals ----

Error getXVisuals(struct _XDisplay *display, int screen, XVisual **visuals, uint32_t *count);
Error setXVisuals(struct _XDisplay *display, uint32_t window, const XVisual *visuals,
                  uint32_t count);
void removeXStandardColormaps(struct _XDisplay *display, int screen);
bool getXVisualInfoByID(struct _XDisplay *display, int screen, uint32_t id, void *info);
// X library visual handles; the server visual's handle lives in a static
// record that the next call overwrites.
Visual *visualID2visual(uint32_t id);
Visual *getXVisualServerVisual(const XVisual *visual);

// Property parsers and builders, on items already taken out of the X
// library's property block (one 32-bit value per item whatever the format).
void applyXOverlayVisuals(XVisual *visuals, uint32_t count, const uint32_t *items,
                          size_t itemCount, int format);
void applyXColorMatrices(XVisual *visuals, uint32_t count, const uint32_t *items,
                         size_t itemCount, int format);
void applyXColorCorrection(XVisual *visuals, uint32_t count, const uint32_t *items,
                           size_t itemCount, int format);
// The XDCCC_LINEAR_RGB_CORRECTION items at format 16; false when no visual
// has a table at all (the property is then removed). `written` tells
// whether anything was built.
bool buildXColorCorrection(const XVisual *visuals, uint32_t count, uint16_t **items,
                           size_t *itemCount);
// GLX visual configs (`values` per config) and fbconfigs (`pairs` per one).
void applyGLXVisualConfigs(XVisual *visuals, uint32_t count, uint16_t glxVersion,
                           const uint32_t *configs, uint32_t configCount, uint32_t values);
void applyGLXFBConfigs(XVisual *visuals, uint32_t count, const uint32_t *fbconfigs,
                       uint32_t fbconfigCount, uint32_t pairs);
uint32_t xVisualTypeOfClass(int visualClass);

// ---- GL and RENDER capabilities ----

struct XPictureFormat {
  uint32_t id;
  uint8_t type;
  uint8_t depth;
  uint16_t screen;
  uint32_t colormap;
  uint8_t redBits, greenBits, blueBits, alphaBits;
  uint8_t redShift, greenShift, blueShift, alphaShift;
  uint32_t visuals[1000]; // zero-terminated
};

Error queryGLXVisualConfigs(struct _XDisplay *display, int screen, uint16_t *glxVersion,
                            uint32_t **configs, uint32_t *configCount, uint32_t *values,
                            uint32_t **fbconfigs, uint32_t *fbconfigCount, uint32_t *pairs);
uint32_t *convertXVisualsToGLConfigs(const XVisual *visuals, uint32_t count, bool visualConfigs,
                                     uint32_t *configCount, uint32_t *values);
void freeGLConfigs(uint32_t *block);
XPictureFormat *getXPictureFormats(struct _XDisplay *display, int *major, int *minor,
                                   uint32_t *count);
void freeXPictureFormats(XPictureFormat *formats);
// Parses a QueryPictFormats reply (header included); null when it is malformed.
XPictureFormat *parseXPictureFormats(const uint8_t *reply, size_t length, uint32_t *count);
// What a head's GL can do, as its probe measures it.
struct GLFeatures {
  uint16_t glxVersion;
  uint8_t directRendering;
  uint32_t maxViewportWidth, maxViewportHeight;
  uint32_t textureUnits;
  uint32_t textureLevels;
  uint32_t maxTextureWidth, maxTextureHeight;
  uint32_t lights, clipPlanes, drawBuffers, colorAttachments;
  char glVersion[80];
  char vendor[80];
  char renderer[80];
  char shadingLanguageVersion[80];
  char glExtensions[8192];
  char glxExtensions[2048];
  // The GLX vendor string the server itself reports, beside its GL vendor.
  char glxVendor[80];
};
void initGLFeatures(GLFeatures *features);
void finalizeGLFeatures(GLFeatures *features);
bool getGLFeatures(struct _XDisplay *display, int screen, GLFeatures *features);
// Copies `text` into `to` of `size` bytes; a text that does not fit is cut
// at its last blank so that no name is cut in two.
void copyCutAtBlank(char *to, size_t size, const char *text, size_t length);

// ---- Common visuals of the meta screens ----

Error adjustXVisuals();
Error adjustXHeadVisuals(XHead *head, XScreen *screen);
uint32_t scoreXVisualMatch(const XVisual *a, const XVisual *b, const XHead *head,
                           uint32_t screenVisualCount);
XVisual *findBestXVisualMatch(XVisual *a, XVisual *visuals, uint32_t count, const XHead *head,
                              uint32_t screenVisualCount, bool narrow);
int rateXDefaultVisual(const XScreen *screen, const XVisual *visual);
void setXHeadRootVisual(XHead *head);
void adjustXScreenColors(XScreen *screen);
Error adjustXDefaultColormaps();
Error createXHeadDefaultColormap(XHead *head);
// The visual a head uses for a screen visual (same index), or null.
XVisual *getXHeadVisual(const XHead *head, const XVisual *screenVisual);
