// Regions: banded box lists, combined band by band.
#include "XToolkit/region.h"

#include "Base/error.h"
#include "Base/logging.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

RegionData miEmptyData = {0, 0};
const RegionBox miEmptyBox = {0, 0, 0, 0};

static int32_t regionBoxLimit = maxRegionBoxes;

int32_t setRegionBoxLimit(int32_t limit) {
  int32_t previous = regionBoxLimit;
  regionBoxLimit = std::clamp<int32_t>(limit, 1, maxRegionBoxes);
  return previous;
}

int regionOrderingOfXOrdering(int xOrdering) {
  switch (xOrdering) {
  case YSorted:
    return regionYSorted;
  case YXSorted:
    return regionYXSorted;
  case YXBanded:
    return regionYXBanded;
  default:
    return regionUnsorted;
  }
}

// ---- box data ---------------------------------------------------------------

static int16_t clampCoordinate(int64_t v) {
  return static_cast<int16_t>(std::clamp<int64_t>(v, regionMinCoordinate, regionMaxCoordinate));
}

// The box of a rectangle, kept inside the coordinate range. The far corner
// comes from the given origin, so clamping an origin never adds pixels; a
// negative size counts as 0.
static RegionBox boxOfRectangle(int64_t x, int64_t y, int64_t width, int64_t height) {
  RegionBox box;
  box.x1 = clampCoordinate(x);
  box.y1 = clampCoordinate(y);
  box.x2 = static_cast<int16_t>(std::clamp<int64_t>(x + std::max<int64_t>(width, 0), box.x1,
                                                    regionMaxCoordinate));
  box.y2 = static_cast<int16_t>(std::clamp<int64_t>(y + std::max<int64_t>(height, 0), box.y1,
                                                    regionMaxCoordinate));
  return box;
}

static bool hasArea(const RegionBox &b) { return b.x1 < b.x2 && b.y1 < b.y2; }

static bool boxesOverlap(const RegionBox &a, const RegionBox &b) {
  return a.x1 < b.x2 && b.x1 < a.x2 && a.y1 < b.y2 && b.y1 < a.y2;
}

static bool boxContains(const RegionBox &outer, const RegionBox &inner) {
  return outer.x1 <= inner.x1 && outer.x2 >= inner.x2 && outer.y1 <= inner.y1 &&
         outer.y2 >= inner.y2;
}

// A region filled by appending that still needs miRegionValidate.
static bool isMarkedForValidation(const Region *r) {
  return r->data && r->data->count > 0 && r->extents.x2 == r->extents.x1;
}

bool isRegionEmpty(const Region *region) {
  return region->data ? region->data->count == 0 : !hasArea(region->extents);
}

static void freeData(Region *r) {
  if (r->data && r->data->capacity > 0)
    free(r->data);
  r->data = nullptr;
}

// Box data for `capacity` boxes, or none (logged) when it is beyond the limit
// or memory is short. `old` is reallocated when given.
static RegionData *allocData(RegionData *old, int64_t capacity) {
  if (capacity < 1 || capacity > regionBoxLimit) {
    logProblem(newError("A region of %lld boxes is refused (at most %d)",
                         static_cast<long long>(capacity), static_cast<int>(regionBoxLimit)));
    return nullptr;
  }
  size_t size = sizeof(RegionData) + static_cast<size_t>(capacity) * sizeof(RegionBox);
  auto *data = static_cast<RegionData *>(old ? realloc(old, size) : malloc(size));
  if (!data) {
    logProblem(outOfMemoryError());
    return nullptr;
  }
  data->capacity = static_cast<int32_t>(capacity);
  if (!old)
    data->count = 0;
  return data;
}

// The valid empty region, extents collapsed onto their origin.
static void makeEmpty(Region *r) {
  freeData(r);
  r->extents.x2 = r->extents.x1;
  r->extents.y2 = r->extents.y1;
  r->data = &miEmptyData;
}

// Room for n more boxes, by the growth rule: a one-box region moves its box
// into new data, the shared empty data is replaced, other data grows by its
// count for single boxes (by 250 past 500) and by n for more.
static bool reserveBoxes(Region *r, int64_t n) {
  if (!r->data) {
    RegionData *data = allocData(nullptr, n + 1);
    if (!data)
      return false;
    regionDataBoxes(data)[0] = r->extents;
    data->count = 1;
    r->data = data;
    return true;
  }
  if (r->data->capacity == 0) {
    RegionData *data = allocData(nullptr, n);
    if (!data)
      return false;
    r->data = data;
    return true;
  }
  int64_t count = r->data->count;
  if (count + n <= r->data->capacity)
    return true;
  int64_t grow = n == 1 ? (count > 500 ? 250 : std::max<int64_t>(count, 1)) : n;
  // Near the limit, grow only as far as it allows.
  int64_t capacity = std::max(count + n, std::min<int64_t>(count + grow, regionBoxLimit));
  RegionData *data = allocData(r->data, capacity);
  if (!data)
    return false;
  r->data = data;
  return true;
}

