#include "Proxy/model/colormap.h"

#include "Base/logging.h"
#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/translate.h"
#include "Proxy/model/xdisplay.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xvisual.h"
#include "XToolkit/colornames.h"
#include "XToolkit/xtarget.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool isDecomposed(const XVisual *v) { return v->visualClass >= TrueColor; }

uint32_t channelIndex(uint32_t pixel, uint32_t mask, uint32_t shift) {
  return shift >= 32 ? 0 : (pixel & mask) >> shift;
}

uint32_t entryCount(const XColormap *c) { return c->visual->colormapSize; }

uint32_t headColormap(const XColormap *colormap, const XHead *head) {
  return xid2server(colormap->id, resourceColormap, head);
}

// The heads other than the colour head that keep their cells through the
// proxy's master display. A head that carries the visual by an emulation
// has every cell of its server colormap writable already: it needs only
// the colours (`storing`), and those only where the colour head is real
// (an emulated colour head sends them on the client's own connection).
template <typename Visit> bool forOtherHeads(XColormap *colormap, Visit visit, bool storing = false) {
  XHead *colour = getXColorHead(colormap->screen);
  bool storeEmulated = storing && !isXColormapEmulated(colormap);
  for (XHead *head = colormap->screen ? colormap->screen->heads : nullptr; head; head = head->next) {
    if (head == colour || !head->display ||
        (isXVisualEmulatedOnHead(colormap->visual, head) && !storeEmulated))
      continue;
    if (!visit(head))
      return false;
  }
  return true;
}

// Stores colours (pixels in the client's view) into the head's copy of the
// colormap on its master display. The head is not waited for: an error
// there reaches the display's error handler.
void storeOnHead(XColormap *colormap, XHead *head, std::vector<XColor> colours) {
  for (XColor &c : colours)
    c.pixel = pixel2server(static_cast<uint32_t>(c.pixel), colormap->visual, head);
  XStoreColors(head->display, headColormap(colormap, head), colours.data(),
               static_cast<int>(colours.size()));
  XFlush(head->display);
}

// The head's channel masks when its cells are DirectColor (taken channel by
// channel), else null.
const uint32_t *headChannels(const XColormap *colormap, const XHead *head, uint32_t out[3]) {
  const XVisual *v = getXHeadVisual(head, colormap->visual);
  if (!v || v->visualClass != DirectColor)
    return nullptr;
  out[0] = v->redMask;
  out[1] = v->greenMask;
  out[2] = v->blueMask;
  return out;
}

uint32_t clientNumberOfId(uint32_t id) {
  uint32_t shift = displayContext->clientIdShift;
  return shift >= 32 ? 0 : id >> shift;
}

// Notes that the owner holds cells in the colormap, unless the colormap is
// its own (then they go with it) or the owner is the proxy.
bool noteColormapUse(XColormap *colormap, uint32_t owner) {
  if (owner == 0 || owner == clientNumberOfId(colormap->id))
    return true;
  ClientResources *slot = getClientResources(owner);
  if (!slot)
    return true;
  for (XColormapUse *use = colormap->uses; use; use = use->next)
    if (use->owner == owner)
      return true;
  auto *use = static_cast<XColormapUse *>(calloc(1, sizeof(XColormapUse)));
  if (!use)
    return false;
  use->colormap = colormap;
  use->owner = owner;
  use->byClient.use = use;
  List<XColormapUse>::append(colormap->uses, use);
  List<XColormapUseLink>::append(slot->colormapUses, &use->byClient);
  return true;
}

void freeColormapUse(XColormapUse *use) {
  List<XColormapUse>::unlink(use->colormap->uses, use);
  if (ClientResources *slot = getClientResources(use->owner))
    List<XColormapUseLink>::unlink(slot->colormapUses, &use->byClient);
  free(use);
}

bool appendCell(XColormap *colormap, const XColorCell &cell) {
  if (!noteColormapUse(colormap, cell.owner))
    return false;
  if (colormap->cellCount == colormap->cellRoom) {
    int32_t room = colormap->cellRoom ? 2 * colormap->cellRoom : 8;
    auto *grown = static_cast<XColorCell *>(realloc(colormap->cells, sizeof(XColorCell) * room));
    if (!grown)
      return false;
    colormap->cells = grown;
    colormap->cellRoom = room;
  }
  colormap->cells[colormap->cellCount++] = cell;
  return true;
}

