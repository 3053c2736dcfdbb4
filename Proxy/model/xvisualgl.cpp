// GL and RENDER capabilities of a server screen, asked in the published
// GLX and RENDER protocols on a master display: no client-side GL library
// stands between the proxy and the server's own answers.
#include "Proxy/model/xvisual.h"

#include "Base/base.h"
#include "Base/logging.h"
#include "XToolkit/jixlib.h"
#include "XToolkit/misc.h"
#include "XToolkit/xtarget.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t maxReplyData = 64 << 20; // more than any real server's config list

enum : uint8_t {
  glxCreateContext = 3,
  glxDestroyContext = 4,
  glxMakeCurrent = 5,
  glxQueryVersion = 7,
  glxGetVisualConfigs = 14,
  glxQueryExtensionsString = 18,
  glxQueryServerString = 19,
  glxClientInfo = 20,
  glxGetFBConfigs = 21,
  glxGetIntegerv = 117,
  glxGetString = 129,
};

enum : uint32_t {
  glVendor = 0x1F00,
  glRenderer = 0x1F01,
  glVersion = 0x1F02,
  glExtensions = 0x1F03,
  glMaxLights = 0x0D31,
  glMaxClipPlanes = 0x0D32,
  glMaxTextureSize = 0x0D33,
  glMaxViewportDims = 0x0D3A,
  glMaxTextureUnits = 0x84E2,
  glMaxDrawBuffers = 0x8824,
  glMaxColorAttachments = 0x8CDF,
  glShadingLanguageVersion = 0x8B8C,
};

const char proxyGLExtensions[] =
    "GL_ARB_depth_texture GL_ARB_draw_buffers GL_ARB_fragment_program "
    "GL_ARB_fragment_program_shadow GL_ARB_imaging GL_ARB_map_buffer_range GL_ARB_multisample "
    "GL_ARB_multitexture GL_ARB_occlusion_query GL_ARB_point_parameters GL_ARB_point_sprite "
    "GL_ARB_shader_objects GL_ARB_shading_language_100 GL_ARB_shadow "
    "GL_ARB_texture_border_clamp GL_ARB_texture_compression GL_ARB_texture_cube_map "
    "GL_ARB_texture_env_add GL_ARB_texture_env_combine GL_ARB_texture_env_dot3 "
    "GL_ARB_texture_mirrored_repeat GL_ARB_texture_non_power_of_two GL_ARB_vertex_buffer_object "
    "GL_ARB_vertex_program GL_ARB_vertex_shader GL_ARB_window_pos GL_EXT_texture_env_add "
    "GL_EXT_abgr GL_EXT_bgra GL_EXT_blend_color GL_EXT_blend_func_separate GL_EXT_blend_minmax "
    "GL_EXT_blend_subtract GL_EXT_draw_range_elements GL_EXT_fog_coord "
    "GL_EXT_framebuffer_object GL_EXT_multi_draw_arrays GL_EXT_packed_pixels "
    "GL_EXT_rescale_normal GL_EXT_secondary_color GL_EXT_separate_specular_color "
    "GL_EXT_shadow_funcs GL_EXT_stencil_wrap GL_EXT_texture3D GL_EXT_texture_compression_s3tc "
    "GL_EXT_texture_edge_clamp GL_EXT_texture_env_combine GL_EXT_texture_env_dot3 "
    "GL_EXT_texture_lod_bias GL_EXT_texture_mirror_clamp GL_EXT_texture_object "
    "GL_EXT_vertex_array GL_NV_blend_square GL_NV_texgen_reflection GL_SGIS_generate_mipmap "
    "GL_SGIS_texture_lod";

// One request: a header of four bytes, then 32-bit words.
struct Request {
  uint8_t bytes[32];
  size_t length = 4;
  Request(uint8_t major, uint8_t minor) {
    memset(bytes, 0, sizeof bytes);
    bytes[0] = major;
    bytes[1] = minor;
  }
  Request &word(uint32_t value) {
    storeField<uint32_t>(bytes + length, value);
    length += 4;
    return *this;
  }
};

