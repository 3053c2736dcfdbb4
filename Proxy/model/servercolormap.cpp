#include "Proxy/model/servercolormap.h"

#include "Base/error.h"
#include "Base/logging.h"
#include "Base/rect.h"
#include "Proxy/model/xdisplay.h"
#include "XToolkit/misc.h"
#include "XToolkit/xtarget.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <vector>

namespace {

// Past this the clamped channels only repeat colours already tried.
constexpr int exactSearchLimit = 65536;
// The shared colours asked for per DirectColor channel to take the free
// entries that taking every free cell leaves over.
constexpr uint32_t surplusProbeLimit = 64;

uint16_t clampChannel(int value) { return static_cast<uint16_t>(std::clamp(value, 0, 65535)); }

void freeOne(Display *display, Colormap colormap, unsigned long pixel) {
  XFreeColors(display, colormap, &pixel, 1, 0);
}

// Asks for the pixel's present colour: another X client may hold it as a
// shared colour, which is then ours too, as long as it is the colour
// wanted (`served`: as the server stores it).
bool shareHeldPixel(Display *display, Colormap colormap, XColorItem *colour, const XColor &served) {
  XColor present{};
  present.pixel = colour->pixel;
  XQueryColor(display, colormap, &present);
  if (present.red != served.red || present.green != served.green || present.blue != served.blue)
    return false;
  XColor asked = present;
  if (!XAllocColor(display, colormap, &asked))
    return false;
  if (asked.pixel != colour->pixel) {
    freeOne(display, colormap, asked.pixel);
    return false;
  }
  colour->red = asked.red;
  colour->green = asked.green;
  colour->blue = asked.blue;
  return true;
}

bool contains(const std::vector<unsigned long> &cells, uint32_t pixel) {
  return std::find(cells.begin(), cells.end(), pixel) != cells.end();
}

// Every free cell, or false (logged as a problem) when they cannot be taken.
bool takeFreeCells(Display *display, Colormap colormap, std::vector<unsigned long> *cells) {
  unsigned long *list = nullptr;
  int count = 0;
  if (Error e = allocAllXColorCells(display, colormap, &list, &count)) {
    logProblem(e);
    return false;
  }
  cells->assign(list, list + count);
  free(list);
  return true;
}

void giveBack(Display *display, Colormap colormap, std::vector<unsigned long> &cells) {
  if (!cells.empty())
    XFreeColors(display, colormap, cells.data(), static_cast<int>(cells.size()), 0);
  cells.clear();
}

// Keeps the wanted cells among the free ones taken and gives back the rest.
// The number of wanted cells that were not free is returned.
uint32_t keepWantedCells(Display *display, Colormap colormap, std::vector<unsigned long> &free,
                         const uint32_t *pixels, uint32_t count, uint32_t mask) {
  uint32_t missing = 0;
  std::vector<uint32_t> set(size_t{1} << std::min(std::popcount(mask), 16));
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t n = listXPixelSet(pixels[i], mask, set.data());
    for (uint32_t k = 0; k < n; ++k) {
      auto at = std::find(free.begin(), free.end(), set[k]);
      if (at == free.end())
        ++missing;
      else
        free.erase(at);
    }
  }
  giveBack(display, colormap, free);
  XFlush(display);
  return missing;
}