// After an operation: no boxes take the shared empty data, one box needs no
// data, and data less than half used shrinks once it holds more than 50.
static void trimRegion(Region *r) {
  if (!r->data || r->data->capacity == 0)
    return;
  int count = r->data->count;
  if (count == 0) {
    makeEmpty(r);
  } else if (count == 1) {
    r->extents = regionDataBoxes(r->data)[0];
    freeData(r);
  } else if (r->data->capacity > 50 && count < r->data->capacity / 2) {
    if (RegionData *data = allocData(r->data, count))
      r->data = data; // a failed shrink keeps the larger block
  }
}

// Extents from the boxes of a banded region: y from the first and last band,
// x from every box.
static void setExtents(Region *r) {
  if (!r->data)
    return;
  int n = r->data->count;
  if (n == 0) {
    r->extents.x2 = r->extents.x1;
    r->extents.y2 = r->extents.y1;
    return;
  }
  const RegionBox *boxes = regionDataBoxes(r->data);
  RegionBox e = {boxes[0].x1, boxes[0].y1, boxes[0].x2, boxes[n - 1].y2};
  for (int i = 1; i < n; i++) {
    e.x1 = std::min(e.x1, boxes[i].x1);
    e.x2 = std::max(e.x2, boxes[i].x2);
  }
  r->extents = e;
}

// ---- making and freeing -----------------------------------------------------

void miRegionInit(Region *region, const RegionBox *box, int sizeHint) {
  if (box) {
    region->extents = *box;
    region->data = nullptr;
    return;
  }
  region->extents = miEmptyBox;
  region->data = &miEmptyData;
  if (sizeHint > 1 && sizeHint <= regionBoxLimit)
    if (RegionData *data = allocData(nullptr, sizeHint))
      region->data = data; // only a hint: without it the region starts on shared data
}

Region *miRegionCreate(const RegionBox *box, int sizeHint) {
  auto *region = static_cast<Region *>(malloc(sizeof(Region)));
  if (!region) {
    logProblem(outOfMemoryError());
    return nullptr;
  }
  miRegionInit(region, box, sizeHint);
  return region;
}

void endRegionStruct(Region *region) {
  freeData(region);
  region->data = &miEmptyData;
}

void endRegion(Region *region) {
  if (!region)
    return;
  freeData(region);
  free(region);
}

Region *newRegionByRect(int x, int y, int width, int height) {
  RegionBox box = boxOfRectangle(x, y, width, height);
  return miRegionCreate(&box, 0);
}

void setRegionToRectangle(Region *region, int x, int y, int width, int height) {
  RegionBox box = boxOfRectangle(x, y, width, height);
  miRegionReset(region, &box);
}

void miRegionReset(Region *region, const RegionBox *box) {
  freeData(region);
  region->extents = *box;
}

void clearRegion(Region *region) { makeEmpty(region); }

int miRegionCopy(Region *destination, Region *source) {
  if (destination == source)
    return 1;
  if (!source->data || source->data->count == 0) {
    freeData(destination);
    destination->extents = source->extents;
    destination->data = source->data;
    return 1;
  }
  int n = source->data->count;
  if (!destination->data || destination->data->capacity < n) {
    freeData(destination);
    destination->data = allocData(nullptr, n);
    if (!destination->data) {
      makeEmpty(destination);
      return 0;
    }
  }
  destination->data->count = n;
  memcpy(regionDataBoxes(destination->data), regionDataBoxes(source->data),
         static_cast<size_t>(n) * sizeof(RegionBox));
  destination->extents = source->extents;
  return 1;
}

// An operand's copy, or the valid empty region when it covers nothing (a
// one-box region without area is not passed on as such).
static int copyOrEmpty(Region *destination, Region *source) {
  if (isRegionEmpty(source)) {
    makeEmpty(destination);
    return 1;
  }
  return miRegionCopy(destination, source);
}

// ---- the band-by-band operation --------------------------------------------

namespace {

// The region being built, with its own box data until it is handed over.
struct Builder {
  Region out;
  bool failed;

  RegionBox *boxes() { return regionDataBoxes(out.data); }
  int count() const { return out.data->count; }
  bool add(int x1, int y1, int x2, int y2) {
    if (failed || !reserveBoxes(&out, 1)) {
      failed = true;
      return false;
    }
    regionDataBoxes(out.data)[out.data->count++] = {
        static_cast<int16_t>(x1), static_cast<int16_t>(y1), static_cast<int16_t>(x2),
        static_cast<int16_t>(y2)};
    return true;
  }
};

using OverlapFunction = void (*)(Builder &b, const RegionBox *r1, const RegionBox *r1End,
                                 const RegionBox *r2, const RegionBox *r2End, int y1, int y2,
                                 bool *overlap);

} // namespace

static const RegionBox *bandEnd(const RegionBox *r, const RegionBox *end) {
  const RegionBox *p = r + 1;
  while (p != end && p->y1 == r->y1)
    p++;
  return p;
}

// Two bands that touch vertically and have the same x spans are one band.
static bool bandsCoalesce(const RegionBox *upper, int upperCount, const RegionBox *lower,
                          int lowerCount) {
  if (upperCount != lowerCount || upperCount == 0 || upper[0].y2 != lower[0].y1)
    return false;
  for (int i = 0; i < upperCount; i++)
    if (upper[i].x1 != lower[i].x1 || upper[i].x2 != lower[i].x2)
      return false;
  return true;
}

