#include "Multimedia/conversions.h"

#include "Base/logging.h"
#include "Base/valuetext.h"
#include "Multimedia/streams.h"
#include "XToolkit/ximageconv.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr const char *supportVariable = "FENVOX_SUPPORT";
constexpr const char *cacheName = "rgb24toyuv.cache";
constexpr size_t cachePathMax = 1023;

const uint8_t *cache;
uint32_t cacheUsers;

void computeEntry(int r, int g, int b, uint8_t *out) {
  out[0] = static_cast<uint8_t>((263 * r + 516 * g + 100 * b + 16896) >> 10);
  out[1] = static_cast<uint8_t>(((-152 * r - 298 * g + 450 * b + 511) >> 10) + 128);
  out[2] = static_cast<uint8_t>(((450 * r - 377 * g - 73 * b + 511) >> 10) + 128);
}

size_t entryOffset(int r, int g, int b) { return ((static_cast<size_t>(r) << 16) + (g << 8) + b) * 3; }

// A few entries that a damaged file of the right size would get wrong.
bool samplesHold(const uint8_t *map) {
  static const int samples[][3] = {{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {12, 200, 77}, {128, 64, 250}};
  for (const auto &s : samples) {
    uint8_t want[3];
    computeEntry(s[0], s[1], s[2], want);
    if (memcmp(map + entryOffset(s[0], s[1], s[2]), want, 3) != 0)
      return false;
  }
  return true;
}

// Writes the table to a new file beside the old one and renames it over
// that: a process that maps the old file keeps its pages, two builders
// never write into one file, and a link planted at the path is replaced,
// not followed.
Error createCache(const std::string &path) {
  logNote("Creating cache file '%s'", path.c_str());
  std::string temporary = path + ".XXXXXX";
  int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0)
    return newError("Can't create cache file '%s': %s", path.c_str(), describeErrno(errno));
  Error e = nullptr;
  if (fchmod(fd, 0444) != 0)
    e = newError("Can't change file permissions '%s': %s", path.c_str(), describeErrno(errno));
  std::vector<uint8_t> slice(256 * 256 * 3);
  for (int r = 0; r < 256 && !e; ++r) {
    uint8_t *p = slice.data();
    for (int g = 0; g < 256; ++g)
      for (int b = 0; b < 256; ++b, p += 3)
        computeEntry(r, g, b, p);
    size_t done = 0;
    while (done < slice.size()) {
      ssize_t n = write(fd, slice.data() + done, slice.size() - done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        e = newError("Can't write cache file '%s': %s", path.c_str(), describeErrno(n < 0 ? errno : ENOSPC));
        break;
      }
      done += static_cast<size_t>(n);
    }
  }
  if (close(fd) != 0 && !e)
    e = newError("Can't close cache file '%s': %s", path.c_str(), describeErrno(errno));
  if (!e && rename(temporary.c_str(), path.c_str()) != 0)
    e = newError("Can't replace cache file '%s': %s", path.c_str(), describeErrno(errno));
  if (e)
    unlink(temporary.c_str());
  return e;
}

Error mapCache(const std::string &path, bool mayCreate) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  Error damaged = nullptr;
  if (fd < 0) {
    damaged = newError("Can't open cache file '%s': %s.", path.c_str(), describeErrno(errno));
  } else {
    struct stat st;
    if (fstat(fd, &st) != 0) {
      Error e = newError("Can't stat cache file '%s': %s.", path.c_str(), describeErrno(errno));
      close(fd);
      return e;
    }
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != rgb24ToYuvCacheSize) {
      damaged = newError("Invalid or corrupted cache file '%s'.", path.c_str());
    } else {
      void *map = mmap(nullptr, rgb24ToYuvCacheSize, PROT_READ, MAP_SHARED, fd, 0);
      if (map == MAP_FAILED) {
        Error e = newError("Can't map cache file '%s': %s", path.c_str(), describeErrno(errno));
        close(fd);
        return e;
      }
      if (samplesHold(static_cast<const uint8_t *>(map))) {
        close(fd);
        cache = static_cast<const uint8_t *>(map);
        return nullptr;
      }
      munmap(map, rgb24ToYuvCacheSize);
      damaged = newError("Invalid or corrupted cache file '%s'.", path.c_str());
    }
    close(fd);
  }
  if (!mayCreate)
    return damaged;
  logWarning("%s", damaged);
  if (Error e = createCache(path))
    return e;
  return mapCache(path, false);
}

Word initYuvState(MmStream *, Error *error) {
  *error = initRGB24ToYUV();
  return *error ? 0 : 1;
}

void freeYuvState(Word state) {
  if (state)
    freeRGB24ToYUV();
}

XImage *imageOf(MmData *record) { return static_cast<XImage *>(record->data); }

MmData *convertXlibToRGB24(Word, MmData *record) {
  XImage *image = imageOf(record);
  uint32_t w = static_cast<uint32_t>(image->width), h = static_cast<uint32_t>(image->height);
  MmData *out = mmNewData(record, w * h * 3);
  if (out) {
    memset(out->data, 0, out->size);
    convertXImageToRGB24(image, static_cast<uint8_t *>(out->data), 0, 0, w, h);
  }
  mmUnreferenceData(record);
  return out;
}