// The same for a DirectColor map, whose pixels hold one entry in each
// channel: the server allocates and frees them channel by channel, so the
// wanted entries are kept per channel. A pixel given back names an entry in
// every channel; where one channel has more to give back than another, the
// short channel is named by the entry its first pixel gives back, no longer
// ours by then (the server answers BadAccess for that one and frees the
// rest of the pixel).
uint32_t keepWantedEntries(Display *display, Colormap colormap, std::vector<unsigned long> &free,
                           const uint32_t *pixels, uint32_t count, uint32_t mask,
                           const uint32_t channels[3]) {
  uint32_t missing = 0;
  std::vector<unsigned long> unwanted[3];
  for (int c = 0; c < 3; ++c) {
    uint32_t channelMask = mask & channels[c];
    std::vector<uint32_t> set(size_t{1} << std::min(std::popcount(channelMask), 16)), wanted;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t n = listXPixelSet(pixels[i], channelMask, set.data());
      for (uint32_t k = 0; k < n; ++k)
        wanted.push_back(set[k] & channels[c]);
    }
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    std::vector<uint32_t> held;
    for (unsigned long pixel : free)
      held.push_back(static_cast<uint32_t>(pixel) & channels[c]);
    std::sort(held.begin(), held.end());
    for (uint32_t entry : wanted)
      missing += !std::binary_search(held.begin(), held.end(), entry);
    for (uint32_t entry : held)
      if (!std::binary_search(wanted.begin(), wanted.end(), entry))
        unwanted[c].push_back(entry);
  }
  size_t longest = std::max({unwanted[0].size(), unwanted[1].size(), unwanted[2].size()});
  std::vector<unsigned long> release;
  uint32_t kept = 0;
  for (size_t i = 0; i < longest; ++i) {
    unsigned long pixel = 0;
    bool named = true;
    for (const auto &entries : unwanted)
      if (entries.empty())
        named = false;
      else
        pixel |= entries[i < entries.size() ? i : 0];
    if (named)
      release.push_back(pixel);
    else
      ++kept;
  }
  // A channel whose every free entry is wanted leaves nothing to name the
  // others' surplus with.
  if (kept)
    logWarning("%u DirectColor entries stay held in 0x%lx on display %s", kept, colormap,
               describeXDisplay(display));
  ignoreXErrors(display);
  if (!release.empty())
    XFreeColors(display, colormap, release.data(), static_cast<int>(release.size()), 0);
  XSync(display, False);
  unignoreXErrors();
  free.clear();
  return missing;
}

// Asks for the colour as it is; true when the server gave the wanted pixel
// (the colour then holds what the server reports), else the pixel it gave
// is freed again. False in `allocated` when the server refused.
bool askForColor(Display *display, Colormap colormap, XColorItem *colour, bool *allocated,
                 XColor *served = nullptr) {
  XColor asked{};
  asked.red = colour->red;
  asked.green = colour->green;
  asked.blue = colour->blue;
  asked.flags = DoRed | DoGreen | DoBlue;
  *allocated = XAllocColor(display, colormap, &asked) != 0;
  if (!*allocated)
    return false;
  if (served)
    *served = asked;
  if (asked.pixel == colour->pixel) {
    colour->red = asked.red;
    colour->green = asked.green;
    colour->blue = asked.blue;
    return true;
  }
  freeOne(display, colormap, asked.pixel);
  return false;
}

} // namespace

uint32_t listXPixelSet(uint32_t base, uint32_t mask, uint32_t *out) {
  if (std::popcount(mask) > 16)
    return 0;
  uint32_t n = 0, s = 0;
  base &= ~mask;
  // s runs through the subsets of the mask in increasing order.
  do {
    out[n++] = base | s;
    s = (s - mask) & mask;
  } while (s != 0);
  return n;
}

int xInitColormap(Display *display, uint32_t colormap, uint16_t red, uint16_t green,
                  uint16_t blue) {
  std::vector<unsigned long> cells;
  if (!takeFreeCells(display, colormap, &cells) || cells.empty())
    return 0;
  std::vector<XColor> colours(cells.size());
  for (size_t i = 0; i < cells.size(); ++i)
    colours[i] = {cells[i], red, green, blue, DoRed | DoGreen | DoBlue, 0};
  XStoreColors(display, colormap, colours.data(), static_cast<int>(colours.size()));
  int count = static_cast<int>(cells.size());
  giveBack(display, colormap, cells);
  return count;
}

