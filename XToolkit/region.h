// Regions: pixel sets held as non-overlapping boxes in y-x bands, with their
// bounding box (the extents) beside them.
//
// Ownership: a Region from miRegionCreate, newRegionByRect or miRectsToRegion
// is a heap record freed with endRegion. A Region embedded in another record
// is set up with miRegionInit and released with endRegionStruct. Box data of
// capacity 0 (the shared miEmptyData) is never written or freed. Arrays from
// XRectanglesOfRegion belong to the caller (free()). Main thread only;
// nothing is locked.
//
// Reading a region's boxes (other modules walk them directly): the number of
// boxes is 1 without box data, else the data's count; the boxes are the
// extents without box data, else the data's array (regionBoxCount,
// regionBoxes).
//
// A valid region: every box has x1 < x2 and y1 < y2; boxes are ordered by y1,
// then x1; boxes with the same y1 form a band and share y2; bands do not
// overlap; inside a band boxes neither overlap nor touch; two bands that touch
// vertically never have the same x spans; the extents are the exact bounding
// box; every coordinate lies within -32767..32767. This form of a pixel set is
// unique. Every operation returns a valid region, except the two appending
// ones until miRegionValidate runs; newRegionByRect and setRegionToRectangle
// may give a one-box region without area, which every operation treats as
// empty.
#pragma once

// Xlib's Xutil.h names its own opaque region handle `Region`. It is pulled in
// here under another name so that both can live in one unit; a unit that has
// included Xutil.h already cannot also have this Region.
#ifdef _X11_XUTIL_H_
#error "include XToolkit/region.h before <X11/Xutil.h>: both declare a type named Region"
#endif
#define Region XlibRegion
#include <X11/Xutil.h>
#undef Region

#include <X11/Xproto.h>

#include <cstdint>

// x2 and y2 are exclusive: the box covers x1 <= x < x2, y1 <= y < y2.
struct RegionBox {
  int16_t x1, y1, x2, y2;
};

// Followed in memory by room for `capacity` boxes.
struct RegionData {
  int32_t capacity;
  int32_t count;
};

struct Region {
  RegionBox extents;
  RegionData *data; // none: the region is its extents; count 0: empty
};

constexpr int regionMinCoordinate = -32767;
constexpr int regionMaxCoordinate = 32767;

// No region holds more boxes than this (128 MiB of boxes); an operation that
// would need more fails like one that runs out of memory.
constexpr int32_t maxRegionBoxes = 1 << 24;

// Orderings of rectangle lists for miRectsToRegion; only regionYXBanded
// changes anything (the list is then checked instead of sorted).
constexpr int regionUnsorted = 6;
constexpr int regionYSorted = 10;
constexpr int regionYXSorted = 14;
constexpr int regionYXBanded = 18;
// The X protocol's ordering (Unsorted..YXBanded, 0..3) as one of the above.
int regionOrderingOfXOrdering(int xOrdering);

// miRectIn results.
constexpr int regionOut = 0;
constexpr int regionIn = 1;
constexpr int regionPart = 2;

extern RegionData miEmptyData; // capacity 0, count 0; never written
extern const RegionBox miEmptyBox;

inline int regionBoxCount(const Region *region) {
  return region->data ? region->data->count : 1;
}
inline RegionBox *regionDataBoxes(RegionData *data) {
  return reinterpret_cast<RegionBox *>(data + 1);
}
inline RegionBox *regionBoxes(Region *region) {
  return region->data ? regionDataBoxes(region->data) : &region->extents;
}
inline const RegionBox *regionBoxes(const Region *region) {
  return region->data ? regionDataBoxes(region->data) : &region->extents;
}
// True when the region covers no pixel (also a one-box region without area).
bool isRegionEmpty(const Region *region);

// Making and freeing. Functions giving a new record give none when memory is
// short.
Region *miRegionCreate(const RegionBox *box, int sizeHint);
void miRegionInit(Region *region, const RegionBox *box, int sizeHint);
void endRegion(Region *region);
void endRegionStruct(Region *region);
Region *newRegionByRect(int x, int y, int width, int height);
void setRegionToRectangle(Region *region, int x, int y, int width, int height);
void miRegionReset(Region *region, const RegionBox *box);
void clearRegion(Region *region);

// Operations: the destination may be either operand. Each returns 1, or 0
// when memory for boxes cannot be had; the destination is then left a valid
// empty region, never a half-built one.
int miRegionCopy(Region *destination, Region *source);
int unionRegion(Region *destination, Region *first, Region *second);
int intersectRegion(Region *destination, Region *first, Region *second);
int subtractRegion(Region *destination, Region *minuend, Region *subtrahend);
int unionRegionWithRectangle(Region *destination, Region *source, int x, int y, int width,
                             int height);
int intersectRegionWithRectangle(Region *destination, Region *source, int x, int y, int width,
                                 int height);
int subtractRectangleFromRegion(Region *destination, Region *source, int x, int y, int width,
                                int height);

// Appending without re-banding, then validating. The normal way to build a
// region from many boxes: clearRegion, addRectangleToRegion for each box,
// miRegionValidate.
int appendRegion(Region *destination, Region *source);
int addRectangleToRegion(Region *region, int x, int y, int width, int height);
int miRegionValidate(Region *region, bool *overlap);
// A new region of the rectangles, or none when memory is short or count lies
// outside 0..maxRegionBoxes. A banded ordering is checked, never trusted.
Region *miRectsToRegion(int count, const xRectangle *rectangles, int ordering);
Region *miRectsToRegion2(int count, const xRectangle *rectangles, int ordering);

// Moving and testing.
void moveRegion(Region *region, int dx, int dy);
int miRectIn(const Region *region, const RegionBox *box);
int isRectInRegion(int x, int y, int width, int height, const Region *region);
int pointInRegion(int x, int y, const Region *region);

// Reading.
RegionBox miRegionExtents(const Region *region);
void getRegionExtentRectangle(const Region *region, int *x, int *y, int *width, int *height);
void getRegionRectangle(const Region *region, int index, int *x, int *y, int *width,
                        int *height);
xRectangle *XRectanglesOfRegion(const Region *region, int *count);
xRectangle *getRegionXRectangles(const Region *region, int *count);

// For tests: lowers the box limit below maxRegionBoxes to reach the failure
// paths; returns the previous limit.
int32_t setRegionBoxLimit(int32_t limit);