struct Reply {
  uint8_t header[32];
  uint8_t *data = nullptr;
  size_t length = 0;
  ~Reply() { free(data); }
  uint32_t word(size_t offset) const { return loadField<uint32_t>(header + offset); }
};

bool roundTrip(Display *display, const Request &request, Reply *reply) {
  free(reply->data);
  reply->data = nullptr;
  reply->length = 0;
  return jixRoundTripData(display, request.bytes, request.length, reply->header, &reply->data,
                          &reply->length, maxReplyData) == 1;
}

bool queryVersion(Display *display, uint8_t major, uint16_t *version) {
  Reply reply;
  if (!roundTrip(display, Request(major, glxQueryVersion).word(1).word(4), &reply))
    return false;
  uint32_t majorVersion = reply.word(8), minorVersion = reply.word(12);
  *version = static_cast<uint16_t>(std::min<uint32_t>(majorVersion, 1023) * 64 +
                                   std::min<uint32_t>(minorVersion, 63));
  return true;
}

// A block of `count` × `width` 32-bit values from the reply's data, checked
// against what the reply really holds.
uint32_t *takeValues(const Reply &reply, uint32_t count, uint64_t width, Error *error) {
  *error = nullptr;
  uint64_t values = uint64_t{count} * width;
  if (!values || values * 4 > reply.length)
    return nullptr;
  auto *block = static_cast<uint32_t *>(malloc(values * 4));
  if (!block) {
    *error = outOfMemoryError();
    return nullptr;
  }
  memcpy(block, reply.data, values * 4);
  return block;
}

// The text of a string reply: `size` bytes (the server may count the
// terminator or not), at most `limit` characters, cut at a blank.
void takeString(const Reply &reply, char *to, size_t toSize) {
  size_t n = std::min<size_t>(reply.word(12), reply.length);
  const char *text = reinterpret_cast<const char *>(reply.data);
  if (!text)
    n = 0;
  while (n > 0 && text[n - 1] == 0)
    --n;
  copyCutAtBlank(to, toSize, text ? text : "", n);
}

} // namespace

void copyCutAtBlank(char *to, size_t size, const char *text, size_t length) {
  if (!size)
    return;
  size_t n = strnlen(text, length);
  if (n >= size) {
    n = size - 1;
    // Cut at the last blank before the limit, or at the limit when the text
    // has no blank there; the blank itself is not kept.
    size_t blank = n;
    while (blank > 0 && text[blank] != ' ')
      --blank;
    if (text[blank] == ' ')
      n = blank;
  }
  memcpy(to, text, n);
  to[n] = 0;
}

Error queryGLXVisualConfigs(Display *display, int screen, uint16_t *glxVersion,
                            uint32_t **configs, uint32_t *configCount, uint32_t *values,
                            uint32_t **fbconfigs, uint32_t *fbconfigCount, uint32_t *pairs) {
  *glxVersion = 0;
  *configs = *fbconfigs = nullptr;
  *configCount = *values = *fbconfigCount = *pairs = 0;
  XExtCodes *codes = xextHasExtension(display, "GLX");
  if (!codes)
    return newError("No GLX extension");
  uint8_t major = static_cast<uint8_t>(codes->major_opcode);
  if (!queryVersion(display, major, glxVersion))
    return newError("No GLXQueryVersion reply");
  Reply reply;
  if (roundTrip(display, Request(major, glxGetVisualConfigs).word(static_cast<uint32_t>(screen)),
                &reply)) {
    Error e = nullptr;
    uint32_t n = reply.word(8), width = reply.word(12);
    if ((*configs = takeValues(reply, n, width, &e))) {
      *configCount = n;
      *values = width;
    }
    if (e)
      return e;
  }
  if (*glxVersion >= 67 &&
      roundTrip(display, Request(major, glxGetFBConfigs).word(static_cast<uint32_t>(screen)),
                &reply)) {
    Error e = nullptr;
    uint32_t n = reply.word(8), width = reply.word(12);
    if ((*fbconfigs = takeValues(reply, n, uint64_t{width} * 2, &e))) {
      *fbconfigCount = n;
      *pairs = width;
    }
    if (e) {
      free(*configs);
      *configs = nullptr;
      *configCount = 0;
      return e;
    }
  }
  return nullptr;
}