XColorItem *xListAllocedColors(Display *display, uint32_t colormap, uint32_t size,
                               uint32_t *count) {
  *count = 0;
  std::vector<unsigned long> free;
  if (!takeFreeCells(display, colormap, &free))
    return nullptr;
  std::vector<bool> allocated(size, true);
  for (unsigned long pixel : free)
    if (pixel < size)
      allocated[pixel] = false;
  giveBack(display, colormap, free);
  std::vector<XColor> query;
  for (uint32_t pixel = 0; pixel < size; ++pixel)
    if (allocated[pixel])
      query.push_back({pixel, 0, 0, 0, 0, 0});
  auto *items = static_cast<XColorItem *>(malloc(sizeof(XColorItem) * (query.empty() ? 1 : query.size())));
  if (!items) {
    logProblem(outOfMemoryError());
    return nullptr;
  }
  if (!query.empty())
    XQueryColors(display, colormap, query.data(), static_cast<int>(query.size()));
  for (size_t i = 0; i < query.size(); ++i)
    items[i] = {static_cast<uint32_t>(query[i].pixel), query[i].red, query[i].green, query[i].blue,
                DoRed | DoGreen | DoBlue};
  *count = static_cast<uint32_t>(query.size());
  return items;
}

bool xAllocExactColorPixel(Display *display, uint32_t colormap, XColorItem *colour,
                           const uint32_t *channels, uint8_t moving) {
  const uint8_t bits[3] = {DoRed, DoGreen, DoBlue};
  uint16_t base[3] = {colour->red, colour->green, colour->blue};
  for (int step = 0; step <= exactSearchLimit; step += 2) {
    for (int sign : {-1, 1}) {
      if (step == 0 && sign > 0)
        continue;
      int offset = sign * step;
      uint16_t value[3];
      for (int c = 0; c < 3; ++c)
        value[c] = !channels || (moving & bits[c]) ? clampChannel(base[c] + offset) : base[c];
      XColorItem moved{colour->pixel, value[0], value[1], value[2], DoRed | DoGreen | DoBlue};
      bool allocated;
      XColor served{};
      // A pixel other than the wanted one already has this colour.
      if (askForColor(display, colormap, &moved, &allocated, &served)) {
        *colour = moved;
        return true;
      }
      if (!allocated)
        return false;
      if (!channels)
        continue;
      for (int c = 0; c < 3; ++c) {
        bool landed = ((served.pixel ^ colour->pixel) & channels[c]) == 0;
        if (landed && (moving & bits[c])) {
          // Its entry is had at this value: it keeps it from now on.
          moving &= static_cast<uint8_t>(~bits[c]);
          base[c] = value[c];
        } else if (!landed && !(moving & bits[c])) {
          return false;
        }
      }
    }
  }
  return false;
}

namespace {

// The entries of a DirectColor map taken while forcing, one list per
// channel. Every pixel taken adds one entry to each list; every pixel given
// back names one entry of each, so the lists stay equally long and are
// given back as pixels again.
struct HeldEntries {
  std::vector<unsigned long> channel[3];
  const uint32_t *masks;