// Merges the band starting at `current` into the one at `previous` when they
// coalesce; returns where the last band now starts.
static int coalesce(Builder &b, int previous, int current) {
  if (previous < 0 || current >= b.count())
    return current < b.count() ? current : previous;
  RegionBox *boxes = b.boxes();
  int n = current - previous;
  if (!bandsCoalesce(boxes + previous, n, boxes + current, b.count() - current))
    return current;
  int16_t y2 = boxes[current].y2;
  for (int i = previous; i < current; i++)
    boxes[i].y2 = y2;
  b.out.data->count = current;
  return previous;
}

static void appendBand(Builder &b, const RegionBox *r, const RegionBox *end, int y1, int y2) {
  for (; r != end; r++)
    if (!b.add(r->x1, y1, r->x2, y2))
      return;
}

// Walks both operands band by band from the top. Stretches covered by only
// one operand are copied when `keep1` / `keep2` say so; stretches covered by
// both go to `overlapFunction`. Each output band is coalesced with the one
// above. On success the result (extents not yet set, untrimmed) replaces the
// destination's boxes; on failure the destination becomes empty.
static bool regionOp(Region *destination, const Region *reg1, const Region *reg2,
                     OverlapFunction overlapFunction, bool keep1, bool keep2, bool *overlap) {
  const RegionBox *r1 = regionBoxes(reg1), *r1End = r1 + regionBoxCount(reg1);
  const RegionBox *r2 = regionBoxes(reg2), *r2End = r2 + regionBoxCount(reg2);

  Builder b{{destination->extents, &miEmptyData}, false};
  int64_t start = 2 * static_cast<int64_t>(std::max(regionBoxCount(reg1), regionBoxCount(reg2)));
  if (!reserveBoxes(&b.out, std::clamp<int64_t>(start, 1, regionBoxLimit))) {
    makeEmpty(destination);
    return false;
  }

  int previousBand = -1;
  int ybot = std::min(r1->y1, r2->y1);
  while (r1 != r1End && r2 != r2End && !b.failed) {
    const RegionBox *r1BandEnd = bandEnd(r1, r1End);
    const RegionBox *r2BandEnd = bandEnd(r2, r2End);
    int ytop;
    if (r1->y1 < r2->y1) {
      if (keep1) {
        int top = std::max<int>(r1->y1, ybot), bot = std::min(r1->y2, r2->y1);
        if (top < bot) {
          int current = b.count();
          appendBand(b, r1, r1BandEnd, top, bot);
          previousBand = coalesce(b, previousBand, current);
        }
      }
      ytop = r2->y1;
    } else if (r2->y1 < r1->y1) {
      if (keep2) {
        int top = std::max<int>(r2->y1, ybot), bot = std::min(r2->y2, r1->y1);
        if (top < bot) {
          int current = b.count();
          appendBand(b, r2, r2BandEnd, top, bot);
          previousBand = coalesce(b, previousBand, current);
        }
      }
      ytop = r1->y1;
    } else {
      ytop = r1->y1;
    }
    // Never go back above what the last stretch produced.
    ytop = std::max(ytop, ybot);

    ybot = std::min(r1->y2, r2->y2);
    if (ybot > ytop) {
      int current = b.count();
      overlapFunction(b, r1, r1BandEnd, r2, r2BandEnd, ytop, ybot, overlap);
      previousBand = coalesce(b, previousBand, current);
    }
    if (r1->y2 == ybot)
      r1 = r1BandEnd;
    if (r2->y2 == ybot)
      r2 = r2BandEnd;
  }

  // What is left of one operand lies below the other.
  const RegionBox *rest = nullptr, *restEnd = nullptr;
  if (r1 != r1End && keep1) {
    rest = r1;
    restEnd = r1End;
  } else if (r2 != r2End && keep2) {
    rest = r2;
    restEnd = r2End;
  }
  while (rest && rest != restEnd && !b.failed) {
    const RegionBox *end = bandEnd(rest, restEnd);
    int top = std::max<int>(rest->y1, ybot);
    int current = b.count();
    appendBand(b, rest, end, top, rest->y2);
    previousBand = coalesce(b, previousBand, current);
    rest = end;
  }

  if (b.failed) {
    freeData(&b.out);
    makeEmpty(destination);
    return false;
  }
  freeData(destination);
  destination->data = b.out.data;
  return true;
}

static void intersectBands(Builder &b, const RegionBox *r1, const RegionBox *r1End,
                           const RegionBox *r2, const RegionBox *r2End, int y1, int y2, bool *) {
  while (r1 != r1End && r2 != r2End) {
    int x1 = std::max(r1->x1, r2->x1), x2 = std::min(r1->x2, r2->x2);
    if (x1 < x2 && !b.add(x1, y1, x2, y2))
      return;
    if (r1->x2 == x2)
      r1++;
    if (r2->x2 == x2)
      r2++;
  }
}

static void unionBands(Builder &b, const RegionBox *r1, const RegionBox *r1End,
                       const RegionBox *r2, const RegionBox *r2End, int y1, int y2,
                       bool *overlap) {
  int x1 = 0, x2 = 0;
  bool open = false;
  auto take = [&](const RegionBox *r) {
    if (open && r->x1 <= x2) {
      if (r->x1 < x2 && overlap)
        *overlap = true;
      x2 = std::max<int>(x2, r->x2);
      return true;
    }
    if (open && !b.add(x1, y1, x2, y2))
      return false;
    x1 = r->x1;
    x2 = r->x2;
    open = true;
    return true;
  };
  while (r1 != r1End || r2 != r2End) {
    const RegionBox *next;
    if (r2 == r2End || (r1 != r1End && r1->x1 < r2->x1))
      next = r1++;
    else
      next = r2++;
    if (!take(next))
      return;
  }
  if (open)
    b.add(x1, y1, x2, y2);
}