uint32_t *convertXVisualsToGLConfigs(const XVisual *visuals, uint32_t count, bool visualConfigs,
                                     uint32_t *configCount, uint32_t *values) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < count; ++i)
    if (visuals[i].glxVersion)
      ++n;
  uint32_t width = visualConfigs ? 40 : 88;
  auto *block = static_cast<uint32_t *>(calloc(size_t{n ? n : 1} * width, 4));
  *configCount = 0;
  *values = 0;
  if (!block)
    return nullptr;
  uint32_t *out = block;
  for (uint32_t i = 0; i < count; ++i) {
    const XVisual &v = visuals[i];
    if (!v.glxVersion)
      continue;
    const XVisualGL &g = v.gl;
    uint32_t *p = out;
    if (visualConfigs) {
      uint32_t fixed[18] = {v.id,         v.visualClass, g.rgba ? 1u : 0u, g.red,
                            g.green,      g.blue,        g.alpha,          g.accumRed,
                            g.accumGreen, g.accumBlue,   g.accumAlpha,     g.doubleBuffer,
                            g.stereo,     g.bufferSize,  g.depthSize,      g.stencilSize,
                            g.auxBuffers, g.level};
      memcpy(p, fixed, sizeof fixed);
      // sRGB capability and the visual select group too, as a server's
      // own configs carry them: without them a client takes every visual
      // as not sRGB-capable and of group 0.
      uint32_t tail[22] = {0x20,   g.caveat,           0x23,   g.transparentType,
                           0x25,   g.transparentRed,   0x26,   g.transparentGreen,
                           0x27,   g.transparentBlue,  0x28,   g.transparentAlpha,
                           0x24,   g.transparentIndex, 100001, g.samples,
                           100000, g.sampleBuffers,    0x20B2, g.sRGBCapable,
                           0x8028, g.visualSelectGroup};
      memcpy(p + 18, tail, sizeof tail);
    } else {
      uint32_t pairs[88] = {0x8013, v.id,
                            0x800B, v.id,
                            0x8012, g.xRenderable ? 1u : 0u,
                            4,      g.rgba ? 1u : 0u,
                            0x8011, g.renderType,
                            5,      g.doubleBuffer,
                            6,      g.stereo,
                            2,      g.bufferSize,
                            3,      g.level,
                            7,      g.auxBuffers,
                            8,      g.red,
                            9,      g.green,
                            10,     g.blue,
                            11,     g.alpha,
                            12,     g.depthSize,
                            14,     g.accumRed,
                            15,     g.accumGreen,
                            16,     g.accumBlue,
                            17,     g.accumAlpha,
                            13,     g.stencilSize,
                            0x22,   xVisualTypeOfClass(v.visualClass),
                            0x23,   g.transparentType,
                            0x24,   g.transparentIndex,
                            0x25,   g.transparentRed,
                            0x26,   g.transparentGreen,
                            0x27,   g.transparentBlue,
                            0x28,   g.transparentAlpha,
                            0x20,   g.caveat,
                            0x8010, g.drawableType,
                            0x8016, g.maxPbufferWidth,
                            0x8017, g.maxPbufferHeight,
                            0x8018, g.maxPbufferPixels,
                            0x8019, g.optimalPbufferWidth,
                            0x801A, g.optimalPbufferHeight,
                            0x8060, g.swapMethod,
                            100001, g.samples,
                            100000, g.sampleBuffers,
                            0x20D0, g.bindToTextureRGB,
                            0x20D1, g.bindToTextureRGBA,
                            0x20D2, g.bindToMipmap,
                            0x20D3, g.bindToTargets,
                            0x20D4, g.yInverted,
                            0x8028, g.visualSelectGroup,
                            0x20B2, g.sRGBCapable};
      memcpy(p, pairs, sizeof pairs);
    }
    out += width;
    ++*configCount;
  }
  *values = visualConfigs ? 11 : 44;
  return block;
}

