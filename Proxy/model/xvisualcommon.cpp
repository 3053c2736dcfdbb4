// The visuals a meta screen offers (those all its heads can show), the
// visual that carries each of them on every head, the screen's default
// visual, black and white pixels, and a default colormap on every head.
#include "Proxy/model/xvisual.h"

#include "Base/base.h"
#include "Base/logging.h"
#include "Proxy/model/colormap.h"
#include "Proxy/model/emulation.h"
#include "Proxy/model/translate.h"
#include "Proxy/model/xdisplay.h"
#include "Proxy/model/context.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xserver.h"
#include "Proxy/config/settings.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

namespace {

bool visualDetails() { return (proxy.logDetails & logDetailVisuals) != 0; }

uint32_t indexOf(const XScreen *screen, const XVisual *visual) {
  return static_cast<uint32_t>(visual - screen->visuals);
}

} // namespace

XVisual *findXVisual(const XScreen *screen, uint32_t id) {
  if (!screen || !screen->visuals || !screen->visualCount)
    return nullptr;
  if (screen->visualIdsContiguous) {
    uint32_t first = screen->visuals[0].id;
    if (id < first || id - first >= screen->visualCount)
      return nullptr;
    return &screen->visuals[id - first];
  }
  for (uint32_t i = screen->visualCount; i-- > 0;)
    if (screen->visuals[i].id == id)
      return &screen->visuals[i];
  return nullptr;
}

XVisual *getXHeadVisual(const XHead *head, const XVisual *screenVisual) {
  const XScreen *screen = head->screen;
  if (!screen || !screenVisual || !head->headVisuals || !screen->visuals)
    return nullptr;
  uint32_t i = indexOf(screen, screenVisual);
  return i < head->headVisualCount ? &head->headVisuals[i] : nullptr;
}

uint32_t scoreXVisualMatch(const XVisual *a, const XVisual *b, const XHead *,
                           uint32_t screenVisualCount) {
  if (a->depth != b->depth)
    return unusableVisualScore;
  uint32_t score = compareXVisuals(a, b, screenVisualCount);
  if (score >= unusableVisualScore)
    return unusableVisualScore;
  if (xeIsExtensionDeselected("GLX"))
    return score;
  if (a->glxVersion && b->glxVersion) {
    const XVisualGL &x = a->gl, &y = b->gl;
    if (x.rgba != y.rgba || x.level != y.level || x.stereo != y.stereo)
      return unusableVisualScore;
    if (x.doubleBuffer != y.doubleBuffer)
      score += 10;
    const uint8_t colours[][2] = {{x.red, y.red},           {x.green, y.green},
                                  {x.blue, y.blue},         {x.alpha, y.alpha},
                                  {x.accumRed, y.accumRed}, {x.accumGreen, y.accumGreen},
                                  {x.accumBlue, y.accumBlue}, {x.accumAlpha, y.accumAlpha}};
    for (auto &c : colours) {
      if (c[0] > c[1])
        return unusableVisualScore;
      if (c[0] < c[1])
        score += 5;
    }
    const uint32_t buffers[][2] = {{x.depthSize, y.depthSize},
                                   {x.stencilSize, y.stencilSize},
                                   {x.auxBuffers, y.auxBuffers},
                                   {x.sampleBuffers, y.sampleBuffers},
                                   {x.samples, y.samples}};
    for (auto &c : buffers)
      score += c[0] > c[1] ? 100 : c[0] < c[1] ? 5 : 0;
  } else if (a->glxVersion) {
    if (proxy.clientCount > 0)
      return unusableVisualScore;
    score += 500000;
  } else if (b->glxVersion) {
    score += 5;
  }
  return std::min(score, unusableVisualScore);
}