void removeCell(XColormap *colormap, int32_t at) {
  memmove(colormap->cells + at, colormap->cells + at + 1,
          sizeof(XColorCell) * static_cast<size_t>(colormap->cellCount - at - 1));
  --colormap->cellCount;
}

// The cells on one head in their forms: one XFreeColors for each plane
// mask, in the order the cells come.
void freeOnHead(const XColormap *colormap, XHead *head, const XColorCell *cells, size_t count) {
  std::vector<std::pair<unsigned long, unsigned long>> masked; // server mask, server pixel
  for (size_t i = 0; i < count; ++i) {
    const XColorCell &cell = cells[i];
    if (!cell.shared && colormap->allocAll)
      continue; // the whole map is the client's on every head
    masked.push_back({planeMask2server(cell.shared ? 0 : cell.planeMask, colormap->visual, head),
                      pixel2server(cell.pixel, colormap->visual, head)});
  }
  std::stable_sort(masked.begin(), masked.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  std::vector<unsigned long> pixels;
  for (size_t i = 0; i < masked.size();) {
    size_t end = i;
    pixels.clear();
    for (; end < masked.size() && masked[end].first == masked[i].first; ++end)
      pixels.push_back(masked[end].second);
    XFreeColors(head->display, headColormap(colormap, head), pixels.data(),
                static_cast<int>(pixels.size()), masked[i].first);
    i = end;
  }
}

// Frees cells taken out of the copy on every other head. The heads are
// not waited for: an error there reaches the display's error handler.
void freeOnOtherHeads(XColormap *colormap, const std::vector<XColorCell> &cells) {
  if (cells.empty())
    return;
  forOtherHeads(colormap, [&](XHead *head) {
    freeOnHead(colormap, head, cells.data(), cells.size());
    XFlush(head->display);
    return true;
  });
}

// Frees a cell on the other heads in its form and drops it from the copy.
void freeCellAt(XColormap *colormap, int32_t at) {
  XColorCell cell = colormap->cells[at];
  removeCell(colormap, at);
  freeOnOtherHeads(colormap, {cell});
}

// Rolls back cells appended from `first` on, and on the heads listed. Some
// of them may never have been obtained there: those errors are expected.
void rollBack(XColormap *colormap, int32_t first, const std::vector<XHead *> &done) {
  for (XHead *head : done) {
    ignoreXErrors(head->display);
    freeOnHead(colormap, head, colormap->cells + first,
               static_cast<size_t>(colormap->cellCount - first));
    XSync(head->display, False);
    unignoreXErrors();
  }
  colormap->cellCount = first;
}

void freeXColormapRecord(void *record, uint32_t) {
  auto *colormap = static_cast<XColormap *>(record);
  while (colormap->uses)
    freeColormapUse(colormap->uses);
  free(colormap->cells);
  free(colormap->emulation);
  free(colormap);
}

XScreen *screenOfXColormap(void *record) { return static_cast<XColormap *>(record)->screen; }

bool recordPrivate(uint32_t owner, XColormap *colormap, const uint32_t *pixels, uint32_t count,
                   uint32_t mask) {
  int32_t first = colormap->cellCount;
  for (uint32_t i = 0; i < count; ++i)
    if (!appendCell(colormap, {owner, pixels[i], mask, 0})) {
      colormap->cellCount = first;
      return false;
    }
  return true;
}

} // namespace

void registerXColormapType() {
  setResourceTypeFunctions(resourceColormap, {freeXColormapRecord, screenOfXColormap});
}

bool isDynamicXVisual(const XVisual *visual) { return visual && (visual->visualClass & 1); }

XColormap *findXColormap(uint32_t id) {
  return static_cast<XColormap *>(LookupIDByType(id, resourceColormap));
}

XHead *getXColorHead(const XScreen *screen) {
  return screen ? (screen->colorHead ? screen->colorHead : screen->heads) : nullptr;
}

const XVisual *emulatedXVisualOf(const XScreen *screen, const XVisual *visual) {
  // The colour head's when it emulates the visual: every emulating head
  // carries it on its own base, but the cells follow the colour head.
  const XHead *colour = getXColorHead(screen);
  if (isXVisualEmulatedOnHead(visual, colour))
    return getXHeadVisual(colour, visual);
  for (const XHead *head = screen ? screen->heads : nullptr; head; head = head->next)
    if (isXVisualEmulatedOnHead(visual, head))
      return getXHeadVisual(head, visual);
  return nullptr;
}