static void subtractBands(Builder &b, const RegionBox *r1, const RegionBox *r1End,
                          const RegionBox *r2, const RegionBox *r2End, int y1, int y2, bool *) {
  int x1 = r1->x1;
  while (r1 != r1End && r2 != r2End) {
    if (r2->x2 <= x1) {
      r2++; // subtrahend box wholly left of what is left
    } else if (r2->x1 <= x1) {
      x1 = r2->x2; // covers the left part
      if (x1 >= r1->x2) {
        if (++r1 != r1End)
          x1 = r1->x1;
      } else {
        r2++;
      }
    } else if (r2->x1 < r1->x2) {
      if (!b.add(x1, y1, r2->x1, y2))
        return;
      x1 = r2->x2;
      if (x1 >= r1->x2) {
        if (++r1 != r1End)
          x1 = r1->x1;
      } else {
        r2++;
      }
    } else {
      if (r1->x2 > x1 && !b.add(x1, y1, r1->x2, y2))
        return;
      if (++r1 != r1End)
        x1 = r1->x1;
    }
  }
  while (r1 != r1End) {
    if (!b.add(x1, y1, r1->x2, y2))
      return;
    if (++r1 != r1End)
      x1 = r1->x1;
  }
}

// Operands are expected valid; one still marked by appending is validated
// first, so that the band walk never sees unsorted boxes.
static void prepareOperand(Region *r) {
  if (isMarkedForValidation(r))
    miRegionValidate(r, nullptr);
}

// The union; `overlap` (optional) is set when boxes of the two overlapped.
static int uniteRegions(Region *destination, Region *first, Region *second, bool *overlap) {
  prepareOperand(first);
  prepareOperand(second);
  if (isRegionEmpty(second))
    return copyOrEmpty(destination, first);
  if (isRegionEmpty(first))
    return copyOrEmpty(destination, second);
  if (first == second || (!first->data && boxContains(first->extents, second->extents))) {
    if (overlap)
      *overlap = true;
    return miRegionCopy(destination, first);
  }
  if (!second->data && boxContains(second->extents, first->extents)) {
    if (overlap)
      *overlap = true;
    return miRegionCopy(destination, second);
  }

  RegionBox e = {std::min(first->extents.x1, second->extents.x1),
                 std::min(first->extents.y1, second->extents.y1),
                 std::max(first->extents.x2, second->extents.x2),
                 std::max(first->extents.y2, second->extents.y2)};
  if (!regionOp(destination, first, second, unionBands, true, true, overlap))
    return 0;
  destination->extents = e;
  trimRegion(destination);
  return 1;
}

int unionRegion(Region *destination, Region *first, Region *second) {
  return uniteRegions(destination, first, second, nullptr);
}

int intersectRegion(Region *destination, Region *first, Region *second) {
  prepareOperand(first);
  prepareOperand(second);
  if (isRegionEmpty(first) || isRegionEmpty(second) ||
      !boxesOverlap(first->extents, second->extents)) {
    makeEmpty(destination);
    return 1;
  }
  if (!first->data && !second->data) {
    RegionBox e = {std::max(first->extents.x1, second->extents.x1),
                   std::max(first->extents.y1, second->extents.y1),
                   std::min(first->extents.x2, second->extents.x2),
                   std::min(first->extents.y2, second->extents.y2)};
    freeData(destination);
    destination->extents = e;
    return 1;
  }
  if (!first->data && boxContains(first->extents, second->extents))
    return miRegionCopy(destination, second);
  if (!second->data && boxContains(second->extents, first->extents))
    return miRegionCopy(destination, first);
  if (first == second)
    return miRegionCopy(destination, first);

  if (!regionOp(destination, first, second, intersectBands, false, false, nullptr))
    return 0;
  setExtents(destination);
  trimRegion(destination);
  return 1;
}

int subtractRegion(Region *destination, Region *minuend, Region *subtrahend) {
  prepareOperand(minuend);
  prepareOperand(subtrahend);
  if (isRegionEmpty(minuend) || minuend == subtrahend) {
    makeEmpty(destination);
    return 1;
  }
  if (isRegionEmpty(subtrahend) || !boxesOverlap(minuend->extents, subtrahend->extents))
    return miRegionCopy(destination, minuend);

  if (!regionOp(destination, minuend, subtrahend, subtractBands, true, false, nullptr))
    return 0;
  setExtents(destination);
  trimRegion(destination);
  return 1;
}

int unionRegionWithRectangle(Region *destination, Region *source, int x, int y, int width,
                             int height) {
  Region box = {boxOfRectangle(x, y, width, height), nullptr};
  return unionRegion(destination, source, &box);
}

int intersectRegionWithRectangle(Region *destination, Region *source, int x, int y, int width,
                                 int height) {
  Region box = {boxOfRectangle(x, y, width, height), nullptr};
  return intersectRegion(destination, source, &box);
}