  void hold(unsigned long pixel) {
    for (int c = 0; c < 3; ++c)
      channel[c].push_back(pixel & masks[c]);
  }
  void giveBack(Display *display, Colormap colormap) {
    std::vector<unsigned long> pixels(channel[0].size());
    for (size_t i = 0; i < pixels.size(); ++i)
      pixels[i] = channel[0][i] | channel[1][i] | channel[2][i];
    ignoreXErrors(display);
    if (!pixels.empty())
      XFreeColors(display, colormap, pixels.data(), static_cast<int>(pixels.size()), 0);
    XSync(display, False);
    unignoreXErrors();
    for (auto &entries : channel)
      entries.clear();
  }
};

// Taking every free cell takes as many entries in each channel as the
// channel with the fewest free ones has; the others may keep some. Shared
// colours that keep the other channels at the first colour's entries take
// them one by one until the server refuses, with values far from the
// colour's own first so that the search near it finds free ones. Each is a
// round trip, so a channel is probed at most `surplusProbeLimit` times: the
// channels (DoRed, DoGreen, DoBlue) cut short before the server refused are
// returned, free entries may be left in them.
uint8_t takeSurplusEntries(Display *display, Colormap colormap, const XColor &first, HeldEntries *held) {
  unsigned short XColor::*const fields[3] = {&XColor::red, &XColor::green, &XColor::blue};
  const uint8_t bits[3] = {DoRed, DoGreen, DoBlue};
  uint8_t unrefused = 0;
  for (int c = 0; c < 3; ++c) {
    uint32_t mask = held->masks[c];
    if (!mask)
      continue;
    uint32_t entries = std::min<uint32_t>((mask >> std::countr_zero(mask)) + 1, 4096);
    int own = first.*fields[c];
    std::vector<uint16_t> values(entries);
    for (uint32_t k = 0; k < entries; ++k)
      values[k] = static_cast<uint16_t>(entries > 1 ? k * 65535u / (entries - 1) : 0);
    std::stable_sort(values.begin(), values.end(), [own](uint16_t a, uint16_t b) {
      return std::abs(a - own) > std::abs(b - own);
    });
    bool cut = values.size() > surplusProbeLimit;
    if (cut)
      values.resize(surplusProbeLimit);
    bool refused = false;
    ignoreXErrors(display);
    for (uint16_t value : values) {
      XColor probe = first;
      probe.*fields[c] = value;
      probe.flags = DoRed | DoGreen | DoBlue;
      if (!XAllocColor(display, colormap, &probe)) {
        refused = true;
        break;
      }
      held->hold(probe.pixel);
    }
    unignoreXErrors();
    if (cut && !refused)
      unrefused |= bits[c];
  }
  return unrefused;
}

// A DirectColor map holds a pixel as one entry in each channel, shared or
// private on its own. A channel whose entry the first colour already got
// keeps it by asking the same value again; a channel whose wanted entry was
// free is left with that one free entry and searched for by offsets; a
// channel whose wanted entry another client holds shares it only with the
// value it has, as the colour wants it.
bool allocDirectColorPixel(Display *display, Colormap colormap, XColorItem *colour, bool synchronise,
                           const uint32_t channels[3]) {
  XColor first{};
  first.red = colour->red, first.green = colour->green, first.blue = colour->blue;
  first.flags = DoRed | DoGreen | DoBlue;
  if (!XAllocColor(display, colormap, &first))
    return false;
  if (first.pixel == colour->pixel) {
    colour->red = first.red, colour->green = first.green, colour->blue = first.blue;
    return true;
  }
  HeldEntries held{{}, channels};
  held.hold(first.pixel);
  std::vector<unsigned long> cells;
  uint8_t unrefused = 0;
  if (takeFreeCells(display, colormap, &cells)) {
    for (unsigned long pixel : cells)
      held.hold(pixel);
    unrefused = takeSurplusEntries(display, colormap, first, &held);
  }
  const uint8_t bits[3] = {DoRed, DoGreen, DoBlue};
  unsigned short XColor::*const fields[3] = {&XColor::red, &XColor::green, &XColor::blue};
  uint8_t moving = 0;
  bool reachable = true, queried = false;
  XColor present{};
  present.pixel = colour->pixel;
  for (int c = 0; c < 3; ++c) {
    unsigned long wanted = colour->pixel & channels[c];
    if ((first.pixel & channels[c]) == wanted)
      continue;
    // With free entries left in the channel, the search would land on one
    // of those instead of the wanted one, at every step.
    if (unrefused & bits[c]) {
      logWarning("Can't force pixel 0x%x into 0x%lx on display %s: more than %u free DirectColor "
                 "entries left over in a channel",
                 colour->pixel, colormap, describeXDisplay(display), surplusProbeLimit);
      reachable = false;
      break;
    }
    // Past the first colour's own entry (index 0), the entries are ours to give.
    const auto &entries = held.channel[c];
    if (std::find(entries.begin() + 1, entries.end(), wanted) != entries.end()) {
      moving |= bits[c];
      continue;
    }
    if (!queried)
      XQueryColor(display, colormap, &present);
    queried = true;
    reachable = reachable && present.*fields[c] == first.*fields[c];
  }
  bool done = false;
  if (reachable) {
    if (moving) {
      // The pixel given back names the wanted entries where they move and,
      // in the channels that stay, an entry taken on the way: no other entry
      // of theirs comes free.
      unsigned long release = 0;
      for (int c = 0; c < 3; ++c) {
        auto &entries = held.channel[c];
        if (moving & bits[c]) {
          release |= colour->pixel & channels[c];
          entries.erase(std::find(entries.begin() + 1, entries.end(), colour->pixel & channels[c]));
        } else {
          release |= entries.back();
          entries.pop_back();
        }
      }
      ignoreXErrors(display);
      XFreeColors(display, colormap, &release, 1, 0);
      unignoreXErrors();
    }
    XColorItem asked = *colour;
    done = xAllocExactColorPixel(display, colormap, &asked, channels, moving);
    if (done)
      *colour = asked;
  }
  held.giveBack(display, colormap);
  if (synchronise)
    XSync(display, False);
  return done;
}

} // namespace