bool isXColormapEmulated(const XColormap *colormap) {
  return colormap->emulation &&
         isXVisualEmulatedOnHead(colormap->visual, getXColorHead(colormap->screen));
}

XColormap *newXColormap(uint32_t owner, uint32_t id, XScreen *screen, XVisual *visual,
                        uint8_t alloc) {
  bool dynamic = isDynamicXVisual(visual);
  size_t entries = dynamic ? visual->colormapSize : 0;
  auto *colormap =
      static_cast<XColormap *>(calloc(1, sizeof(XColormap) + 3 * entries * sizeof(uint16_t)));
  if (!colormap)
    return nullptr;
  colormap->id = id;
  colormap->allocAll = alloc == AllocAll;
  colormap->screen = screen;
  colormap->visual = visual;
  if (dynamic) {
    colormap->red = reinterpret_cast<uint16_t *>(colormap + 1);
    colormap->green = colormap->red + entries;
    colormap->blue = colormap->green + entries;
  }
  if (const XVisual *carrier = emulatedXVisualOf(screen, visual)) {
    colormap->emulation = static_cast<XEmulatedColormap *>(calloc(1, sizeof(XEmulatedColormap)));
    if (!colormap->emulation) {
      free(colormap);
      return nullptr;
    }
    colormap->emulation->visual = carrier;
  }
  if (colormap->allocAll && dynamic) {
    uint32_t span = isDecomposed(visual) ? visual->redMask | visual->greenMask | visual->blueMask
                                         : visual->colormapSize - 1u;
    uint32_t pixel = 0;
    if (!recordPrivate(owner, colormap, &pixel, 1, span)) {
      freeXColormapRecord(colormap, id);
      return nullptr;
    }
  }
  if (!AddResource(id, resourceColormap, colormap))
    return nullptr; // the table frees the record of a failed registration
  return colormap;
}

namespace {

// The entry index of a pixel in each channel.
bool entryIndexes(const XColormap *colormap, uint32_t pixel, uint32_t index[3]) {
  const XVisual *v = colormap->visual;
  uint32_t n = entryCount(colormap);
  if (!colormap->red || !n)
    return false;
  if (isDecomposed(v)) {
    index[0] = channelIndex(pixel, v->redMask, v->redShift);
    index[1] = channelIndex(pixel, v->greenMask, v->greenShift);
    index[2] = channelIndex(pixel, v->blueMask, v->blueShift);
  } else {
    index[0] = index[1] = index[2] = pixel % n;
  }
  return true;
}

} // namespace

void setRGB16(XColormap *colormap, uint32_t pixel, uint16_t red, uint16_t green, uint16_t blue,
              uint8_t flags) {
  uint32_t index[3];
  if (!entryIndexes(colormap, pixel, index))
    return;
  uint16_t *tables[3] = {colormap->red, colormap->green, colormap->blue};
  const uint16_t values[3] = {red, green, blue};
  const uint8_t bits[3] = {DoRed, DoGreen, DoBlue};
  for (int i = 0; i < 3; ++i)
    if ((flags & bits[i]) && index[i] < entryCount(colormap))
      tables[i][index[i]] = values[i];
}

void getXColor(const XColormap *colormap, uint32_t pixel, XColorItem *colour) {
  *colour = {pixel, 0, 0, 0, DoRed | DoGreen | DoBlue};
  uint32_t index[3];
  if (!entryIndexes(colormap, pixel, index))
    return;
  uint32_t n = entryCount(colormap);
  colour->red = index[0] < n ? colormap->red[index[0]] : 0;
  colour->green = index[1] < n ? colormap->green[index[1]] : 0;
  colour->blue = index[2] < n ? colormap->blue[index[2]] : 0;
}