void freeGLConfigs(uint32_t *block) { free(block); }

XPictureFormat *parseXPictureFormats(const uint8_t *data, size_t length, uint32_t *countOut) {
  *countOut = 0;
  if (length < 32)
    return nullptr;
  uint32_t formatCount = loadField<uint32_t>(data + 8);
  uint32_t screenCount = loadField<uint32_t>(data + 12);
  size_t at = 32;
  if (formatCount > (length - at) / 28)
    return nullptr;
  auto *formats =
      static_cast<XPictureFormat *>(calloc(formatCount ? formatCount : 1, sizeof(XPictureFormat)));
  if (!formats)
    return nullptr;
  std::vector<uint32_t> visualsUsed(formatCount ? formatCount : 1, 0);
  for (uint32_t i = 0; i < formatCount; ++i, at += 28) {
    const uint8_t *p = data + at;
    XPictureFormat &f = formats[i];
    f.id = loadField<uint32_t>(p);
    f.type = p[4];
    f.depth = p[5];
    auto channel = [&](size_t offset, uint8_t *shift, uint8_t *bits) {
      *shift = static_cast<uint8_t>(loadField<uint16_t>(p + offset));
      *bits = static_cast<uint8_t>(std::popcount(loadField<uint16_t>(p + offset + 2)));
    };
    channel(8, &f.redShift, &f.redBits);
    channel(12, &f.greenShift, &f.greenBits);
    channel(16, &f.blueShift, &f.blueBits);
    channel(20, &f.alphaShift, &f.alphaBits);
    f.colormap = loadField<uint32_t>(p + 24);
  }
  for (uint32_t s = 0; s < screenCount; ++s) {
    if (length - at < 8)
      break;
    uint32_t depths = loadField<uint32_t>(data + at);
    at += 8;
    for (uint32_t d = 0; d < depths; ++d) {
      if (length - at < 8)
        goto done;
      uint32_t visuals = loadField<uint16_t>(data + at + 2);
      at += 8;
      if (visuals > (length - at) / 8)
        goto done;
      for (uint32_t v = 0; v < visuals; ++v, at += 8) {
        uint32_t visual = loadField<uint32_t>(data + at);
        uint32_t format = loadField<uint32_t>(data + at + 4);
        for (uint32_t i = 0; i < formatCount; ++i)
          if (formats[i].id == format) {
            formats[i].screen = static_cast<uint16_t>(s);
            if (visualsUsed[i] < 999)
              formats[i].visuals[visualsUsed[i]++] = visual;
            break;
          }
      }
    }
  }
done:
  *countOut = formatCount;
  return formats;
}

XPictureFormat *getXPictureFormats(Display *display, int *major, int *minor, uint32_t *count) {
  *major = *minor = 0;
  *count = 0;
  XExtCodes *codes = xextHasExtension(display, "RENDER");
  if (!codes)
    return nullptr;
  uint8_t opcode = static_cast<uint8_t>(codes->major_opcode);
  Reply version;
  if (!roundTrip(display, Request(opcode, 0).word(0).word(11), &version))
    return nullptr;
  *major = static_cast<int>(version.word(8));
  *minor = static_cast<int>(version.word(12));
  Reply reply;
  if (!roundTrip(display, Request(opcode, 1), &reply))
    return nullptr;
  // The parser reads the header and its data as one message.
  std::vector<uint8_t> message(32 + reply.length);
  memcpy(message.data(), reply.header, 32);
  if (reply.length)
    memcpy(message.data() + 32, reply.data, reply.length);
  return parseXPictureFormats(message.data(), message.size(), count);
}

void freeXPictureFormats(XPictureFormat *formats) { free(formats); }