// The planes of an image, `room` bytes behind the start of the record.
MmData *convertToPlanes(MmData *record, uint32_t room, uint32_t *width, uint32_t *height) {
  *width = static_cast<uint32_t>(imageOf(record)->width);
  *height = static_cast<uint32_t>(imageOf(record)->height);
  MmData *rgb = convertXlibToRGB24(0, record);
  if (!rgb)
    return nullptr;
  uint32_t w = *width, h = *height;
  MmData *out = mmNewData(rgb, room + w * h + (w / 2) * (h / 2) * 2);
  if (out) {
    if (Error e = convertRGB24ToYUV420(static_cast<uint8_t *>(rgb->data), w, h,
                                       static_cast<uint8_t *>(out->data) + room)) {
      mmNewSinkError(out->side, "%s", e);
      mmUnreferenceData(out);
      out = nullptr;
    }
  }
  mmUnreferenceData(rgb);
  return out;
}

MmData *convertXlibToYUV420(Word, MmData *record) {
  uint32_t w, h;
  return convertToPlanes(record, 0, &w, &h);
}

MmData *convertXlibToYUV4MPEG2(Word, MmData *record) {
  constexpr uint32_t room = 200;
  bool first = record->firstOfStream;
  uint32_t w, h;
  MmData *out = convertToPlanes(record, room, &w, &h);
  if (!out)
    return nullptr;
  char header[room];
  int n = 0;
  if (first)
    n = snprintf(header, sizeof header, "YUV4MPEG2 W%u H%u F24:1 Ip A1:1\n", w, h);
  n += snprintf(header + n, sizeof header - static_cast<size_t>(n), "FRAME\n");
  uint8_t *bytes = static_cast<uint8_t *>(out->data);
  uint32_t planes = out->size - room;
  memcpy(bytes, header, static_cast<size_t>(n));
  memmove(bytes + n, bytes + room, planes);
  out->size = static_cast<uint32_t>(n) + planes;
  return out;
}

MmConversion table[] = {
    {"", "", nullptr, nullptr, nullptr, 0, 0},
    {"image/Xlib", "image/rgb24", nullptr, convertXlibToRGB24, nullptr, 0, 0},
    {"image/Xlib", "image/yuv420p", initYuvState, convertXlibToYUV420, freeYuvState, 0, 0},
    {"image/Xlib", "image/yuv4mpeg2", initYuvState, convertXlibToYUV4MPEG2, freeYuvState, 0, 0},
};

MmConversion *findRow(const char *from, const char *to) {
  for (MmConversion &row : table)
    if (strcmp(row.from, from) == 0 && strcmp(row.to, to) == 0)
      return &row;
  return nullptr;
}

} // namespace

MmConversion *getConversionTable(uint32_t *count) {
  *count = sizeof table / sizeof table[0];
  return table;
}

Error checkContentType(const char *requested, MmStream *stream) {
  const char *type = stream->contentType.c_str();
  bool identity = !requested || strcmp(requested, type) == 0;
  if (mmStreamReads(stream)) {
    stream->readConversion = identity ? &table[0] : findRow(type, requested);
    if (!stream->readConversion)
      return newError("%s does not support content type: %s", stream->description.c_str(), requested);
  }
  if (stream->writeSide) {
    stream->writeConversion = identity ? &table[0] : findRow(requested, type);
    if (!stream->writeConversion)
      return newError("%s does not support content type: %s", stream->description.c_str(), requested);
  }
  return nullptr;
}

Error getRGB24ToYUVCachePath(std::string *path) {
  const char *dir = getenv(supportVariable);
  if (!dir)
    return newError("Environment variable %s not set - Be sure to start the wrapper script", supportVariable);
  *path = dir;
  if (path->empty() || path->back() != '/')
    *path += '/';
  *path += cacheName;
  if (path->size() > cachePathMax)
    return newError("Cache file path too long: '%s'", path->c_str());
  return nullptr;
}

Error initRGB24ToYUV() {
  if (cache) {
    ++cacheUsers;
    return nullptr;
  }
  std::string path;
  if (Error e = getRGB24ToYUVCachePath(&path))
    return e;
  if (Error e = mapCache(path, true))
    return e;
  cacheUsers = 1;
  return nullptr;
}

void convertRGB24ToYUV(uint8_t r, uint8_t g, uint8_t b, uint8_t *y, uint8_t *u, uint8_t *v) {
  const uint8_t *e = cache + entryOffset(r, g, b);
  *y = e[0];
  *u = e[1];
  *v = e[2];
}

void freeRGB24ToYUV() {
  if (cacheUsers && --cacheUsers == 0) {
    munmap(const_cast<uint8_t *>(cache), rgb24ToYuvCacheSize);
    cache = nullptr;
  }
}

Error convertRGB24ToYUV420(const uint8_t *rgb, uint32_t width, uint32_t height, uint8_t *out) {
  size_t pixels = static_cast<size_t>(width) * height;
  // Runs on pool workers: the heap, not the main thread's scratch block.
  uint8_t *scratch = static_cast<uint8_t *>(malloc(pixels * 2 + 1));
  if (!scratch)
    return outOfMemoryError();
  uint8_t *fullU = scratch, *fullV = scratch + pixels;
  for (size_t i = 0; i < pixels; ++i)
    convertRGB24ToYUV(rgb[i * 3], rgb[i * 3 + 1], rgb[i * 3 + 2], &out[i], &fullU[i], &fullV[i]);
  uint8_t *u = out + pixels;
  uint8_t *v = u + (width / 2) * (height / 2);
  for (uint32_t row = 0; row + 1 < height; row += 2)
    for (uint32_t col = 0; col + 1 < width; col += 2) {
      size_t a = static_cast<size_t>(row) * width + col, b = a + width;
      *u++ = static_cast<uint8_t>((fullU[a] + fullU[a + 1] + fullU[b] + fullU[b + 1]) >> 2);
      *v++ = static_cast<uint8_t>((fullV[a] + fullV[a + 1] + fullV[b] + fullV[b + 1]) >> 2);
    }
  free(scratch);
  return nullptr;
}