bool allocSharedColor(uint32_t owner, XColormap *colormap, const XColorItem *colour) {
  int32_t first = colormap->cellCount;
  if (!appendCell(colormap, {owner, colour->pixel, 0, 1}))
    return false;
  setRGB16(colormap, colour->pixel, colour->red, colour->green, colour->blue,
           DoRed | DoGreen | DoBlue);
  if (owner == 0)
    return true;
  std::vector<XHead *> done;
  bool ok = forOtherHeads(colormap, [&](XHead *head) {
    if (isXVisualEmulatedOnHead(colormap->visual, head)) {
      XColor stored{colour->pixel, colour->red, colour->green, colour->blue, DoRed | DoGreen | DoBlue, 0};
      storeOnHead(colormap, head, {stored});
      return true;
    }
    XColorItem wanted = *colour;
    wanted.pixel = pixel2server(colour->pixel, colormap->visual, head);
    uint32_t channels[3];
    if (!xAllocColorPixel(head->display, headColormap(colormap, head), &wanted, false,
                          headChannels(colormap, head, channels))) {
      logWarning("Can't alloc pixel %d on %s", static_cast<int>(colour->pixel), describeXHead(head));
      return false;
    }
    done.push_back(head);
    return true;
  }, true);
  if (!ok)
    rollBack(colormap, first, done);
  return ok;
}

bool allocPrivateColors(uint32_t owner, XColormap *colormap, const uint32_t *pixels,
                        uint32_t pixelCount, const uint32_t *masks, uint32_t maskCount) {
  uint32_t mask = 0;
  for (uint32_t i = 0; i < maskCount; ++i)
    mask |= masks[i];
  int32_t first = colormap->cellCount;
  if (!recordPrivate(owner, colormap, pixels, pixelCount, mask))
    return false;
  if (owner == 0)
    return true;
  std::vector<XHead *> done;
  bool ok = forOtherHeads(colormap, [&](XHead *head) {
    std::vector<uint32_t> p(pixels, pixels + pixelCount), m(masks, masks + maskCount);
    for (uint32_t &x : p)
      x = pixel2server(x, colormap->visual, head);
    for (uint32_t &x : m)
      x = planeMask2server(x, colormap->visual, head);
    uint32_t missing = 0;
    done.push_back(head); // what it got is given back on failure too
    uint32_t channels[3];
    if (!xAllocColorCellPixels(head->display, headColormap(colormap, head), p.data(), pixelCount,
                               m.data(), maskCount, &missing, headChannels(colormap, head, channels)) ||
        missing) {
      logWarning("Can't alloc %u private cells on %s", pixelCount, describeXHead(head));
      return false;
    }
    return true;
  });
  if (!ok)
    rollBack(colormap, first, done);
  return ok;
}

bool allocPrivatePlanes(uint32_t owner, XColormap *colormap, const uint32_t *pixels,
                        uint32_t pixelCount, uint32_t redMask, uint32_t greenMask,
                        uint32_t blueMask) {
  int32_t first = colormap->cellCount;
  if (!recordPrivate(owner, colormap, pixels, pixelCount, redMask | greenMask | blueMask))
    return false;
  if (owner == 0)
    return true;
  std::vector<XHead *> done;
  bool ok = forOtherHeads(colormap, [&](XHead *head) {
    std::vector<uint32_t> p(pixels, pixels + pixelCount);
    for (uint32_t &x : p)
      x = pixel2server(x, colormap->visual, head);
    uint32_t missing = 0;
    done.push_back(head);
    uint32_t channels[3];
    if (!xAllocColorPlanePixels(head->display, headColormap(colormap, head),
                                planeMask2server(redMask, colormap->visual, head),
                                planeMask2server(greenMask, colormap->visual, head),
                                planeMask2server(blueMask, colormap->visual, head), p.data(),
                                pixelCount, &missing, headChannels(colormap, head, channels)) ||
        missing) {
      logWarning("Can't alloc %u private planes on %s", pixelCount, describeXHead(head));
      return false;
    }
    return true;
  });
  if (!ok)
    rollBack(colormap, first, done);
  return ok;
}

const XColorCell *findPrivateXColorCell(const XColormap *colormap, uint32_t pixel) {
  for (int32_t i = colormap->cellCount; i-- > 0;) {
    const XColorCell &cell = colormap->cells[i];
    if (!cell.shared && (pixel & ~(cell.pixel | cell.planeMask)) == 0 &&
        (pixel & ~cell.planeMask) == (cell.pixel & ~cell.planeMask))
      return &cell;
  }
  return nullptr;
}