int subtractRectangleFromRegion(Region *destination, Region *source, int x, int y, int width,
                                int height) {
  Region box = {boxOfRectangle(x, y, width, height), nullptr};
  return subtractRegion(destination, source, &box);
}

// ---- appending and validating -----------------------------------------------

// Start of the band that holds boxes[i].
static int bandStartOf(const RegionBox *boxes, int i) {
  while (i > 0 && boxes[i - 1].y1 == boxes[i].y1)
    i--;
  return i;
}
static int bandEndOf(const RegionBox *boxes, int count, int i) {
  int16_t y1 = boxes[i].y1;
  while (i < count && boxes[i].y1 == y1)
    i++;
  return i;
}

// After two bands were joined side by side at `join` (the first box of the
// joined band), the joined band may now coalesce with a neighbour.
static bool joinedBandCoalesces(const RegionBox *boxes, int count, int join) {
  int start = bandStartOf(boxes, join), end = bandEndOf(boxes, count, join);
  if (start > 0) {
    int above = bandStartOf(boxes, start - 1);
    if (bandsCoalesce(boxes + above, start - above, boxes + start, end - start))
      return true;
  }
  if (end < count) {
    int belowEnd = bandEndOf(boxes, count, end);
    if (bandsCoalesce(boxes + start, end - start, boxes + end, belowEnd - end))
      return true;
  }
  return false;
}

int appendRegion(Region *destination, Region *source) {
  if (isRegionEmpty(source))
    return 1;
  if (!destination->data && !hasArea(destination->extents))
    makeEmpty(destination); // a box without area adds nothing to keep
  if (!source->data && destination->data == &miEmptyData) {
    destination->extents = source->extents;
    destination->data = nullptr;
    return 1;
  }

  int n = regionBoxCount(source);
  bool wasEmpty = regionBoxCount(destination) == 0;
  // source may be destination: keep its boxes and extents before growing.
  RegionBox sourceExtents = source->extents;
  bool sourceMarked = isMarkedForValidation(source);
  RegionBox single = source->extents;
  const RegionBox *sourceBoxes = source->data ? nullptr : &single;
  RegionData *sourceData = source == destination ? nullptr : source->data;
  if (source == destination) {
    sourceData = allocData(nullptr, n);
    if (!sourceData) {
      makeEmpty(destination);
      return 0;
    }
    memcpy(regionDataBoxes(sourceData), regionBoxes(source), static_cast<size_t>(n) * sizeof(RegionBox));
    sourceData->count = n;
  }
  if (sourceData)
    sourceBoxes = regionDataBoxes(sourceData);

  int room = wasEmpty ? std::max(n, std::min(200, static_cast<int>(regionBoxLimit))) : n;
  if (!reserveBoxes(destination, room)) {
    if (source == destination)
      free(sourceData);
    makeEmpty(destination);
    return 0;
  }
  RegionBox *boxes = regionDataBoxes(destination->data);
  int count = destination->data->count;
  bool prepend = false, joined = false;
  int join = 0;
  if (count == 0) {
    destination->extents = sourceExtents;
    if (sourceMarked)
      destination->extents.x2 = destination->extents.x1;
  } else if (!isMarkedForValidation(destination) && !sourceMarked) {
    const RegionBox &last = boxes[count - 1];
    const RegionBox &firstNew = sourceBoxes[0];
    const RegionBox &first = boxes[0];
    const RegionBox &lastNew = sourceBoxes[n - 1];
    if (firstNew.y1 > last.y2 || (firstNew.y1 == last.y1 && firstNew.y2 == last.y2 &&
                                  firstNew.x1 > last.x2)) {
      joined = firstNew.y1 == last.y1;
      join = count;
    } else if (first.y1 > lastNew.y2 || (first.y1 == lastNew.y1 && first.y2 == lastNew.y2 &&
                                         first.x1 > lastNew.x2)) {
      prepend = true;
      joined = first.y1 == lastNew.y1;
      join = n;
    } else {
      destination->extents.x2 = destination->extents.x1; // mark for validation
    }
    if (!isMarkedForValidation(destination)) {
      RegionBox &e = destination->extents;
      e.x1 = std::min(e.x1, sourceExtents.x1);
      e.y1 = std::min(e.y1, sourceExtents.y1);
      e.x2 = std::max(e.x2, sourceExtents.x2);
      e.y2 = std::max(e.y2, sourceExtents.y2);
    }
  }
  // (A destination already marked stays marked.)

  if (prepend) {
    memmove(boxes + n, boxes, static_cast<size_t>(count) * sizeof(RegionBox));
    memcpy(boxes, sourceBoxes, static_cast<size_t>(n) * sizeof(RegionBox));
  } else {
    memcpy(boxes + count, sourceBoxes, static_cast<size_t>(n) * sizeof(RegionBox));
  }
  destination->data->count = count + n;
  if (joined && joinedBandCoalesces(boxes, count + n, join))
    destination->extents.x2 = destination->extents.x1;
  if (source == destination)
    free(sourceData);
  return 1;
}

int addRectangleToRegion(Region *region, int x, int y, int width, int height) {
  if (width <= 0 || height <= 0)
    return 1;
  RegionBox box = boxOfRectangle(x, y, width, height);
  if (!hasArea(box))
    return 1; // wholly outside the coordinate range
  Region one = {box, nullptr};
  return appendRegion(region, &one);
}