namespace {

bool getString(Display *display, uint8_t major, uint32_t tag, uint32_t name, char *to,
               size_t size) {
  Reply reply;
  if (!roundTrip(display, Request(major, glxGetString).word(tag).word(name), &reply))
    return false;
  takeString(reply, to, size);
  return true;
}

// The values of a GetIntegerv reply: false without a reply; a reply that
// carries fewer values than wanted leaves `values` zero.
bool getIntegers(Display *display, uint8_t major, uint32_t tag, uint32_t name, uint32_t *values,
                 uint32_t wanted) {
  memset(values, 0, sizeof(uint32_t) * wanted);
  Reply reply;
  if (!roundTrip(display, Request(major, glxGetIntegerv).word(tag).word(name), &reply))
    return false;
  uint32_t size = reply.word(12);
  if (size == 1 && wanted == 1)
    values[0] = reply.word(16);
  else if (size >= wanted && reply.length >= size_t{wanted} * 4)
    for (uint32_t i = 0; i < wanted; ++i)
      values[i] = loadField<uint32_t>(reply.data + 4 * i);
  return true;
}

// The temporary objects of the probe, freed on the server whatever happened
// on the way.
struct ProbeObjects {
  Display *display;
  uint8_t major;
  uint32_t context = 0, tag = 0;
  Colormap colormap = 0;
  Window window = 0;
  ~ProbeObjects() {
    if (tag) {
      Reply reply;
      roundTrip(display, Request(major, glxMakeCurrent).word(0).word(0).word(tag), &reply);
    }
    if (context) {
      Request r(major, glxDestroyContext);
      r.word(context);
      jixQueueRequest(display, r.bytes, r.length);
    }
    if (window)
      XDestroyWindow(display, window);
    if (colormap)
      XFreeColormap(display, colormap);
    XSync(display, False);
  }
};

bool probe(Display *display, int screen, uint8_t major, const XVisual *visual,
           GLFeatures *features) {
  ProbeObjects objects{display, major};
  objects.context = static_cast<uint32_t>(XAllocID(display));
  Request create(major, glxCreateContext);
  create.word(objects.context).word(visual->id).word(static_cast<uint32_t>(screen)).word(0).word(0);
  if (!jixQueueRequest(display, create.bytes, create.length)) {
    objects.context = 0;
    return false;
  }
  Window root = RootWindow(display, screen);
  objects.colormap = XCreateColormap(display, root, visualID2visual(visual->id), AllocNone);
  XSetWindowAttributes attributes{};
  attributes.background_pixel = BlackPixel(display, screen);
  attributes.border_pixel = BlackPixel(display, screen);
  attributes.override_redirect = True;
  attributes.colormap = objects.colormap;
  objects.window = XCreateWindow(display, root, 0, 0, 1, 1, 0, visual->depth, InputOutput,
                                 visualID2visual(visual->id),
                                 CWBackPixel | CWBorderPixel | CWOverrideRedirect | CWColormap,
                                 &attributes);
  Reply reply;
  if (!roundTrip(display,
                 Request(major, glxMakeCurrent)
                     .word(static_cast<uint32_t>(objects.window))
                     .word(objects.context)
                     .word(0),
                 &reply))
    return false;
  uint32_t tag = objects.tag = reply.word(8);
  if (!getString(display, major, tag, glVersion, features->glVersion, sizeof features->glVersion) ||
      !getString(display, major, tag, glExtensions, features->glExtensions,
                 sizeof features->glExtensions))
    return false;
  // A server whose indirect GL has no limits to tell answers 0: the
  // initial values stand, as for a limit it does not answer at all.
  uint32_t v[2];
  if (!getIntegers(display, major, tag, glMaxViewportDims, v, 2))
    return false;
  if (v[0] && v[1]) {
    features->maxViewportWidth = v[0];
    features->maxViewportHeight = v[1];
  }
  if (!getIntegers(display, major, tag, glMaxClipPlanes, v, 1))
    return false;
  if (v[0])
    features->clipPlanes = v[0];
  if (!getIntegers(display, major, tag, glMaxLights, v, 1))
    return false;
  if (v[0])
    features->lights = v[0];
  if (!getIntegers(display, major, tag, glMaxTextureSize, v, 1))
    return false;
  if (v[0])
    features->maxTextureWidth = features->maxTextureHeight = v[0];
  if (getIntegers(display, major, tag, glMaxTextureUnits, v, 1) && v[0] && v[0] < 128)
    features->textureUnits = v[0];
  if (!getString(display, major, tag, glVendor, features->vendor, sizeof features->vendor) ||
      !getString(display, major, tag, glRenderer, features->renderer, sizeof features->renderer))
    return false;
  if (strtod(features->glVersion, nullptr) >= 2.0) {
    if (getIntegers(display, major, tag, glMaxDrawBuffers, v, 1))
      features->drawBuffers = v[0] ? v[0] : features->drawBuffers;
    else
      logUNE();
    if (getIntegers(display, major, tag, glMaxColorAttachments, v, 1))
      features->colorAttachments = v[0];
    else
      logUNE();
    if (!getString(display, major, tag, glShadingLanguageVersion,
                   features->shadingLanguageVersion, sizeof features->shadingLanguageVersion))
      logUNE();
  }
  return true;
}

} // namespace