bool storePrivateColors(XColormap *colormap, const uint8_t *items, uint32_t count) {
  // In the request's order, as the colour head applies them: of two items
  // for one pixel the later one holds.
  namespace f = xproto::COLORITEM;
  std::vector<XColor> colours(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t *item = items + f::size * i;
    XColor &c = colours[i];
    uint32_t pixel = loadField<uint32_t>(item + f::pixel);
    c.red = loadField<uint16_t>(item + f::red);
    c.green = loadField<uint16_t>(item + f::green);
    c.blue = loadField<uint16_t>(item + f::blue);
    c.pixel = pixel;
    c.flags = static_cast<char>(item[f::flags]);
    if (findPrivateXColorCell(colormap, pixel))
      setRGB16(colormap, pixel, c.red, c.green, c.blue, item[f::flags]);
  }
  if (colours.empty())
    return true;
  // Every item goes to every other head, also those of cells the proxy
  // does not know (another X client's there).
  forOtherHeads(
      colormap,
      [&](XHead *head) {
        storeOnHead(colormap, head, colours);
        return true;
      },
      true);
  return true;
}

bool storePrivateColorName(XColormap *colormap, uint32_t pixel, uint8_t flags, const char *name,
                           uint32_t length) {
  uint16_t red, green, blue;
  if (!OsLookupColor(0, name, length, &red, &green, &blue))
    return true;
  namespace f = xproto::COLORITEM;
  uint8_t item[f::size] = {};
  storeField<uint32_t>(item + f::pixel, pixel);
  storeField<uint16_t>(item + f::red, red);
  storeField<uint16_t>(item + f::green, green);
  storeField<uint16_t>(item + f::blue, blue);
  item[f::flags] = flags;
  return storePrivateColors(colormap, item, 1);
}

void freeColorCells(uint32_t owner, XColormap *colormap, const uint32_t *pixels, uint32_t count,
                    uint32_t planeMask) {
  if (!isDynamicXVisual(colormap->visual) || count == 0)
    return;
  std::vector<XColorCell> freed;
  for (uint32_t i = count; i-- > 0;)
    for (int32_t k = colormap->cellCount; k-- > 0;) {
      const XColorCell &cell = colormap->cells[k];
      if (cell.owner == owner && cell.pixel == pixels[i] && cell.planeMask == planeMask &&
          !(colormap->allocAll && !cell.shared)) {
        freed.push_back(cell);
        removeCell(colormap, k);
      }
    }
  freeOnOtherHeads(colormap, freed);
}

uint32_t nextXPixelInPlaneMask(uint32_t pixel, const XVisual *visual, uint32_t base,
                                uint32_t mask) {
  base &= ~mask;
  if (pixel == (base | mask))
    return base - 1;
  // A decomposed visual's cell holds entries per channel: the channels'
  // parts of the mask run through their subsets side by side, each staying
  // at its last once there, so every entry of every channel comes once
  // without the product of the channels' sets. Bits of no channel run as a
  // fourth part.
  uint32_t parts[4] = {mask, 0, 0, 0};
  if (visual && isDecomposed(visual)) {
    uint32_t channels = visual->redMask | visual->greenMask | visual->blueMask;
    parts[0] = mask & visual->redMask;
    parts[1] = mask & visual->greenMask;
    parts[2] = mask & visual->blueMask;
    parts[3] = mask & ~channels;
  }
  uint32_t next = base;
  for (uint32_t part : parts) {
    uint32_t s = pixel & part;
    next |= s == part ? s : (s - part) & part;
  }
  return next;
}

namespace {

// The pixels of a cell's set in the walk of nextXPixelInPlaneMask, from
// its base to base | mask.
template <typename Visit>
void forEachXPixelInPlaneMask(const XVisual *visual, uint32_t base, uint32_t mask, Visit visit) {
  base &= ~mask;
  for (uint32_t pixel = base;; pixel = nextXPixelInPlaneMask(pixel, visual, base, mask)) {
    visit(pixel);
    if ((pixel & mask) == mask)
      return;
  }
}

} // namespace