namespace {
// One partial region of miRegionValidate: bands built top-down, the start of
// its last band remembered for merging and coalescing.
struct PartialRegion {
  Region region;
  int lastBand;
};
} // namespace

// Appends box to the partial region's last band (same y1 and y2) or starts a
// new band below it; false when memory is short.
static bool addToPartial(PartialRegion &p, const RegionBox &box, bool *overlap) {
  RegionBox *boxes = regionDataBoxes(p.region.data);
  int count = p.region.data->count;
  RegionBox &last = boxes[count - 1];
  if (last.y1 == box.y1 && last.y2 == box.y2) {
    if (box.x1 <= last.x2) {
      if (box.x1 < last.x2 && overlap)
        *overlap = true;
      last.x2 = std::max(last.x2, box.x2);
      return true;
    }
  } else {
    // Starting a new band: the finished one may coalesce with the one above.
    int start = p.lastBand;
    int above = start > 0 ? bandStartOf(boxes, start - 1) : -1;
    if (above >= 0 && bandsCoalesce(boxes + above, start - above, boxes + start, count - start)) {
      for (int i = above; i < start; i++)
        boxes[i].y2 = boxes[start].y2;
      p.region.data->count = count = start;
    }
    p.lastBand = count;
  }
  if (!reserveBoxes(&p.region, 1))
    return false;
  regionDataBoxes(p.region.data)[p.region.data->count++] = box;
  return true;
}

static void finishPartial(PartialRegion &p) {
  RegionBox *boxes = regionDataBoxes(p.region.data);
  int count = p.region.data->count;
  int start = p.lastBand;
  int above = start > 0 ? bandStartOf(boxes, start - 1) : -1;
  if (above >= 0 && bandsCoalesce(boxes + above, start - above, boxes + start, count - start)) {
    for (int i = above; i < start; i++)
      boxes[i].y2 = boxes[start].y2;
    p.region.data->count = start;
  }
  setExtents(&p.region);
  trimRegion(&p.region);
}

int miRegionValidate(Region *region, bool *overlap) {
  if (overlap)
    *overlap = false;
  if (!region->data)
    return 1;
  if (!isMarkedForValidation(region)) {
    trimRegion(region);
    return 1;
  }
  RegionBox *boxes = regionDataBoxes(region->data);
  int n = 0;
  for (int i = 0; i < region->data->count; i++)
    if (hasArea(boxes[i]))
      boxes[n++] = boxes[i];
  region->data->count = n;
  std::sort(boxes, boxes + n, [](const RegionBox &a, const RegionBox &b) {
    return a.y1 != b.y1 ? a.y1 < b.y1 : a.x1 < b.x1;
  });

  PartialRegion *partials = nullptr;
  int partialCount = 0, partialRoom = 0;
  bool ok = true;
  for (int i = 0; i < n && ok; i++) {
    const RegionBox &box = boxes[i];
    PartialRegion *target = nullptr;
    for (int j = 0; j < partialCount; j++) {
      const RegionBox &last = regionDataBoxes(partials[j].region.data)[partials[j].region.data->count - 1];
      if ((last.y1 == box.y1 && last.y2 == box.y2) || last.y2 <= box.y1) {
        target = &partials[j];
        break;
      }
    }
    if (!target) {
      if (partialCount == partialRoom) {
        int room = partialRoom ? 2 * partialRoom : 4;
        auto *grown = static_cast<PartialRegion *>(
            realloc(partials, static_cast<size_t>(room) * sizeof(PartialRegion)));
        if (!grown) {
          logProblem(outOfMemoryError());
          ok = false;
          break;
        }
        partials = grown;
        partialRoom = room;
      }
      target = &partials[partialCount];
      target->region = {box, &miEmptyData};
      target->lastBand = 0;
      if (!reserveBoxes(&target->region, 1)) {
        ok = false;
        break;
      }
      partialCount++;
      regionDataBoxes(target->region.data)[target->region.data->count++] = box;
      continue;
    }
    ok = addToPartial(*target, box, overlap);
  }
  for (int j = 0; j < partialCount && ok; j++)
    finishPartial(partials[j]);

  // Unite the partial regions pairwise into the first.
  for (int step = 1; step < partialCount && ok; step *= 2)
    for (int j = 0; j + step < partialCount && ok; j += 2 * step)
      ok = uniteRegions(&partials[j].region, &partials[j].region, &partials[j + step].region,
                        overlap);

  if (ok && partialCount > 0) {
    freeData(region);
    *region = partials[0].region;
    partials[0].region.data = nullptr;
  }
  for (int j = 0; j < partialCount; j++)
    freeData(&partials[j].region);
  free(partials);
  if (!ok) {
    makeEmpty(region);
    return 0;
  }
  if (partialCount == 0)
    makeEmpty(region);
  return 1;
}