XVisual *findBestXVisualMatch(XVisual *a, XVisual *visuals, uint32_t count, const XHead *head,
                              uint32_t screenVisualCount, bool narrow) {
  XVisual *best = nullptr;
  uint32_t bestScore = unusableVisualScore;
  for (uint32_t i = count; i-- > 0;) {
    uint32_t score = scoreXVisualMatch(a, &visuals[i], head, screenVisualCount);
    if (score < bestScore) {
      bestScore = score;
      best = &visuals[i];
      if (score == 0)
        break;
    }
  }
  if (!best || !narrow)
    return best;
  const XVisual &b = *best;
  a->colormapSize = std::min(a->colormapSize, b.colormapSize);
  a->bitsPerRGB = std::min(a->bitsPerRGB, b.bitsPerRGB);
  if ((a->visualClass == TrueColor || a->visualClass == DirectColor) && a->redBits > b.redBits &&
      a->greenBits >= b.greenBits && a->blueBits >= b.blueBits)
    setXVisualRGBMasks(a, b.redMask, b.greenMask, b.blueMask);
  if (a->doubleBufferCapable && b.doubleBufferCapable)
    a->doubleBufferLevel = std::min(a->doubleBufferLevel, b.doubleBufferLevel);
  else
    a->doubleBufferCapable = a->doubleBufferLevel = 0;
  if (a->glxVersion && b.glxVersion) {
    XVisualGL &x = a->gl;
    const XVisualGL &y = b.gl;
    x.doubleBuffer = std::min(x.doubleBuffer, y.doubleBuffer);
    x.stereo = std::min(x.stereo, y.stereo);
    x.auxBuffers = std::min(x.auxBuffers, y.auxBuffers);
    uint8_t *mine[] = {&x.red,        &x.green,     &x.blue,       &x.alpha,
                       &x.accumRed,   &x.accumGreen, &x.accumBlue, &x.accumAlpha,
                       &x.bufferSize, &x.depthSize,  &x.stencilSize};
    const uint8_t *theirs[] = {&y.red,        &y.green,     &y.blue,       &y.alpha,
                               &y.accumRed,   &y.accumGreen, &y.accumBlue, &y.accumAlpha,
                               &y.bufferSize, &y.depthSize,  &y.stencilSize};
    for (size_t i = 0; i < std::size(mine); ++i)
      *mine[i] = std::min(*mine[i], *theirs[i]);
  } else {
    a->glxVersion = 0;
    a->gl = XVisualGL{};
  }
  if (!sameXVisualColorCorrection(a, &b))
    removeXVisualColorCorrection(a);
  return best;
}

int rateXDefaultVisual(const XScreen *screen, const XVisual *visual) {
  if (const XHead *colour = screen->colorHead)
    if (const XVisual *v = getXHeadVisual(colour, visual); v && v->serverDefault)
      return 0;
  for (const XHead *h = screen->heads; h; h = h->next)
    if (h != screen->colorHead)
      if (const XVisual *v = getXHeadVisual(h, visual); v && v->serverDefault)
        return 1;
  return visual == screen->visuals ? 2 : 3;
}

Error adjustXHeadVisuals(XHead *head, XScreen *screen) {
  freeXVisuals(head->headVisuals, head->headVisualCount);
  head->headVisuals = nullptr;
  head->headVisualCount = 0;
  auto *visuals =
      static_cast<XVisual *>(calloc(screen->visualCount ? screen->visualCount : 1, sizeof(XVisual)));
  if (!visuals)
    return outOfMemoryError();
  for (uint32_t i = 0; i < screen->visualCount; ++i) {
    XVisual *match = findBestXVisualMatch(&screen->visuals[i], head->serverVisuals,
                                          head->serverVisualCount, head, screen->visualCount, false);
    Error e = match ? copyXVisual(match, &visuals[i])
                    : newError("Display %s has no visual %s - Make sure the common visuals are "
                                "specified in your configuration",
                                head->displayName, describeXVisual(&screen->visuals[i]));
    if (e) {
      freeXVisuals(visuals, i);
      return e;
    }
    if (visualDetails())
      logInfo("visual #%u = %s", screen->visuals[i].id, describeXVisual(&visuals[i]));
  }
  head->headVisuals = visuals;
  head->headVisualCount = screen->visualCount;
  return nullptr;
}