bool moveColorCells(uint32_t owner, XColormap *source, XColormap *destination) {
  if (!isDynamicXVisual(source->visual) || !isDynamicXVisual(destination->visual) ||
      !source->cellCount)
    return true;
  const XVisual *v = source->visual;
  // In the order they were allocated: a fresh copy on another head then
  // tends to give the same pixels without forcing.
  for (int32_t i = 0; i < source->cellCount;) {
    XColorCell cell = source->cells[i];
    if (cell.owner != owner) {
      ++i;
      continue;
    }
    if (!cell.shared && source->allocAll) {
      // The whole map of its maker: every server moved all entries with
      // their colours into its copy, which the destination's own whole-map
      // cell stands for; only the proxy's colours follow.
      forEachXPixelInPlaneMask(v, cell.pixel, cell.planeMask, [&](uint32_t pixel) {
        XColorItem colour;
        getXColor(source, pixel, &colour);
        setRGB16(destination, pixel, colour.red, colour.green, colour.blue, DoRed | DoGreen | DoBlue);
      });
      removeCell(source, i);
      source->allocAll = 0;
      continue;
    }
    if (cell.shared) {
      XColorItem colour;
      getXColor(source, cell.pixel, &colour);
      if (!allocSharedColor(owner, destination, &colour))
        return false;
    } else {
      // A DirectColor cell's planes are per channel, as AllocColorPlanes made them.
      bool moved = v->visualClass == DirectColor && cell.planeMask
                       ? allocPrivatePlanes(owner, destination, &cell.pixel, 1, cell.planeMask & v->redMask,
                                            cell.planeMask & v->greenMask, cell.planeMask & v->blueMask)
                       : allocPrivateColors(owner, destination, &cell.pixel, 1, &cell.planeMask,
                                            cell.planeMask ? 1 : 0);
      if (!moved)
        return false;
      // The values go with the cells, on the other heads' copies too.
      std::vector<uint8_t> items;
      forEachXPixelInPlaneMask(v, cell.pixel, cell.planeMask, [&](uint32_t pixel) {
        XColorItem colour;
        getXColor(source, pixel, &colour);
        uint8_t item[12] = {};
        memcpy(item, &pixel, 4);
        memcpy(item + 4, &colour.red, 2);
        memcpy(item + 6, &colour.green, 2);
        memcpy(item + 8, &colour.blue, 2);
        item[10] = DoRed | DoGreen | DoBlue;
        items.insert(items.end(), item, item + sizeof item);
      });
      storePrivateColors(destination, items.data(), static_cast<uint32_t>(items.size() / 12));
    }
    freeCellAt(source, i);
  }
  return true;
}

void takeBackEmulatedCells(const XColormap *colormap) {
  for (XHead *head = colormap->screen ? colormap->screen->heads : nullptr; head; head = head->next) {
    if (!head->display || !isXVisualEmulatedOnHead(colormap->visual, head))
      continue;
    unsigned long *cells = nullptr;
    int count = 0;
    // Held until the colormap goes, which frees them with it.
    if (Error e = allocAllXColorCells(head->display, headColormap(colormap, head), &cells, &count))
      logProblem(e);
    free(cells);
  }
}

void freeXColormapOnHeads(const XColormap *colormap) {
  for (XHead *head = colormap->screen ? colormap->screen->heads : nullptr; head; head = head->next) {
    if (!head->display)
      continue;
    ignoreXErrors(head->display);
    XFreeColormap(head->display, headColormap(colormap, head));
    XSync(head->display, False);
    unignoreXErrors();
  }
}

void freeXClientColorCells(uint32_t owner) {
  ClientResources *slot = getClientResources(owner);
  while (slot && slot->colormapUses) {
    XColormapUse *use = slot->colormapUses->use;
    XColormap *colormap = use->colormap;
    freeColormapUse(use);
    if (colormap->emulation)
      emulateXClientCloseDown(colormap->emulation, owner);
    std::vector<XColorCell> freed;
    for (int32_t k = colormap->cellCount; k-- > 0;)
      if (colormap->cells[k].owner == owner) {
        freed.push_back(colormap->cells[k]);
        removeCell(colormap, k);
      }
    freeOnOtherHeads(colormap, freed);
  }
}