// True when the boxes already form a valid banded region, checked in one pass.
static bool boxesAreBanded(const RegionBox *boxes, int n) {
  int bandStart = 0, previousBand = -1;
  for (int i = 0; i < n; i++) {
    const RegionBox &b = boxes[i];
    if (!hasArea(b))
      return false;
    if (i > bandStart && b.y1 == boxes[bandStart].y1) {
      if (b.y2 != boxes[bandStart].y2 || b.x1 <= boxes[i - 1].x2)
        return false;
      continue;
    }
    if (i > 0) {
      // b starts a new band below the one at bandStart.
      if (b.y1 < boxes[bandStart].y2)
        return false;
      if (previousBand >= 0 && bandsCoalesce(boxes + previousBand, bandStart - previousBand,
                                             boxes + bandStart, i - bandStart))
        return false;
      previousBand = bandStart;
      bandStart = i;
    }
  }
  return previousBand < 0 || !bandsCoalesce(boxes + previousBand, bandStart - previousBand,
                                            boxes + bandStart, n - bandStart);
}

Region *miRectsToRegion(int count, const xRectangle *rectangles, int ordering) {
  if (count < 0 || count > regionBoxLimit) {
    logProblem(newError("A region of %d rectangles is refused (at most %d)", count,
                         static_cast<int>(regionBoxLimit)));
    return nullptr;
  }
  Region *region = miRegionCreate(nullptr, 0);
  if (!region)
    return nullptr;
  if (count == 0)
    return region;
  if (count > 1 && !reserveBoxes(region, count)) {
    endRegion(region);
    return nullptr;
  }
  int n = 0;
  RegionBox *boxes = region->data != &miEmptyData ? regionDataBoxes(region->data) : nullptr;
  RegionBox single = miEmptyBox;
  for (int i = 0; i < count; i++) {
    RegionBox box =
        boxOfRectangle(rectangles[i].x, rectangles[i].y, rectangles[i].width, rectangles[i].height);
    if (!hasArea(box))
      continue;
    if (boxes)
      boxes[n] = box;
    else
      single = box;
    n++;
  }
  if (n == 0) {
    clearRegion(region);
    return region;
  }
  if (!boxes) { // one rectangle
    miRegionReset(region, &single);
    return region;
  }
  region->data->count = n;
  if (ordering == regionYXBanded && boxesAreBanded(boxes, n)) {
    setExtents(region);
    trimRegion(region);
    return region;
  }
  // Unsorted, merely sorted, or banded in name only: validate.
  setExtents(region);
  region->extents.x2 = region->extents.x1;
  if (!miRegionValidate(region, nullptr)) {
    endRegion(region);
    return nullptr;
  }
  return region;
}

Region *miRectsToRegion2(int count, const xRectangle *rectangles, int ordering) {
  return miRectsToRegion(count, rectangles, ordering);
}

// ---- moving and testing ------------------------------------------------------

// Merges touching bands with equal spans in place (clipping at the range's
// edges can make two different bands equal).
static void coalesceAllBands(Region *r) {
  RegionBox *boxes = regionDataBoxes(r->data);
  int n = r->data->count;
  int out = 0, previous = -1;
  for (int i = 0; i < n;) {
    int end = i + 1;
    while (end < n && boxes[end].y1 == boxes[i].y1)
      end++;
    int len = end - i;
    if (previous >= 0 && bandsCoalesce(boxes + previous, out - previous, boxes + i, len)) {
      for (int k = previous; k < out; k++)
        boxes[k].y2 = boxes[i].y2;
    } else {
      memmove(boxes + out, boxes + i, static_cast<size_t>(len) * sizeof(RegionBox));
      previous = out;
      out += len;
    }
    i = end;
  }
  r->data->count = out;
}

void moveRegion(Region *region, int dx, int dy) {
  RegionBox &e = region->extents;
  int64_t x1 = int64_t{e.x1} + dx, y1 = int64_t{e.y1} + dy;
  int64_t x2 = int64_t{e.x2} + dx, y2 = int64_t{e.y2} + dy;
  if (isRegionEmpty(region)) {
    if (region->data) {
      // Only the (collapsed) extents move; their origin is kept in range.
      e.x1 = e.x2 = clampCoordinate(x1);
      e.y1 = e.y2 = clampCoordinate(y1);
    } else {
      e = boxOfRectangle(x1, y1, x2 - x1, y2 - y1);
    }
    return;
  }
  int nbox = regionBoxCount(region);
  RegionBox *boxes = regionBoxes(region);
  if (x1 >= regionMinCoordinate && y1 >= regionMinCoordinate && x2 <= regionMaxCoordinate &&
      y2 <= regionMaxCoordinate) {
    e = {static_cast<int16_t>(x1), static_cast<int16_t>(y1), static_cast<int16_t>(x2),
         static_cast<int16_t>(y2)};
    if (region->data)
      for (int i = 0; i < nbox; i++)
        boxes[i] = {static_cast<int16_t>(boxes[i].x1 + dx), static_cast<int16_t>(boxes[i].y1 + dy),
                    static_cast<int16_t>(boxes[i].x2 + dx), static_cast<int16_t>(boxes[i].y2 + dy)};
    return;
  }
  if (x2 <= regionMinCoordinate || y2 <= regionMinCoordinate || x1 >= regionMaxCoordinate ||
      y1 >= regionMaxCoordinate) {
    e = {clampCoordinate(x1), clampCoordinate(y1), clampCoordinate(x1), clampCoordinate(y1)};
    makeEmpty(region);
    return;
  }
  if (!region->data) {
    e = {clampCoordinate(x1), clampCoordinate(y1), clampCoordinate(x2), clampCoordinate(y2)};
    return;
  }
  int kept = 0;
  bool clippedInX = false;
  for (int i = 0; i < nbox; i++) {
    int64_t bx1 = int64_t{boxes[i].x1} + dx, bx2 = int64_t{boxes[i].x2} + dx;
    int64_t by1 = int64_t{boxes[i].y1} + dy, by2 = int64_t{boxes[i].y2} + dy;
    RegionBox b = {clampCoordinate(bx1), clampCoordinate(by1), clampCoordinate(bx2),
                   clampCoordinate(by2)};
    if (!hasArea(b)) {
      clippedInX = true; // a dropped box can leave equal neighbouring bands
      continue;
    }
    if (b.x1 != bx1 || b.x2 != bx2)
      clippedInX = true;
    boxes[kept++] = b;
  }
  region->data->count = kept;
  if (clippedInX)
    coalesceAllBands(region);
  setExtents(region);
  trimRegion(region);
}

