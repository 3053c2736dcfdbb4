// Content conversions: the fixed table that turns a caller's data into a
// stream's content type on the way to the sink (identity, X images to
// RGB24, to planar YUV 4:2:0 and to YUV4MPEG2), and the RGB24-to-YUV lookup
// cache "rgb24toyuv.cache" in FENVOX_SUPPORT.
//
// Ownership and threads: the table is static; a row's state is made by its
// first user's open and freed at its last user's close (main thread). The
// cache is one process-wide read-only mapping shared by the YUV rows. The
// convert functions run on pool workers and touch only the record, the
// row's state and the read-only cache. The cache file is made as a new file
// that is renamed over the old one, so a process that has the old one
// mapped keeps valid pages, and it is never opened through a symbolic link;
// a cache of the wrong size or with wrong sample entries is rebuilt once.
// Odd widths or heights leave the last column or row out of the chroma.
#pragma once

#include "Base/error.h"

#include <string>

struct MmStream;
struct MmData;

struct MmConversion {
  const char *from, *to;
  Word (*init)(MmStream *stream, Error *error); // null: no state
  MmData *(*convert)(Word state, MmData *record); // takes the record's reference
  void (*free)(Word state);
  uint32_t users;
  Word state;
};

constexpr uint64_t rgb24ToYuvCacheSize = 256u * 256u * 256u * 3u;

MmConversion *getConversionTable(uint32_t *count);
// Picks the rows of the stream's sides; "%s does not support content type:
// %s" when none fits.
Error checkContentType(const char *requestedType, MmStream *stream);

Error initRGB24ToYUV();
void convertRGB24ToYUV(uint8_t r, uint8_t g, uint8_t b, uint8_t *y, uint8_t *u, uint8_t *v);
void freeRGB24ToYUV();
// The Y plane, then the U and the V planes at half width and height.
Error convertRGB24ToYUV420(const uint8_t *rgb, uint32_t width, uint32_t height, uint8_t *out);
// The path of the cache file, or an error when FENVOX_SUPPORT is unset.
Error getRGB24ToYUVCachePath(std::string *path);