namespace {

// The default colormap starts with the colours its head already holds: the
// server's allocated cells where the head uses the server's own map, else
// black and white.
bool sharedColorDefault(XColormap *colormap, XHead *head) {
  XScreen *screen = colormap->screen;
  const XVisual *server = head ? getXHeadVisual(head, colormap->visual) : nullptr;
  if (!isDynamicXVisual(colormap->visual))
    return true;
  if (!server || !head->display || !isDynamicXVisual(server) || server->visualClass == DirectColor ||
      server->baseVisualId || head->colormap != head->serverDefaultColormap) {
    XColorItem black{screen->blackPixel, 0, 0, 0, 7}, white{screen->whitePixel, 65535, 65535, 65535, 7};
    return allocSharedColor(0, colormap, &black) && allocSharedColor(0, colormap, &white);
  }
  uint32_t count = 0;
  XColorItem *cells = xListAllocedColors(head->display, head->serverDefaultColormap,
                                         server->colormapSize, &count);
  // Colour notes come with the visual details of logTypes.
  bool notes = proxy.logDetails & logDetailVisuals;
  bool ok = true;
  for (uint32_t i = 0; i < count && ok; ++i) {
    XColorItem c = cells[i];
    if (server->layer > 0) {
      if (server->transparentType == 1) {
        if (c.pixel == server->transparentValue)
          continue;
      } else if (server->transparentType == 2) {
        logUNE();
        if (c.pixel & server->transparentValue)
          continue;
      } else {
        logUNE();
      }
    }
    c.pixel = pixel2client(c.pixel, colormap->visual, head);
    if (notes)
      logInfo("Prealloced color %d (RGB 0x%x, 0x%x, 0x%x)", static_cast<int>(c.pixel), c.red, c.green,
              c.blue);
    ok = allocSharedColor(0, colormap, &c);
    if (!ok && notes)
      logInfo("Can't alloc pixel");
  }
  free(cells);
  return ok;
}

} // namespace

Error initXDefaultColormapRecord(XScreen *screen) {
  XColormap *colormap = findXColormap(screen->defaultColormap);
  if (!colormap)
    colormap = newXColormap(0, screen->defaultColormap, screen, screen->rootVisual, AllocNone);
  if (!colormap || !sharedColorDefault(colormap, getXColorHead(screen)))
    return outOfMemoryError();
  return nullptr;
}

Error copyColorCells(XColormap *colormap, XHead *head, uint32_t serverColormap) {
  if (!head->display || !isDynamicXVisual(colormap->visual))
    return nullptr;
  const XVisual *v = colormap->visual;
  // A head that emulates the visual has every cell writable: it needs only
  // the colours.
  bool emulated = isXVisualEmulatedOnHead(v, head);
  uint32_t channelMasks[3];
  const uint32_t *channels = headChannels(colormap, head, channelMasks);
  std::vector<XColor> stores;
  std::vector<XColorItem> shared;
  auto store = [&](uint32_t pixel) {
    XColorItem c;
    getXColor(colormap, pixel, &c);
    XColor x{};
    x.pixel = pixel2server(pixel, v, head);
    x.red = c.red, x.green = c.green, x.blue = c.blue;
    x.flags = DoRed | DoGreen | DoBlue;
    stores.push_back(x);
  };
  for (int32_t i = 0; i < colormap->cellCount; ++i) {
    const XColorCell &cell = colormap->cells[i];
    if (cell.shared) {
      if (emulated) {
        store(cell.pixel);
        continue;
      }
      XColorItem item;
      getXColor(colormap, cell.pixel, &item);
      item.pixel = pixel2server(cell.pixel, v, head);
      shared.push_back(item);
      continue;
    }
    if (!emulated) {
      uint32_t pixel = pixel2server(cell.pixel, v, head), masks[32], maskCount = 0, missing = 0;
      for (uint32_t bit = 0; bit < 32; ++bit)
        if (cell.planeMask & (1u << bit))
          masks[maskCount++] = planeMask2server(1u << bit, v, head);
      if (!xAllocColorCellPixels(head->display, serverColormap, &pixel, 1, masks, maskCount, &missing,
                                 channels) ||
          missing)
        logWarning("Can't alloc %u private cells on %s", 1u, describeXHead(head));
    }
    forEachXPixelInPlaneMask(v, cell.pixel, cell.planeMask, store);
  }
  if (!stores.empty())
    XStoreColors(head->display, serverColormap, stores.data(), static_cast<int>(stores.size()));
  XFlush(head->display);
  if (!shared.empty() && !xAllocColorPixels(head->display, serverColormap, shared.data(),
                                            static_cast<uint32_t>(shared.size()), channels))
    return newError("Can't alloc %d shared colors on %s", static_cast<int>(shared.size()),
                     describeXHead(head));
  return nullptr;
}