int miRectIn(const Region *region, const RegionBox *box) {
  const RegionBox &r = *box;
  if (!hasArea(r) || isRegionEmpty(region) || !boxesOverlap(region->extents, r))
    return regionOut;
  if (!region->data)
    return boxContains(region->extents, r) ? regionIn : regionPart;

  bool partIn = false, partOut = false;
  int y = r.y1;
  const RegionBox *p = regionBoxes(region), *end = p + regionBoxCount(region);
  while (p != end && y < r.y2) {
    const RegionBox *band = bandEnd(p, end);
    if (p->y2 <= y) {
      p = band;
      continue;
    }
    if (p->y1 >= r.y2)
      break;
    if (p->y1 > y)
      partOut = true; // rows between the bands
    int x = r.x1;
    for (const RegionBox *q = p; q != band && x < r.x2; q++) {
      if (q->x2 <= x)
        continue;
      if (q->x1 >= r.x2)
        break;
      if (q->x1 > x)
        partOut = true;
      partIn = true;
      x = q->x2;
    }
    if (x < r.x2)
      partOut = true;
    if (partIn && partOut)
      return regionPart;
    y = p->y2;
    p = band;
  }
  if (y < r.y2)
    partOut = true;
  return partIn ? (partOut ? regionPart : regionIn) : regionOut;
}

int isRectInRegion(int x, int y, int width, int height, const Region *region) {
  if (width <= 0 || height <= 0)
    return regionOut;
  RegionBox box = boxOfRectangle(x, y, width, height);
  // What lies beyond the coordinate range is outside every region.
  bool cut = box.x1 != x || box.y1 != y || box.x2 != int64_t{x} + width ||
             box.y2 != int64_t{y} + height;
  int result = miRectIn(region, &box);
  return cut && result == regionIn ? regionPart : result;
}

int pointInRegion(int x, int y, const Region *region) {
  if (x < regionMinCoordinate || x >= regionMaxCoordinate || y < regionMinCoordinate ||
      y >= regionMaxCoordinate)
    return 0;
  const RegionBox &e = region->extents;
  if (isRegionEmpty(region) || x < e.x1 || x >= e.x2 || y < e.y1 || y >= e.y2)
    return 0;
  const RegionBox *p = regionBoxes(region), *end = p + regionBoxCount(region);
  for (; p != end; p++) {
    if (y >= p->y2)
      continue;
    if (y < p->y1 || x < p->x1)
      return 0; // boxes are sorted: nothing further can hold the point
    if (x < p->x2)
      return 1;
  }
  return 0;
}

// ---- reading -------------------------------------------------------------------

RegionBox miRegionExtents(const Region *region) { return region->extents; }

void getRegionExtentRectangle(const Region *region, int *x, int *y, int *width, int *height) {
  const RegionBox &e = region->extents;
  *x = e.x1;
  *y = e.y1;
  *width = e.x2 - e.x1;
  *height = e.y2 - e.y1;
}

void getRegionRectangle(const Region *region, int index, int *x, int *y, int *width,
                        int *height) {
  if (index < 0 || index >= regionBoxCount(region)) {
    logUNE();
    *x = *y = *width = *height = 0;
    return;
  }
  const RegionBox &b = regionBoxes(region)[index];
  *x = b.x1;
  *y = b.y1;
  *width = b.x2 - b.x1;
  *height = b.y2 - b.y1;
}

xRectangle *XRectanglesOfRegion(const Region *region, int *count) {
  *count = 0;
  int n = regionBoxCount(region);
  if (n == 0)
    return nullptr;
  auto *rectangles = static_cast<xRectangle *>(malloc(static_cast<size_t>(n) * sizeof(xRectangle)));
  if (!rectangles) {
    logProblem(outOfMemoryError());
    return nullptr;
  }
  const RegionBox *boxes = regionBoxes(region);
  for (int i = 0; i < n; i++) {
    rectangles[i].x = boxes[i].x1;
    rectangles[i].y = boxes[i].y1;
    rectangles[i].width = static_cast<CARD16>(boxes[i].x2 - boxes[i].x1);
    rectangles[i].height = static_cast<CARD16>(boxes[i].y2 - boxes[i].y1);
  }
  *count = n;
  return rectangles;
}

xRectangle *getRegionXRectangles(const Region *region, int *count) {
  return XRectanglesOfRegion(region, count);
}