void initGLFeatures(GLFeatures *f) {
  memset(f, 0, sizeof *f);
  f->glxVersion = 64;
  f->maxViewportWidth = f->maxViewportHeight = 16;
  f->textureUnits = 1;
  f->textureLevels = 6;
  f->maxTextureWidth = f->maxTextureHeight = 128;
  f->lights = 8;
  f->clipPlanes = 6;
  f->drawBuffers = 1;
}

void finalizeGLFeatures(GLFeatures *f) {
  uint32_t levels = 0;
  for (uint32_t size = f->maxTextureWidth; size > 1; size >>= 1)
    ++levels;
  f->textureLevels = levels;
}

bool getGLFeatures(Display *display, int screen, GLFeatures *features) {
  XExtCodes *codes = xextHasExtension(display, "GLX");
  if (!codes)
    return false;
  uint8_t major = static_cast<uint8_t>(codes->major_opcode);
  uint16_t version = 0;
  if (!queryVersion(display, major, &version))
    return false;
  initGLFeatures(features);
  features->glxVersion = version;
  if (version < 65)
    return true;

  size_t length = sizeof proxyGLExtensions; // with its terminator
  size_t padded = (length + 3) & ~size_t{3};
  std::vector<uint8_t> info(16 + padded, 0);
  info[0] = major;
  info[1] = glxClientInfo;
  storeField<uint32_t>(&info[4], 1);
  storeField<uint32_t>(&info[8], 4);
  storeField<uint32_t>(&info[12], static_cast<uint32_t>(length));
  memcpy(&info[16], proxyGLExtensions, length);
  jixQueueRequest(display, info.data(), info.size());

  Reply reply;
  if (roundTrip(display, Request(major, glxQueryServerString).word(static_cast<uint32_t>(screen)).word(1),
                &reply))
    takeString(reply, features->glxVendor, sizeof features->glxVendor);
  if (roundTrip(display, Request(major, glxQueryServerString).word(static_cast<uint32_t>(screen)).word(3),
                &reply))
    takeString(reply, features->glxExtensions, sizeof features->glxExtensions);
  if (!features->glxExtensions[0] &&
      roundTrip(display,
                Request(major, glxQueryExtensionsString).word(static_cast<uint32_t>(screen)),
                &reply))
    takeString(reply, features->glxExtensions, sizeof features->glxExtensions);

  XVisual *visuals = nullptr;
  uint32_t count = 0;
  if (Error e = getXVisuals(display, screen, &visuals, &count)) {
    logProblem(e);
    return true;
  }
  const XVisual *gl = nullptr;
  for (uint32_t i = 0; i < count; ++i)
    if (visuals[i].glxVersion)
      gl = &visuals[i];
  bool ok = true;
  if (gl) {
    // The server's errors for the temporary objects (an indirect context
    // it refuses) only mean that the probe fails.
    ignoreXErrors(display);
    ok = probe(display, screen, major, gl, features);
    unignoreXErrors();
  }
  freeXVisuals(visuals, count);
  XFlush(display);
  if (ok && gl)
    finalizeGLFeatures(features);
  return ok;
}