namespace {

Error adjustScreenVisuals(XScreen *screen) {
  XHead *colour = screen->colorHead ? screen->colorHead : screen->heads;
  freeXVisuals(screen->visuals, screen->visualCount);
  screen->visuals = nullptr;
  screen->visualCount = 0;
  screen->rootVisual = nullptr;
  if (!colour || !colour->serverVisuals)
    return newError("No visuals left after adjusting - Maybe color tag not set to the screen "
                     "with the least significant visual bits");
  screen->visuals = duplicateXVisuals(colour->serverVisuals, colour->serverVisualCount);
  if (!screen->visuals)
    return outOfMemoryError();
  screen->visualCount = colour->serverVisualCount;
  for (uint32_t i = 0; i < screen->visualCount; ++i)
    screen->visuals[i].screen = static_cast<uint8_t>(screen->number);

  for (XHead *h = screen->heads; h; h = h->next) {
    if (!h->display)
      continue;
    for (uint32_t i = 0; i < screen->visualCount;) {
      XVisual *v = &screen->visuals[i];
      if (findBestXVisualMatch(v, h->serverVisuals, h->serverVisualCount, h, screen->visualCount,
                               true)) {
        ++i;
        continue;
      }
      logXHint("No %s at %s", describeXVisual(v), describeXHead(h));
      removeXVisualColorCorrection(v);
      memmove(v, v + 1, (screen->visualCount - i - 1) * sizeof *v);
      --screen->visualCount;
    }
  }
  if (!screen->visualCount)
    return newError("No visuals left after adjusting - Maybe color tag not set to the screen "
                     "with the least significant visual bits");

  for (XHead *h = screen->heads; h; h = h->next)
    if (h->display)
      if (Error e = adjustXHeadVisuals(h, screen))
        return e;

  int best = 4;
  for (uint32_t i = screen->visualCount; i-- > 0;) {
    int rating = rateXDefaultVisual(screen, &screen->visuals[i]);
    if (rating < best) {
      best = rating;
      screen->rootVisual = &screen->visuals[i];
    }
  }
  if (!screen->rootVisual)
    return newError("No default visual found");

  if (colour->server && colour->server->emulateDoubleBuffer)
    for (uint32_t i = 0; i < screen->visualCount; ++i) {
      XVisual &v = screen->visuals[i];
      v.doubleBufferCapable = v.multiBuffersMono >= 0 ? 1 : 0;
      v.doubleBufferLevel = v.multiBuffersMono >= 0 ? 255 : 0;
    }

  if (visualDetails())
    for (uint32_t i = 0; i < screen->visualCount; ++i) {
      XVisual *v = &screen->visuals[i];
      logInfo("%s%s", describeXVisual(v), v == screen->rootVisual ? " [default]" : "");
      for (XHead *h = screen->heads; h; h = h->next)
        if (const XVisual *hv = getXHeadVisual(h, v))
          logInfo("  %s@%s", describeXVisual(hv), describeXHead(h));
    }
  return nullptr;
}

} // namespace

Error adjustXVisuals() {
  for (XScreen *s = displayContext->screens; s; s = s->next)
    for (XHead *h = s->heads; h; h = h->next)
      if (h->display && !h->serverVisuals) {
        logStep("Querying visuals of %s...", describeXHead(h));
        if (Error e = getXVisuals(h->display, static_cast<int>(h->serverScreen), &h->serverVisuals,
                                  &h->serverVisualCount))
          return e;
        if (Error e = addXHeadEmulatedVisuals(h))
          return e;
      }
  logStep("Adjusting visuals...");
  for (XScreen *s = displayContext->screens; s; s = s->next)
    if (Error e = adjustScreenVisuals(s))
      return e;
  return nullptr;
}

void setXHeadRootVisual(XHead *head) {
  const XVisual *v = head->screen ? getXHeadVisual(head, head->screen->rootVisual) : nullptr;
  if (!v)
    return;
  head->rootVisualId = v->baseVisualId ? v->baseVisualId : v->id;
  head->depth = v->baseVisualId ? v->baseDepth : v->depth;
}

namespace {

// Pixels between a head and its meta screen: the screen's visuals are the
// head's own server visuals narrowed, so a pixel means the same on both
// unless the masks differ, which the visual match never allows for the
// classes with masks.
uint32_t pixelToHead(const XHead *, uint32_t pixel) { return pixel; }
uint32_t pixelToScreen(const XHead *, uint32_t pixel) { return pixel; }

} // namespace