bool xAllocColorPixel(Display *display, uint32_t colormap, XColorItem *colour, bool synchronise,
                      const uint32_t *channels) {
  if (channels)
    return allocDirectColorPixel(display, colormap, colour, synchronise, channels);
  bool allocated;
  XColor served{};
  if (askForColor(display, colormap, colour, &allocated, &served))
    return true;
  if (!allocated)
    return false;
  std::vector<unsigned long> free;
  if (!takeFreeCells(display, colormap, &free))
    return shareHeldPixel(display, colormap, colour, served);
  if (contains(free, colour->pixel)) {
    free.erase(std::find(free.begin(), free.end(), colour->pixel));
    freeOne(display, colormap, colour->pixel);
    bool done = xAllocExactColorPixel(display, colormap, colour);
    giveBack(display, colormap, free);
    if (synchronise)
      XSync(display, False);
    return done;
  }
  giveBack(display, colormap, free);
  return shareHeldPixel(display, colormap, colour, served);
}

namespace {

void logMissedPixel(Display *display, uint32_t colormap, const XColorItem &item) {
  logXHint("Can't alloc pixel 0x%x (RGB %x/%x/%x) in 0x%x on display %s", item.pixel, item.red,
           item.green, item.blue, colormap, describeXDisplay(display));
}

} // namespace

bool xAllocColorPixels(Display *display, uint32_t colormap, XColorItem *items, uint32_t count,
                       const uint32_t *channels) {
  if (channels) {
    // A DirectColor pixel is an entry in each channel: each item on its own.
    bool all = true;
    for (uint32_t i = 0; i < count; ++i)
      if (!allocDirectColorPixel(display, colormap, &items[i], false, channels)) {
        logMissedPixel(display, colormap, items[i]);
        all = false;
      }
    return all;
  }
  for (uint32_t i = 0; i < count;) {
    bool allocated;
    XColor served{};
    if (askForColor(display, colormap, &items[i], &allocated, &served)) {
      ++i;
      continue;
    }
    if (!allocated)
      return false;
    std::vector<unsigned long> free;
    uint32_t first = i;
    if (takeFreeCells(display, colormap, &free)) {
      while (i < count && contains(free, items[i].pixel)) {
        free.erase(std::find(free.begin(), free.end(), items[i].pixel));
        freeOne(display, colormap, items[i].pixel);
        if (!xAllocExactColorPixel(display, colormap, &items[i]))
          break;
        ++i;
      }
      giveBack(display, colormap, free);
    }
    if (i == count)
      return true;
    // `served` is the first item's: the item where the run stopped starts
    // again with its own colour.
    if (i != first)
      continue;
    if (!shareHeldPixel(display, colormap, &items[i], served))
      logMissedPixel(display, colormap, items[i]);
    ++i;
  }
  return true;
}