namespace {

void logBlackAndWhite(const XScreen *screen, const XHead *source, uint32_t colormap) {
  if (!visualDetails())
    return;
  logInfo("BlackPixel = 0x%x (meta %d, from %s, cmap 0x%x)", screen->blackPixel,
          static_cast<int>(screen->number), describeXHead(source), colormap);
  logInfo("WhitePixel = 0x%x (meta %d, from %s, cmap 0x%x)", screen->whitePixel,
          static_cast<int>(screen->number), describeXHead(source), colormap);
}

// Black and white as the proxy's own read-only cells of the screen's
// emulated default colormap; the first two cells stand in while that
// colormap does not exist yet (or has no room).
void allocEmulatedBlackAndWhite(XScreen *screen) {
  screen->blackPixel = 0;
  screen->whitePixel = 1;
  XColormap *colormap = findXColormap(screen->defaultColormap);
  if (!colormap || !colormap->emulation)
    return;
  XColorItem black{0, 0, 0, 0, DoRed | DoGreen | DoBlue};
  XColorItem white{0, 0xffff, 0xffff, 0xffff, DoRed | DoGreen | DoBlue};
  if (!emulateXAllocColor(colormap->emulation, 0, &black) ||
      !emulateXAllocColor(colormap->emulation, 0, &white))
    return;
  for (const XColorItem &c : {black, white})
    setRGB16(colormap, c.pixel, c.red, c.green, c.blue, c.flags);
  screen->blackPixel = black.pixel;
  screen->whitePixel = white.pixel;
}

// Every allocated cell of the emulated table in the head's server
// colormap: emulated pixel i is the server pixel with index i in every
// channel.
void storeEmulatedCells(const XColormap *colormap, const XHead *head, uint32_t serverColormap) {
  const XEmulatedColormap *state = colormap->emulation;
  std::vector<XColor> colours;
  for (uint32_t i = 0; i < emulatedCellCount; ++i) {
    const XEmulatedCell &cell = state->cells[i];
    if (cell.type == emulatedCellFree)
      continue;
    XColor c{};
    c.pixel = pixel2server(i, colormap->visual, head);
    c.red = cell.red, c.green = cell.green, c.blue = cell.blue;
    c.flags = DoRed | DoGreen | DoBlue;
    colours.push_back(c);
  }
  if (!colours.empty())
    XStoreColors(head->display, serverColormap, colours.data(), static_cast<int>(colours.size()));
}

// The default colormap of a head that carries the screen's root visual by
// an emulation: a server colormap on the head's base visual. On the colour
// head it comes with the screen's one cell table, which gives black and
// white; the other heads get the colours of the proxy's copy later.
Error createEmulatedDefaultColormap(XHead *head, const XVisual *headVisual) {
  XScreen *screen = head->screen;
  auto made = std::make_unique<XEmulatedColormap>();
  if (Error e = emulateXCreateColormap(head->display, head->serverRoot, headVisual, made.get()))
    return e;
  head->colormap = made->serverColormap;
  if (head != getXColorHead(screen))
    return nullptr;
  XColormap *colormap = findXColormap(screen->defaultColormap);
  if (!colormap)
    colormap = newXColormap(0, screen->defaultColormap, screen, screen->rootVisual, AllocNone);
  if (!colormap || !colormap->emulation)
    return outOfMemoryError();
  colormap->emulation->serverColormap = head->colormap;
  allocEmulatedBlackAndWhite(screen);
  storeEmulatedCells(colormap, head, head->colormap);
  return nullptr;
}

} // namespace