namespace {

// The server handed out other cells than the client's: give them back and
// take the wanted ones out of everything free.
bool reclaimWantedCells(Display *display, uint32_t colormap, std::vector<unsigned long> &given,
                        unsigned long givenPlanes, const uint32_t *pixels, uint32_t count,
                        uint32_t wanted, uint32_t *missing, const uint32_t *channels) {
  XFreeColors(display, colormap, given.data(), static_cast<int>(count), givenPlanes);
  std::vector<unsigned long> free;
  if (!takeFreeCells(display, colormap, &free))
    return false;
  uint32_t lost = channels ? keepWantedEntries(display, colormap, free, pixels, count, wanted, channels)
                           : keepWantedCells(display, colormap, free, pixels, count, wanted);
  if (missing)
    *missing = lost;
  return true;
}

} // namespace

bool xAllocColorCellPixels(Display *display, uint32_t colormap, const uint32_t *pixels,
                           uint32_t pixelCount, const uint32_t *masks, uint32_t maskCount,
                           uint32_t *missing, const uint32_t *channels) {
  if (missing)
    *missing = 0;
  uint32_t wanted = 0;
  for (uint32_t i = 0; i < maskCount; ++i)
    wanted |= masks[i];
  std::vector<unsigned long> given(pixelCount ? pixelCount : 1), planes(maskCount ? maskCount : 1);
  bool contiguous = maskCount > 1 && isBitMaskContiguous(wanted);
  if (!pixelCount ||
      !XAllocColorCells(display, colormap, contiguous, planes.data(), maskCount, given.data(), pixelCount)) {
    logStep("Failed XAllocColorCells(%d pixels, %d masks)", static_cast<int>(pixelCount),
            static_cast<int>(maskCount));
    return false;
  }
  bool same = true;
  for (uint32_t i = 0; i < pixelCount; ++i)
    same = same && given[i] == pixels[i];
  for (uint32_t i = 0; i < maskCount; ++i)
    same = same && planes[i] == masks[i];
  if (same)
    return true;
  logStep("Different cells in 0x%x (%d pixels, %d mask) at %s", colormap,
          static_cast<int>(pixelCount), static_cast<int>(maskCount), describeXDisplay(display));
  unsigned long givenPlanes = 0;
  for (uint32_t i = 0; i < maskCount; ++i)
    givenPlanes |= planes[i];
  return reclaimWantedCells(display, colormap, given, givenPlanes, pixels, pixelCount, wanted,
                            missing, channels);
}

bool xAllocColorPlanePixels(Display *display, uint32_t colormap, uint32_t redMask,
                            uint32_t greenMask, uint32_t blueMask, const uint32_t *pixels,
                            uint32_t count, uint32_t *missing, const uint32_t *channels) {
  if (missing)
    *missing = 0;
  uint32_t wanted = redMask | greenMask | blueMask;
  std::vector<unsigned long> given(count ? count : 1);
  unsigned long r = 0, g = 0, b = 0;
  if (!count || !XAllocColorPlanes(display, colormap, isBitMaskContiguous(wanted), given.data(),
                                   static_cast<int>(count), std::popcount(redMask),
                                   std::popcount(greenMask), std::popcount(blueMask), &r, &g, &b))
    return false;
  bool same = r == redMask && g == greenMask && b == blueMask;
  for (uint32_t i = 0; i < count; ++i)
    same = same && given[i] == pixels[i];
  if (same)
    return true;
  return reclaimWantedCells(display, colormap, given, r | g | b, pixels, count, wanted, missing,
                            channels);
}