void adjustXScreenColors(XScreen *screen) {
  logStep("Adjusting colors of %s ...", describeXScreen(screen));
  XHead *source = nullptr;
  int bestCost = 0;
  for (XHead *h = screen->heads; h; h = h->next) {
    int cost = h == screen->colorHead ? 0 : 200;
    const XVisual *v = getXHeadVisual(h, screen->rootVisual);
    if (!v || !v->serverDefault)
      cost += 50;
    if (!source || cost < bestCost) {
      source = h;
      bestCost = cost;
    }
  }
  const XVisual *sourceVisual = source ? getXHeadVisual(source, screen->rootVisual) : nullptr;
  if (source && sourceVisual && sourceVisual->baseVisualId) {
    allocEmulatedBlackAndWhite(screen);
    logBlackAndWhite(screen, source, source->colormap);
  } else if (source && source->display) {
    unsigned long black = source->serverBlackPixel, white = source->serverWhitePixel;
    Colormap colormap = source->colormap ? source->colormap : source->serverDefaultColormap;
    xGetBlackAndWhitePixel(source->display, colormap, &black, &white);
    screen->blackPixel = pixelToScreen(source, static_cast<uint32_t>(black));
    screen->whitePixel = pixelToScreen(source, static_cast<uint32_t>(white));
    logBlackAndWhite(screen, source, static_cast<uint32_t>(colormap));
  }
  screen->minInstalledMaps = screen->maxInstalledMaps = 0xffffffff;
  for (XHead *h = screen->heads; h; h = h->next)
    if (h->display) {
      Screen *s = ScreenOfDisplay(h->display, static_cast<int>(h->serverScreen));
      screen->minInstalledMaps =
          std::min(screen->minInstalledMaps, static_cast<uint32_t>(MinCmapsOfScreen(s)));
      screen->maxInstalledMaps =
          std::min(screen->maxInstalledMaps, static_cast<uint32_t>(MaxCmapsOfScreen(s)));
    }
}

Error createXHeadDefaultColormap(XHead *head) {
  XScreen *screen = head->screen;
  if (!screen || !screen->defaultColormap)
    return newError("Xid of default colormap not found");
  const XVisual *v = getXHeadVisual(head, screen->rootVisual);
  // Where the colour head emulates the root visual, the cells the server
  // already holds in its own map are unknown to the emulation, which gives
  // out their pixels: another head needs a map of its own.
  const XHead *colour = getXColorHead(screen);
  bool colourEmulates = head != colour && isXVisualEmulatedOnHead(screen->rootVisual, colour);
  const char *reason = !v                                   ? "sloppy visuals"
                       : v->baseVisualId || colourEmulates ? "emulation"
                       : !v->serverDefault                 ? "visual"
                       : pixelToHead(head, screen->blackPixel) != head->serverBlackPixel
                           ? "black pixel"
                       : pixelToHead(head, screen->whitePixel) != head->serverWhitePixel
                           ? "white pixel"
                           : nullptr;
  if (!reason) {
    head->colormap = head->serverDefaultColormap;
    logStep("%s uses default colormap 0x%x ...", describeXHead(head), head->colormap);
    return nullptr;
  }
  logStep("Creating default colormap on %s (%s)...", describeXHead(head), reason);
  if (v && v->baseVisualId)
    return createEmulatedDefaultColormap(head, v);
  Visual *visual = v ? visualID2visual(v->id)
                     : DefaultVisual(head->display, static_cast<int>(head->serverScreen));
  head->colormap =
      static_cast<uint32_t>(XCreateColormap(head->display, head->serverRoot, visual, AllocNone));
  if (head == screen->colorHead) {
    // The pixels of black and white come from the colormap the head uses.
    unsigned long black = screen->blackPixel, white = screen->whitePixel;
    xGetBlackAndWhitePixel(head->display, head->colormap, &black, &white);
    screen->blackPixel = pixelToScreen(head, static_cast<uint32_t>(black));
    screen->whitePixel = pixelToScreen(head, static_cast<uint32_t>(white));
  }
  return nullptr;
}

Error adjustXDefaultColormaps() {
  logStep("Adjusting default colormaps...");
  for (XScreen *s = displayContext->screens; s; s = s->next) {
    XHead *colour = getXColorHead(s);
    if (colour && colour->display)
      if (Error e = createXHeadDefaultColormap(colour))
        return e;
    if (Error e = initXDefaultColormapRecord(s))
      return e;
    XColormap *colormap = findXColormap(s->defaultColormap);
    for (XHead *h = s->heads; h; h = h->next) {
      if (h == colour || !h->display)
        continue;
      if (Error e = createXHeadDefaultColormap(h))
        return e;
      // Every head's map starts with the cells the colour head's has.
      if (colormap && proxy.clientCount == 0)
        if (Error e = copyColorCells(colormap, h, h->colormap))
          logProblem(e);
    }
  }
  return nullptr;
}
