// XIE: the image extension is forwarded to the real server over the
// client's first server connection, its resources (colour lists, LUTs,
// photomaps, ROIs, photospaces, photoflos) named as the first head of the
// first meta screen sees them. The photoflo requests are rewritten so that
// a flo reading a window of a meta screen of several heads reads every head
// and pastes the pieces together, and a flo writing to a window writes to
// every head; a stored flo keeps what it takes to redo that when it is
// modified, redefined or run again after its window moved, and to give the
// client its own phototags in events.
//
// Ownership: a stored flo's XPhotofloInfo belongs to its resource (type
// photoflo) and goes with it; the tile map of an immediate execution
// belongs to the round trip sent behind it, until that comes back or its
// connection goes; the module state (its module word) only lists them.
// Elements of a client of the other byte order are converted by their
// fixed parts' layouts, a paste-up's tiles, a convolution's kernel and the
// parameters of the techniques the protocol defines (with a colour-space
// conversion's white adjustment); parameters of a technique whose layout
// is unknown here (error diffusion's, a vendor's own) are refused for such
// a client. Main thread only.
#include "Base/logging.h"
#include "Proxy/connections/responsepacket.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/translate.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xclient.h"
#include "Proxy/model/xpointer.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/wire/byteswap.h"
#include "Xext/modules.h"

#include <X11/X.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace x = xext::xie;
namespace et = xext::xie::ElementType;

// What a client's phototag of an import becomes on the server: its copies,
// one per head, from `firstCopy`.
struct XieTile {
  uint16_t firstCopy;
  uint16_t element;
};

// One element of a stored flo as the client defined it (in the proxy's
// byte order), with what the proxy made of it.
struct XieElementInfo {
  uint16_t type;
  uint8_t bytes[28]; // its first bytes, 0 beyond its end
  Rect window;       // an import's window where it was translated; width 0 otherwise
  uint16_t copies;   // the per-head copies appended for it
};

struct XPhotofloInfo {
  uint32_t heads; // N when it was translated
  std::vector<XieElementInfo> elements;
  std::vector<XieTile> tiles;
};

void freePhotofloInfo(XPhotofloInfo *info) { delete info; }

namespace {

// An immediate execution's tile map, until the round trip behind it.
struct XieImmediate {
  ServerConnection *connection;
  uint32_t nameSpace, floId; // as the server knows them
  std::vector<XieTile> tiles;
};

struct XieState {
  XExtensionRecord *record;
  std::vector<XieImmediate *> immediates;
};

XieState *state() { return fromWord<XieState>(displayContext->extensions.moduleWords[xeWordXIE]); }

const XHead *firstHead() {
  const XScreen *screen = getFirstXScreen();
  return screen ? screen->heads : nullptr;
}

// An XIE resource exists once on the server.
uint32_t xie2server(uint32_t id) {
  const XHead *head = firstHead();
  return id && head ? xid2server(id, resourceExtensionObject, head) : id;
}

uint32_t xie2client(const XResponseCall &call, uint32_t id) {
  return call.server && id ? xid2client(id, call.server) : id;
}

void translateAt(uint8_t *message, uint16_t at) {
  storeField<uint32_t>(message + at, xie2server(loadField<uint32_t>(message + at)));
}

// A flo is named by its photospace, or by its id when the photospace is 0.
void translateFloName(uint8_t *message, uint16_t nameSpaceAt, uint16_t floAt) {
  translateAt(message, loadField<uint32_t>(message + nameSpaceAt) ? nameSpaceAt : floAt);
}

// ---- Elements ----

// The fixed part of each element type as the protocol lays it out; what
// follows it (a paste-up's tiles aside) is a technique's parameters.
struct ElementLayout {
  uint16_t type;
  uint16_t size;
  const char *swapFormat;
};
#define LAYOUT(type, shape) {et::type, x::shape::size, x::shape::swapFormat}
constexpr ElementLayout elementLayouts[] = {
    LAYOUT(ImportClientLUT, ImportClientLUTElement),   LAYOUT(ImportClientPhoto, ImportClientPhotoElement),
    LAYOUT(ImportClientROI, ImportClientROIElement),   LAYOUT(ImportDrawable, ImportDrawableElement),
    LAYOUT(ImportDrawablePlane, ImportDrawablePlaneElement), LAYOUT(ImportLUT, ImportResourceElement),
    LAYOUT(ImportPhotomap, ImportPhotomapElement),     LAYOUT(ImportROI, ImportResourceElement),
    LAYOUT(Arithmetic, ArithmeticElement),             LAYOUT(BandCombine, BandCombineElement),
    LAYOUT(BandExtract, BandExtractElement),           LAYOUT(BandSelect, BandSelectElement),
    LAYOUT(Blend, BlendElement),                       LAYOUT(Compare, CompareElement),
    LAYOUT(Constrain, ConstrainElement),               LAYOUT(ConvertFromIndex, ConvertFromIndexElement),
    LAYOUT(ConvertFromRGB, ConvertRGBElement),         LAYOUT(ConvertToIndex, ConvertToIndexElement),
    LAYOUT(ConvertToRGB, ConvertRGBElement),           LAYOUT(Convolve, ConvolveElement),
    LAYOUT(Dither, DitherElement),                     LAYOUT(Geometry, GeometryElement),
    LAYOUT(Logical, LogicalElement),                   LAYOUT(MatchHistogram, MatchHistogramElement),
    LAYOUT(Math, MathElement),                         LAYOUT(PasteUp, PasteUpElement),
    LAYOUT(Point, PointElement),                       LAYOUT(Unconstrain, SourceElement),
    LAYOUT(ExportClientHistogram, ExportClientHistogramElement), LAYOUT(ExportClientLUT, ExportClientLUTElement),
    LAYOUT(ExportClientPhoto, ExportClientPhotoElement), LAYOUT(ExportClientROI, SourceElement),
    LAYOUT(ExportDrawable, ExportDrawableElement),     LAYOUT(ExportDrawablePlane, ExportDrawableElement),
    LAYOUT(ExportLUT, ExportLUTElement),               LAYOUT(ExportPhotomap, ExportPhotomapElement),
    LAYOUT(ExportROI, ExportROIElement),
};
#undef LAYOUT

const ElementLayout *findLayout(uint16_t type) {
  for (const ElementLayout &l : elementLayouts)
    if (l.type == type)
      return &l;
  return nullptr;
}

// The layouts the handlers read share their leading fields.
static_assert(x::ImportDrawablePlaneElement::drawable == x::ImportDrawableElement::drawable &&
                  x::ImportDrawablePlaneElement::srcX == x::ImportDrawableElement::srcX &&
                  x::ImportDrawablePlaneElement::width == x::ImportDrawableElement::width,
              "both imports of a drawable lay out their source alike");
static_assert(x::ImportPhotomapElement::photomap == x::ImportResourceElement::resource,
              "the imports of a resource name it in one place");
static_assert(x::ExportLUTElement::lut == x::ExportPhotomapElement::photomap &&
                  x::ExportROIElement::roi == x::ExportPhotomapElement::photomap,
              "the exports of a resource name it in one place");
static_assert(x::ImportDrawablePlaneElement::size <= sizeof(XieElementInfo::bytes),
              "an import of a drawable is kept whole");

bool isImportOfDrawable(uint16_t type) { return type == et::ImportDrawable || type == et::ImportDrawablePlane; }
bool isExportToDrawable(uint16_t type) { return type == et::ExportDrawable || type == et::ExportDrawablePlane; }

// The heads of a flo: the most heads of any meta screen.
uint32_t floHeads() {
  uint32_t most = 1;
  for (const XScreen *s = displayContext->screens; s; s = s->next)
    most = std::max<uint32_t>(most, s->headCount);
  return most;
}

XHead *headOfServerScreen(const XScreen *screen, uint32_t k) {
  for (XHead *h = screen ? screen->heads : nullptr; h; h = h->next)
    if (h->serverScreen == k)
      return h;
  return nullptr;
}

bool overlaps(const XHead *head, const Rect &r) {
  Rect both;
  intersectRectangle(&both, &head->logicalRect, &r);
  return !isRectEmpty(&both);
}

// The technique parameters the proxy can convert: per element type and
// technique the layout of its parameters ("" for bytes alone, which need
// nothing). A technique not here is refused for a client of the other
// byte order, as its layout is unknown.
struct TechniqueLayout {
  uint16_t element;
  uint16_t technique;
  const char *swapFormat;
};
namespace ca = x::ColorAllocTechnique;
namespace ct = x::ConstrainTechnique;
namespace cv = x::ConvolveTechnique;
namespace dc = x::DecodeTechnique;
namespace dt = x::DitherTechnique;
namespace ec = x::EncodeTechnique;
namespace gt = x::GeometryTechnique;
namespace hs = x::HistogramShape;
constexpr const char *bytesAlone = "";
#define ENCODE(element)                                                                                     \
  {element, ec::ServerChoice, bytesAlone}, {element, ec::UncompressedSingle, bytesAlone},                   \
      {element, ec::UncompressedTriple, x::TecEncodeUncompressedTriple::swapFormat},                         \
      {element, ec::G31D, bytesAlone}, {element, ec::G32D, x::TecEncodeG32D::swapFormat},                    \
      {element, ec::G42D, bytesAlone}, {element, ec::JPEGBaseline, x::TecEncodeJPEGBaseline::swapFormat},    \
      {element, ec::JPEGLossless, x::TecEncodeJPEGLossless::swapFormat}, {element, ec::TIFF2, bytesAlone},   \
      {element, ec::TIFFPackBits, bytesAlone}
constexpr TechniqueLayout techniqueLayouts[] = {
    {et::ImportClientPhoto, dc::UncompressedSingle, bytesAlone},
    {et::ImportClientPhoto, dc::UncompressedTriple, bytesAlone},
    {et::ImportClientPhoto, dc::G31D, bytesAlone},
    {et::ImportClientPhoto, dc::G32D, bytesAlone},
    {et::ImportClientPhoto, dc::G42D, bytesAlone},
    {et::ImportClientPhoto, dc::JPEGBaseline, bytesAlone},
    {et::ImportClientPhoto, dc::JPEGLossless, bytesAlone},
    {et::ImportClientPhoto, dc::TIFF2, bytesAlone},
    {et::ImportClientPhoto, dc::TIFFPackBits, bytesAlone},
    {et::Constrain, ct::ClipScale, x::TecClipScale::swapFormat},
    {et::Constrain, ct::HardClip, bytesAlone},
    {et::ConvertToIndex, ca::Default, bytesAlone},
    {et::ConvertToIndex, ca::All, x::TecColorAllocAll::swapFormat},
    {et::ConvertToIndex, ca::Match, x::TecColorAllocMatch::swapFormat},
    {et::ConvertToIndex, ca::Requantize, x::TecColorAllocRequantize::swapFormat},
    {et::Convolve, cv::Default, bytesAlone},
    {et::Convolve, cv::Constant, x::TecConvolveConstant::swapFormat},
    {et::Convolve, cv::Replicate, bytesAlone},
    {et::Dither, dt::Default, bytesAlone},
    {et::Dither, dt::Ordered, bytesAlone},
    {et::Geometry, gt::Default, bytesAlone},
    {et::Geometry, gt::Antialias, bytesAlone},
    {et::Geometry, gt::AntialiasByArea, x::TecGeomAntialiasByArea::swapFormat},
    {et::Geometry, gt::AntialiasByLowpass, x::TecGeomAntialiasByLowpass::swapFormat},
    {et::Geometry, gt::BilinearInterpolation, bytesAlone},
    {et::Geometry, gt::Gaussian, x::TecGeomGaussian::swapFormat},
    {et::Geometry, gt::NearestNeighbor, bytesAlone},
    {et::MatchHistogram, hs::Flat, bytesAlone},
    {et::MatchHistogram, hs::Gaussian, x::TecHistogramGaussian::swapFormat},
    {et::MatchHistogram, hs::Hyperbolic, x::TecHistogramHyperbolic::swapFormat},
    ENCODE(et::ExportClientPhoto),
    ENCODE(et::ExportPhotomap),
    {et::ConvertFromRGB, x::ConvertFromRGBTechnique::RGBToCIELab, x::TecRGBToCIE::swapFormat},
    {et::ConvertFromRGB, x::ConvertFromRGBTechnique::RGBToCIEXYZ, x::TecRGBToCIE::swapFormat},
    {et::ConvertFromRGB, x::ConvertFromRGBTechnique::RGBToYCbCr, x::TecRGBToYCbCr::swapFormat},
    {et::ConvertFromRGB, x::ConvertFromRGBTechnique::RGBToYCC, x::TecRGBToYCC::swapFormat},
    {et::ConvertToRGB, x::ConvertToRGBTechnique::CIELabToRGB, x::TecCIEToRGB::swapFormat},
    {et::ConvertToRGB, x::ConvertToRGBTechnique::CIEXYZToRGB, x::TecCIEToRGB::swapFormat},
    {et::ConvertToRGB, x::ConvertToRGBTechnique::YCbCrToRGB, x::TecYCbCrToRGB::swapFormat},
    {et::ConvertToRGB, x::ConvertToRGBTechnique::YCCToRGB, x::TecYCCToRGB::swapFormat},
};

// A colour-space conversion's parameters name further techniques: a white
// adjustment, whose parameters follow, and a gamut compression, which has
// none. Converts what follows the conversion's own parameters; false for a
// technique whose layout is not known here.
bool swapNestedTechniques(uint16_t type, const uint8_t *element, uint8_t *parameters, uint8_t *end) {
  namespace wa = x::WhiteAdjustTechnique;
  namespace gm = x::GamutTechnique;
  uint16_t technique = loadField<uint16_t>(element + x::ConvertRGBElement::technique);
  bool cie = technique == (type == et::ConvertFromRGB ? x::ConvertFromRGBTechnique::RGBToCIELab
                                                      : x::ConvertToRGBTechnique::CIELabToRGB) ||
             technique == (type == et::ConvertFromRGB ? x::ConvertFromRGBTechnique::RGBToCIEXYZ
                                                      : x::ConvertToRGBTechnique::CIEXYZToRGB);
  uint32_t own = type == et::ConvertFromRGB
                     ? (cie ? x::TecRGBToCIE::size
                            : technique == x::ConvertFromRGBTechnique::RGBToYCbCr ? x::TecRGBToYCbCr::size
                                                                                   : x::TecRGBToYCC::size)
                     : (cie ? x::TecCIEToRGB::size
                            : technique == x::ConvertToRGBTechnique::YCbCrToRGB ? x::TecYCbCrToRGB::size
                                                                                 : x::TecYCCToRGB::size);
  if (end - parameters < static_cast<ptrdiff_t>(own))
    return true; // the server judges a short list
  static_assert(x::TecRGBToCIE::whiteAdjusted == x::TecCIEToRGB::whiteAdjusted, "one place for the white");
  static_assert(x::TecYCbCrToRGB::gamutCompress == x::TecYCbCrToRGB::size - 4 &&
                    x::TecYCCToRGB::gamutCompress == x::TecYCCToRGB::size - 4,
                "the gamut last");
  if (type == et::ConvertToRGB) {
    uint16_t gamut = loadField<uint16_t>(parameters + (cie ? x::TecCIEToRGB::gamutCompress
                                                           : own - 2 * sizeof(uint16_t)));
    if (gamut != gm::Default && gamut != gm::NoCompression && gamut != gm::ClipRGB)
      return false;
  }
  if (!cie)
    return true;
  uint16_t white = loadField<uint16_t>(parameters + x::TecRGBToCIE::whiteAdjusted);
  if (white == wa::CIELabShift) {
    uint8_t *shift = parameters + own;
    swapf(x::TecWhiteAdjustCIELabShift::swapFormat, shift,
          shift + std::min<ptrdiff_t>(x::TecWhiteAdjustCIELabShift::size, end - shift));
    return true;
  }
  return white == wa::Default || white == wa::NoAdjustment;
}
#undef ENCODE

// Where each element with a technique names it.
struct TechniqueField {
  uint16_t element;
  uint16_t at;
};
constexpr TechniqueField techniqueFields[] = {
    {et::ImportClientPhoto, x::ImportClientPhotoElement::technique},
    {et::Constrain, x::ConstrainElement::technique},
    {et::ConvertFromRGB, x::ConvertRGBElement::technique},
    {et::ConvertToIndex, x::ConvertToIndexElement::technique},
    {et::ConvertToRGB, x::ConvertRGBElement::technique},
    {et::Convolve, x::ConvolveElement::technique},
    {et::Dither, x::DitherElement::technique},
    {et::Geometry, x::GeometryElement::technique},
    {et::MatchHistogram, x::MatchHistogramElement::technique},
    {et::ExportClientPhoto, x::ExportClientPhotoElement::technique},
    {et::ExportPhotomap, x::ExportPhotomapElement::technique},
};

// The layout of the parameters of a converted element's technique, or null.
const char *findTechniqueLayout(uint16_t type, const uint8_t *element) {
  for (const TechniqueField &f : techniqueFields)
    if (f.element == type) {
      uint16_t technique = loadField<uint16_t>(element + f.at);
      for (const TechniqueLayout &l : techniqueLayouts)
        if (l.element == type && l.technique == technique)
          return l.swapFormat;
    }
  return nullptr;
}

// Converts the elements of a request from a client of the other byte order
// in place: every element's header, then its fixed part by its layout, a
// paste-up's tiles, a convolution's kernel and a known technique's
// parameters. A technique whose parameters' layout the proxy does not know
// is refused rather than sent half converted.
XStatus swapElements(uint8_t *elements, uint32_t bytes, uint32_t count) {
  uint32_t at = 0;
  for (uint32_t i = 0; i < count && at + x::Element::size <= bytes; ++i) {
    uint8_t *element = elements + at;
    swapf(x::Element::swapFormat, element, element + x::Element::size);
    uint32_t length = 4u * loadField<uint16_t>(element + x::Element::elemLength);
    if (!length || length > bytes - at)
      return xOK; // the length check answers it
    uint16_t type = loadField<uint16_t>(element + x::Element::elemType);
    const ElementLayout *layout = findLayout(type);
    if (layout) {
      uint8_t *end = element + length;
      // The header is converted already.
      swapf(layout->swapFormat + strlen(x::Element::swapFormat), element + x::Element::size,
            element + std::min<uint32_t>(length, layout->size));
      if (length > layout->size) {
        uint8_t *rest = element + layout->size;
        if (type == et::PasteUp) {
          for (; rest + x::Tile::size <= end; rest += x::Tile::size)
            swapf(x::Tile::swapFormat, rest, rest + x::Tile::size);
          at += length;
          continue;
        }
        const char *parameters = findTechniqueLayout(type, element);
        if (!parameters) {
          logWarning("XIE element type %u from a client of the other byte order carries parameters of a technique "
                     "whose layout the proxy does not know",
                     type);
          return xFailed(BadImplementation, 0, "XIE technique parameters of the other byte order");
        }
        if (type == et::Convolve) {
          // The kernel, kernel size squared floats, comes first.
          uint32_t side = element[x::ConvolveElement::kernelSize];
          uint8_t *kernelEnd = rest + std::min<uint64_t>(uint64_t{side} * side * sizeof(uint32_t), end - rest);
          swapf("I", rest, kernelEnd);
          rest = kernelEnd;
        }
        swapf(parameters, rest, end);
        if ((type == et::ConvertFromRGB || type == et::ConvertToRGB) &&
            !swapNestedTechniques(type, element, rest, end)) {
          logWarning("XIE element type %u from a client of the other byte order names a technique whose "
                     "parameters' layout the proxy does not know",
                     type);
          return xFailed(BadImplementation, 0, "XIE technique parameters of the other byte order");
        }
      }
    }
    at += length;
  }
  return xOK;
}

// Every element's length against the request, before anything is copied:
// `count` elements must lie in the bytes, each at least its type's fixed
// part where the proxy reads it. An element of length 0 ends the list.
// `grown` gets the bytes the translation for `heads` heads will add.
XStatus checkElements(const uint8_t *elements, uint32_t bytes, uint32_t count, uint32_t requestLength,
                      uint32_t heads, uint64_t *grown) {
  *grown = 0;
  uint32_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (bytes - at < x::Element::size)
      return xFailed(BadLength, requestLength);
    const uint8_t *element = elements + at;
    uint32_t length = 4u * loadField<uint16_t>(element + x::Element::elemLength);
    if (!length)
      return xOK;
    if (length > bytes - at)
      return xFailed(BadLength, requestLength);
    uint16_t type = loadField<uint16_t>(element + x::Element::elemType);
    const ElementLayout *layout = findLayout(type);
    if (layout && length < layout->size)
      return xFailed(BadLength, requestLength);
    if (isImportOfDrawable(type))
      *grown += uint64_t{x::PasteUpElement::size} + uint64_t{heads} * (x::Tile::size + length) - length;
    else if (isExportToDrawable(type))
      *grown += uint64_t{heads - 1} * length;
    at += length;
  }
  return xOK;
}

// What the translation of a list of elements makes: the list that stands
// for the client's elements, the per-head copies appended after every
// element of the server's flo, and what a stored flo keeps.
struct FloBuild {
  std::vector<uint8_t> main, copies;
  uint32_t copyCount = 0;
  std::vector<XieTile> tiles;
  std::vector<XieElementInfo> elements;
};

void append(std::vector<uint8_t> &to, const uint8_t *bytes, size_t length) {
  to.insert(to.end(), bytes, bytes + length);
}

// An import of a drawable: a paste-up of one tile per head in the list, and
// a copy reading each head after the flo's elements.
void expandImport(const uint8_t *element, uint32_t length, uint16_t copyTag, uint32_t heads, FloBuild &out,
                  XieElementInfo &info) {
  namespace i = x::ImportDrawableElement;
  namespace pu = x::PasteUpElement;
  uint32_t drawable = loadField<uint32_t>(element + i::drawable);
  int32_t srcX = static_cast<int16_t>(loadField<uint16_t>(element + i::srcX));
  int32_t srcY = static_cast<int16_t>(loadField<uint16_t>(element + i::srcY));
  uint16_t width = loadField<uint16_t>(element + i::width), height = loadField<uint16_t>(element + i::height);
  const XWindow *window = findXWindow(drawable);
  if (window)
    info.window = {window->x, window->y, window->width, window->height};

  std::vector<uint8_t> pasteUp(pu::size + heads * x::Tile::size, 0);
  storeField<uint16_t>(pasteUp.data() + x::Element::elemType, et::PasteUp);
  storeField<uint16_t>(pasteUp.data() + x::Element::elemLength, static_cast<uint16_t>(pasteUp.size() / 4));
  storeField<uint16_t>(pasteUp.data() + pu::numTiles, static_cast<uint16_t>(heads));
  // The import's bytes in the paste-up's pad and constants, as the
  // server's own paste-up of an import would have them.
  constexpr uint32_t padAt = pu::numTiles + 2;
  for (uint32_t b = padAt; b < padAt + 2 && b < length; ++b)
    pasteUp[b] = element[b];
  for (uint32_t b = pu::constant0; b < pu::size && b < length; ++b)
    pasteUp[b] = element[b];
  storeField<uint32_t>(pasteUp.data() + pu::width, width);
  storeField<uint32_t>(pasteUp.data() + pu::height, height);

  const XScreen *screen = window ? window->screen : nullptr;
  Rect source = {srcX + (window ? window->x : 0), srcY + (window ? window->y : 0), width, height};
  for (uint32_t k = 0; k < heads; ++k) {
    std::vector<uint8_t> copy(element, element + length);
    const XHead *head = firstHead();
    int32_t dx = 0, dy = 0;
    if (screen) {
      XHead *own = headOfServerScreen(screen, k);
      if (!own || !overlaps(own, source)) {
        own = nullptr;
        for (XHead *h = screen->heads; h && !own; h = h->next)
          if (overlaps(h, source))
            own = h;
      }
      head = own ? own : screen->heads;
      Rect part;
      intersectRectangle(&part, &source, &head->logicalRect);
      if (!isRectEmpty(&part)) {
        int32_t x0 = part.x - window->x, y0 = part.y - window->y;
        storeField<uint16_t>(copy.data() + i::srcX, static_cast<uint16_t>(x0));
        storeField<uint16_t>(copy.data() + i::srcY, static_cast<uint16_t>(y0));
        storeField<uint16_t>(copy.data() + i::width, static_cast<uint16_t>(part.width));
        storeField<uint16_t>(copy.data() + i::height, static_cast<uint16_t>(part.height));
        dx = x0 - srcX;
        dy = y0 - srcY;
      }
    }
    if (head)
      storeField<uint32_t>(copy.data() + i::drawable, drawable2server(drawable, head));
    uint8_t *tile = pasteUp.data() + pu::size + k * x::Tile::size;
    storeField<uint16_t>(tile + x::Tile::src, static_cast<uint16_t>(copyTag + k));
    storeField<uint32_t>(tile + x::Tile::dstX, static_cast<uint32_t>(dx));
    storeField<uint32_t>(tile + x::Tile::dstY, static_cast<uint32_t>(dy));
    append(out.copies, copy.data(), copy.size());
  }
  append(out.main, pasteUp.data(), pasteUp.size());
  out.copyCount += heads;
  info.copies = static_cast<uint16_t>(heads);
}

// An export to a drawable: written once per head, head 0's in the list.
void expandExport(const uint8_t *element, uint32_t length, uint32_t heads, FloBuild &out, XieElementInfo &info) {
  namespace e = x::ExportDrawableElement;
  uint32_t drawable = loadField<uint32_t>(element + e::drawable);
  uint32_t gc = loadField<uint32_t>(element + e::gc);
  const XScreen *screen = findXScreenByDrawable(drawable);
  if (!screen)
    screen = getFirstXScreen();
  for (uint32_t k = 0; k < heads; ++k) {
    const XHead *head = headOfServerScreen(screen, k);
    if (!head)
      head = screen ? screen->heads : nullptr;
    std::vector<uint8_t> copy(element, element + length);
    if (head) {
      storeField<uint32_t>(copy.data() + e::drawable, drawable2server(drawable, head));
      storeField<uint32_t>(copy.data() + e::gc, gc ? xid2server(gc, resourceGC, head) : 0);
    }
    append(k ? out.copies : out.main, copy.data(), copy.size());
  }
  out.copyCount += heads - 1;
  info.copies = static_cast<uint16_t>(heads - 1);
}

// Translates checked elements; the first is the flo's element `firstTag`,
// the first copy made goes at `copyTag`.
void translateElements(const uint8_t *elements, uint32_t bytes, uint32_t count, uint16_t firstTag,
                       uint16_t copyTag, uint32_t heads, FloBuild &out) {
  uint32_t at = 0;
  for (uint32_t n = 0; n < count && at + x::Element::size <= bytes; ++n) {
    const uint8_t *element = elements + at;
    uint32_t length = 4u * loadField<uint16_t>(element + x::Element::elemLength);
    if (!length)
      break;
    uint16_t type = loadField<uint16_t>(element + x::Element::elemType);
    XieElementInfo info{};
    info.type = type;
    memcpy(info.bytes, element, std::min<size_t>(length, sizeof info.bytes));
    if (isImportOfDrawable(type)) {
      out.tiles.push_back({static_cast<uint16_t>(copyTag + out.copyCount), static_cast<uint16_t>(firstTag + n)});
      expandImport(element, length, static_cast<uint16_t>(copyTag + out.copyCount), heads, out, info);
    } else if (isExportToDrawable(type)) {
      expandExport(element, length, heads, out, info);
    } else {
      size_t start = out.main.size();
      append(out.main, element, length);
      uint8_t *copy = out.main.data() + start;
      switch (type) {
      case et::ImportLUT:
      case et::ImportPhotomap:
      case et::ImportROI:
        translateAt(copy, x::ImportResourceElement::resource);
        break;
      case et::ConvertFromIndex:
        if (const XHead *head = firstHead())
          storeField<uint32_t>(copy + x::ConvertFromIndexElement::colormap,
                               xid2server(loadField<uint32_t>(copy + x::ConvertFromIndexElement::colormap),
                                          resourceColormap, head));
        break;
      case et::ConvertToIndex:
        if (const XHead *head = firstHead())
          storeField<uint32_t>(copy + x::ConvertToIndexElement::colormap,
                               xid2server(loadField<uint32_t>(copy + x::ConvertToIndexElement::colormap),
                                          resourceColormap, head));
        translateAt(copy, x::ConvertToIndexElement::colorList);
        break;
      case et::ExportLUT:
      case et::ExportPhotomap:
      case et::ExportROI:
        translateAt(copy, x::ExportPhotomapElement::photomap);
        break;
      default:
        break;
      }
    }
    out.elements.push_back(info);
    at += length;
  }
  // What follows the list goes as it came: the server judges it.
  if (at < bytes)
    append(out.main, elements + at, bytes - at);
}

// The elements the translation adds: a paste-up or export copies per
// element, which must stay nameable by 16-bit phototags.
bool fitsPhototags(uint32_t count, const FloBuild &build) { return count + build.copyCount <= 0xffff; }

// A request of the fixed part `head` (its element count at `countAt`
// rewritten) followed by the built elements; written once, in the
// big-request form when the server takes it so.
XStatus sendBuilt(XCall &call, const uint8_t *head, uint32_t headSize, uint16_t countAt, uint32_t count,
                  const FloBuild &build) {
  if (!call.connection)
    return xFailed(BadImplementation, 0, "no X server");
  if (!fitsPhototags(count, build))
    return xFailed(BadLength, call.length);
  std::vector<uint8_t> request(head, head + headSize);
  append(request, build.main.data(), build.main.size());
  append(request, build.copies.data(), build.copies.size());
  storeField<uint16_t>(request.data() + countAt, static_cast<uint16_t>(count + build.copyCount));
  if (request.size() > UINT32_MAX / 2)
    return xFailed(BadLength, call.length);
  XStatus status;
  writeXRequest(call.connection, request.data(), static_cast<uint32_t>(request.size()), &status);
  return status;
}

// A request naming a photoflo by its id at `floAt`: its fixed part with the
// server's id of the flo, then the built elements.
XStatus sendFloUnderItsServerId(XCall &call, uint32_t size, uint16_t floAt, uint16_t countAt, uint32_t count,
                                const FloBuild &build) {
  std::vector<uint8_t> head(call.request, call.request + size);
  translateAt(head.data(), floAt);
  return sendBuilt(call, head.data(), size, countAt, count, build);
}

// A ModifyPhotoflo of the proxy's own: `count` elements from `start`.
XStatus sendModify(XCall &call, uint32_t serverFlo, uint16_t start, uint32_t count, const std::vector<uint8_t> &elements) {
  namespace m = x::ModifyPhotoflo;
  std::vector<uint8_t> request(m::size, 0);
  request[0] = call.request[0];
  request[1] = m::opcode;
  storeField<uint32_t>(request.data() + m::floId, serverFlo);
  storeField<uint16_t>(request.data() + m::start, start);
  storeField<uint16_t>(request.data() + m::numElements, static_cast<uint16_t>(count));
  append(request, elements.data(), elements.size());
  XStatus status;
  writeXRequest(call.connection, request.data(), static_cast<uint32_t>(request.size()), &status);
  return status;
}

// The elements after a photoflo request's fixed part, in the proxy's byte
// order and checked; a request whose translation would grow past what the
// server takes is refused before anything is built.
XStatus takeElements(XCall &call, uint16_t fixed, uint16_t countAt, uint8_t **elements, uint32_t *bytes,
                     uint32_t *count, uint32_t heads) {
  *elements = call.request + fixed;
  *bytes = call.length - fixed;
  *count = loadField<uint16_t>(call.request + countAt);
  if (call.client && call.client->decoder.swapped)
    if (XStatus s = swapElements(*elements, *bytes, *count); s.error)
      return s;
  uint64_t grown;
  if (XStatus s = checkElements(*elements, *bytes, *count, call.length, heads, &grown); s.error)
    return s;
  if (call.connection && call.length + grown > getXServerConnectionRequestLimit(call.connection))
    return xFailed(BadLength, call.length);
  return xOK;
}

// A photoflo request's elements, taken and checked for the flo's heads.
struct FloElements {
  uint8_t *elements;
  uint32_t bytes, count, heads;
};

XStatus takeFloElements(XCall &call, uint16_t fixed, uint16_t countAt, FloElements &flo) {
  flo.heads = floHeads();
  return takeElements(call, fixed, countAt, &flo.elements, &flo.bytes, &flo.count, flo.heads);
}

// A whole flo's elements translated: phototags from 1, the copies after them.
FloBuild translateWholeFlo(const FloElements &flo) {
  FloBuild build;
  translateElements(flo.elements, flo.bytes, flo.count, 1, static_cast<uint16_t>(flo.count + 1), flo.heads,
                    build);
  return build;
}

XPhotofloInfo *findInfo(uint32_t flo) { return static_cast<XPhotofloInfo *>(LookupIDByType(flo, resourcePhotoflo)); }

// The phototag of the first copy of element `index` (0-based) of a flo.
uint16_t copyTagOf(const XPhotofloInfo *info, size_t index) {
  uint32_t tag = static_cast<uint32_t>(info->elements.size()) + 1;
  for (size_t i = 0; i < index && i < info->elements.size(); ++i)
    tag += info->elements[i].copies;
  return static_cast<uint16_t>(tag);
}

// ---- Requests ----

XStatus onXieForward(XCall &call) { return forwardXRequestOnce(call); }

// A request naming one resource at 4, translated.
XStatus onXieNamingResource(XCall &call) {
  static_assert(x::DestroyColorList::colorList == 4 && x::PurgeColorList::colorList == 4 &&
                    x::QueryColorList::colorList == x::DestroyLUT::lut &&
                    x::QueryPhotomap::photomap == x::DestroyLUT::lut,
                "one place for the resource");
  XStatus status;
  uint8_t *copy = writeXRequest(call.connection, call.request, call.length, &status);
  if (copy)
    translateAt(copy, x::DestroyLUT::lut);
  return call.connection ? status : xFailed(BadImplementation, 0, "no X server");
}

XStatus onXieCreate(XCall &call) {
  static_assert(x::CreateColorList::colorList == x::CreateLUT::lut && x::CreatePhotomap::photomap == x::CreateLUT::lut &&
                    x::CreateROI::roi == x::CreateLUT::lut && x::CreatePhotospace::nameSpace == x::CreateLUT::lut,
                "the creations name their resource in one place");
  uint32_t id = loadField<uint32_t>(call.request + x::CreateLUT::lut);
  if (isNewClientXidInvalid(call.client, id))
    return xFailed(BadIDChoice, id);
  if (!AddResource(id, resourceExtensionObject, getFirstXScreen()))
    return xFailed(BadAlloc);
  XStatus status = onXieNamingResource(call);
  return settleXCreation(call, id, !status.error, status);
}

XStatus onXieDestroy(XCall &call) {
  uint32_t id = loadField<uint32_t>(call.request + x::DestroyLUT::lut);
  XStatus status = onXieNamingResource(call);
  if (!status.error && LookupIDByType(id, resourceExtensionObject))
    FreeResource(id, 0);
  return status;
}

XStatus onXieDestroyPhotoflo(XCall &call) {
  uint32_t id = loadField<uint32_t>(call.request + x::DestroyPhotoflo::floId);
  XStatus status = onXieNamingResource(call);
  if (!status.error && findInfo(id))
    FreeResource(id, 0);
  return status;
}

// PutClientData, GetClientData, QueryPhotoflo, Await and Abort name their
// flo alike.
XStatus onXieNamingFlo(XCall &call) {
  static_assert(x::PutClientData::nameSpace == x::Await::nameSpace && x::GetClientData::nameSpace == x::Await::nameSpace &&
                    x::QueryPhotoflo::nameSpace == x::Await::nameSpace && x::Abort::nameSpace == x::Await::nameSpace &&
                    x::PutClientData::floId == x::Await::floId && x::GetClientData::floId == x::Await::floId &&
                    x::QueryPhotoflo::floId == x::Await::floId && x::Abort::floId == x::Await::floId,
                "the flo requests name their flo in one place");
  XStatus status;
  uint8_t *copy = writeXRequest(call.connection, call.request, call.length, &status);
  if (copy)
    translateFloName(copy, x::Await::nameSpace, x::Await::floId);
  return call.connection ? status : xFailed(BadImplementation, 0, "no X server");
}

Word freeImmediate(Word argument) {
  XieImmediate *immediate = fromWord<XieImmediate>(argument);
  if (XieState *s = state())
    s->immediates.erase(std::remove(s->immediates.begin(), s->immediates.end(), immediate), s->immediates.end());
  delete immediate;
  return 0;
}

void onImmediateRoundTrip(XResponseCall &, Word) {}

XStatus onXieExecuteImmediate(XCall &call) {
  namespace r = x::ExecuteImmediate;
  FloElements flo;
  if (XStatus s = takeFloElements(call, r::size, r::numElements, flo); s.error)
    return s;
  FloBuild build = translateWholeFlo(flo);
  std::vector<uint8_t> head(call.request, call.request + r::size);
  translateFloName(head.data(), r::nameSpace, r::floId);
  if (XStatus s = sendBuilt(call, head.data(), r::size, r::numElements, flo.count, build); s.error)
    return s;
  XieState *s = state();
  if (s && !build.tiles.empty()) {
    auto *immediate = new XieImmediate{call.connection, loadField<uint32_t>(head.data() + r::nameSpace),
                                       loadField<uint32_t>(head.data() + r::floId), build.tiles};
    s->immediates.push_back(immediate);
    if (!sendXNoOpWithReply(call.connection, onImmediateRoundTrip, toWord(immediate), freeImmediate))
      freeImmediate(toWord(immediate));
  }
  return xOK;
}

XStatus onXieCreatePhotoflo(XCall &call) {
  namespace r = x::CreatePhotoflo;
  FloElements flo;
  if (XStatus s = takeFloElements(call, r::size, r::numElements, flo); s.error)
    return s;
  uint32_t id = loadField<uint32_t>(call.request + r::floId);
  if (isNewClientXidInvalid(call.client, id))
    return xFailed(BadIDChoice, id);
  FloBuild build = translateWholeFlo(flo);
  if (!fitsPhototags(flo.count, build))
    return xFailed(BadLength, call.length);
  if (!AddResource(id, resourcePhotoflo, new XPhotofloInfo{flo.heads, build.elements, build.tiles}))
    return xFailed(BadAlloc);
  XStatus s = sendFloUnderItsServerId(call, r::size, r::floId, r::numElements, flo.count, build);
  return settleXCreation(call, id, !s.error, s);
}

XStatus onXieRedefinePhotoflo(XCall &call) {
  namespace r = x::RedefinePhotoflo;
  FloElements flo;
  if (XStatus s = takeFloElements(call, r::size, r::numElements, flo); s.error)
    return s;
  uint32_t id = loadField<uint32_t>(call.request + r::floId);
  XPhotofloInfo *info = findInfo(id);
  if (!info)
    return onXieNamingResource(call);
  FloBuild build = translateWholeFlo(flo);
  std::vector<XieElementInfo> kept = build.elements;
  std::vector<XieTile> tiles = build.tiles;
  if (XStatus s = sendFloUnderItsServerId(call, r::size, r::floId, r::numElements, flo.count, build); s.error)
    return s;
  info->heads = flo.heads;
  info->elements = std::move(kept);
  info->tiles = std::move(tiles);
  return xOK;
}

XStatus onXieModifyPhotoflo(XCall &call) {
  namespace r = x::ModifyPhotoflo;
  FloElements flo;
  if (XStatus s = takeFloElements(call, r::size, r::numElements, flo); s.error)
    return s;
  uint8_t *elements = flo.elements;
  uint32_t bytes = flo.bytes, count = flo.count;
  uint32_t id = loadField<uint32_t>(call.request + r::floId);
  uint32_t start = loadField<uint16_t>(call.request + r::start);
  XPhotofloInfo *info = findInfo(id);
  bool matches = info && start >= 1 && count && start + count - 1 <= info->elements.size();
  for (uint32_t i = 0, at = 0; matches && i < count; ++i) {
    const uint8_t *element = elements + at;
    uint32_t length = 4u * loadField<uint16_t>(element + x::Element::elemLength);
    if (!length) {
      matches = false; // fewer elements than the range
    } else if (loadField<uint16_t>(element + x::Element::elemType) != info->elements[start - 1 + i].type) {
      logUNE();
      matches = false;
    }
    at += length;
  }
  if (!matches)
    return onXieNamingResource(call);
  FloBuild build;
  uint16_t copyTag = copyTagOf(info, start - 1);
  translateElements(elements, bytes, count, static_cast<uint16_t>(start), copyTag, info->heads, build);
  std::vector<uint8_t> head(call.request, call.request + r::size);
  translateAt(head.data(), r::floId);
  // The list replaces the client's elements; their copies go in a second
  // modification at their own phototags.
  FloBuild own;
  own.main = build.main;
  if (XStatus s = sendBuilt(call, head.data(), r::size, r::numElements, count, own); s.error)
    return s;
  if (build.copyCount)
    if (XStatus s = sendModify(call, loadField<uint32_t>(head.data() + r::floId), copyTag, build.copyCount,
                               build.copies);
        s.error)
      return s;
  for (uint32_t i = 0; i < count && i < build.elements.size(); ++i)
    info->elements[start - 1 + i] = build.elements[i];
  for (const XieTile &t : build.tiles)
    for (XieTile &kept : info->tiles)
      if (kept.element == t.element)
        kept = t;
  return xOK;
}

// A stored flo run again: an import of a window that moved or changed its
// size since its translation is translated anew first.
XStatus onXieExecutePhotoflo(XCall &call) {
  namespace r = x::ExecutePhotoflo;
  uint32_t id = loadField<uint32_t>(call.request + r::floId);
  uint32_t serverFlo = xie2server(id);
  if (XPhotofloInfo *info = findInfo(id); info && call.connection) {
    for (size_t i = 0; i < info->elements.size(); ++i) {
      XieElementInfo &element = info->elements[i];
      if (!isImportOfDrawable(element.type) || !element.window.width)
        continue;
      const XWindow *window = findXWindow(loadField<uint32_t>(element.bytes + x::ImportDrawableElement::drawable));
      if (!window || (window->x == element.window.x && window->y == element.window.y &&
                      window->width == element.window.width && window->height == element.window.height))
        continue;
      uint32_t length = 4u * loadField<uint16_t>(element.bytes + x::Element::elemLength);
      if (length > sizeof element.bytes)
        continue;
      FloBuild build;
      uint16_t copyTag = copyTagOf(info, i);
      translateElements(element.bytes, length, 1, static_cast<uint16_t>(i + 1), copyTag, info->heads, build);
      if (XStatus s = sendModify(call, serverFlo, static_cast<uint16_t>(i + 1), 1, build.main); s.error)
        return s;
      if (XStatus s = sendModify(call, serverFlo, copyTag, build.copyCount, build.copies); s.error)
        return s;
      if (!build.elements.empty())
        element.window = build.elements[0].window;
    }
  }
  XStatus status;
  uint8_t *copy = writeXRequest(call.connection, call.request, call.length, &status);
  if (copy)
    storeField<uint32_t>(copy + r::floId, serverFlo);
  return call.connection ? status : xFailed(BadImplementation, 0, "no X server");
}

#define XIE_ROW(request, run, answer)                                                                     \
  {.protocol = &x::request::row, .handler = run, .reply = answer, .module = "xie"}
#define XIE_FLO_ROW(request, run)                                                                        \
  {.protocol = &x::request::row, .handler = run, .ownLengthCheck = true, .module = "xie"}

// The proxy answers its own version.
XStatus onXieReplyQueryImageExtension(XResponseCall &call) {
  namespace q = x::QueryImageExtensionReply;
  if (const XieState *s = state(); s && call.length >= q::size) {
    storeField<uint16_t>(call.message + q::serverMajorVersion, static_cast<uint16_t>(s->record->version >> 6));
    storeField<uint16_t>(call.message + q::serverMinorVersion, static_cast<uint16_t>(s->record->version & 63));
  }
  return onXReplyByRow(call);
}

// The techniques' records follow the reply's head; for a client of the
// other byte order their numbers are converted here, as the reply's format
// covers its head only.
XStatus onXieReplyQueryTechniques(XResponseCall &call) {
  namespace q = x::QueryTechniquesReply;
  namespace t = x::TechniqueRec;
  if (call.client && call.client->decoder.swapped && call.length >= q::size) {
    uint32_t count = loadField<uint16_t>(call.message + q::numTechniques);
    for (uint32_t i = 0, at = q::size; i < count && at + t::size <= call.length; ++i) {
      uint32_t name = call.message[at + t::nameLength];
      swapf(t::swapFormat, call.message + at, call.message + at + t::size);
      at += t::size + ((name + 3) & ~3u);
    }
  }
  return onXReplyByRow(call);
}

const XRequestRow xieRows[] = {
    XIE_ROW(QueryImageExtension, onXieForward, onXieReplyQueryImageExtension),
    XIE_ROW(QueryTechniques, onXieForward, onXieReplyQueryTechniques),
    XIE_ROW(CreateColorList, onXieCreate, nullptr),
    XIE_ROW(DestroyColorList, onXieDestroy, nullptr),
    XIE_ROW(PurgeColorList, onXieNamingResource, nullptr),
    XIE_ROW(QueryColorList, onXieNamingResource, onXReplyByRow),
    XIE_ROW(CreateLUT, onXieCreate, nullptr),
    XIE_ROW(DestroyLUT, onXieDestroy, nullptr),
    XIE_ROW(CreatePhotomap, onXieCreate, nullptr),
    XIE_ROW(DestroyPhotomap, onXieDestroy, nullptr),
    XIE_ROW(QueryPhotomap, onXieNamingResource, onXReplyByRow),
    XIE_ROW(CreateROI, onXieCreate, nullptr),
    XIE_ROW(DestroyROI, onXieDestroy, nullptr),
    XIE_ROW(CreatePhotospace, onXieCreate, nullptr),
    XIE_ROW(DestroyPhotospace, onXieDestroy, nullptr),
    XIE_FLO_ROW(ExecuteImmediate, onXieExecuteImmediate),
    XIE_FLO_ROW(CreatePhotoflo, onXieCreatePhotoflo),
    XIE_ROW(DestroyPhotoflo, onXieDestroyPhotoflo, nullptr),
    XIE_ROW(ExecutePhotoflo, onXieExecutePhotoflo, nullptr),
    XIE_FLO_ROW(ModifyPhotoflo, onXieModifyPhotoflo),
    XIE_FLO_ROW(RedefinePhotoflo, onXieRedefinePhotoflo),
    XIE_ROW(PutClientData, onXieNamingFlo, nullptr),
    XIE_ROW(GetClientData, onXieNamingFlo, onXReplyByRow),
    XIE_ROW(QueryPhotoflo, onXieNamingFlo, onXReplyByRow),
    XIE_ROW(Await, onXieNamingFlo, nullptr),
    XIE_ROW(Abort, onXieNamingFlo, nullptr),
};

#undef XIE_ROW
#undef XIE_FLO_ROW

// ---- Events and errors ----

const XProtocolModule *xieModule() {
  static const XProtocolModule *module = findXProtocolModule("xie");
  return module;
}

// The client's phototag of a server's: a per-head copy of an import is
// the import.
uint16_t phototag2client(const std::vector<XieTile> &tiles, uint32_t heads, uint16_t tag) {
  for (const XieTile &t : tiles)
    if (tag >= t.firstCopy && tag - t.firstCopy < static_cast<int32_t>(heads))
      return t.element;
  return tag;
}

// Every event names its flo, and the ones of an element its phototag, in
// the same places.
namespace ev = x::ImportObscuredEvent;
static_assert(x::ColorAllocEvent::time == ev::time && x::DecodeNotifyEvent::time == ev::time &&
                  x::ExportAvailableEvent::time == ev::time && x::PhotofloDoneEvent::time == ev::time &&
                  x::ColorAllocEvent::nameSpace == ev::nameSpace && x::PhotofloDoneEvent::floId == ev::floId,
              "the events lay out their flo alike");

XStatus onXieEvent(XResponseCall &call) {
  uint8_t *event = call.message;
  XieState *s = state();
  if (!s)
    return onXEventUnsupported(call);
  auto offset = static_cast<uint8_t>(xEventCode(event[0]) - s->record->firstEvent);
  if (!(event[0] & xSendEventBit)) {
    uint32_t nameSpace = loadField<uint32_t>(event + ev::nameSpace), flo = loadField<uint32_t>(event + ev::floId);
    storeField<uint32_t>(event + ev::time, time2client(loadField<uint32_t>(event + ev::time)));
    if (offset == x::ImportObscuredEvent::number) {
      const std::vector<XieTile> *tiles = nullptr;
      uint32_t heads = floHeads();
      if (nameSpace) {
        for (const XieImmediate *i : s->immediates)
          if (i->connection == call.connection && i->nameSpace == nameSpace && i->floId == flo)
            tiles = &i->tiles;
      } else if (const XPhotofloInfo *info = findInfo(xie2client(call, flo))) {
        tiles = &info->tiles;
        heads = info->heads;
      }
      if (tiles)
        storeField<uint16_t>(event + ev::src, phototag2client(*tiles, heads, loadField<uint16_t>(event + ev::src)));
      storeField<uint32_t>(event + ev::window, xie2client(call, loadField<uint32_t>(event + ev::window)));
    }
    if (offset == x::ColorAllocEvent::number)
      storeField<uint32_t>(event + x::ColorAllocEvent::colorList,
                           xie2client(call, loadField<uint32_t>(event + x::ColorAllocEvent::colorList)));
    if (nameSpace)
      storeField<uint32_t>(event + ev::nameSpace, xie2client(call, nameSpace));
    else
      storeField<uint32_t>(event + ev::floId, xie2client(call, flo));
  }
  const char *format = xDispatch->eventSwapFormats[xEventCode(event[0])];
  forwardXEvent(call, event, call.length, format ? format : "bbsiii", 0);
  return xOK;
}

struct ErrorRow {
  const char *name;
  const char *trace;
};
constexpr ErrorRow errorRows[] = {
    {"XieNoColorList", "XieNoColorList 0x%x"}, {"XieNoLUT", "XieNoLUT 0x%x"},
    {"XieNoPhotoflo", "XieNoPhotoflo 0x%x"},   {"XieNoPhotomap", "XieNoPhotomap 0x%x"},
    {"XieNoPhotospace", "XieNoPhotospace 0x%x"}, {"XieNoROI", "XieNoROI 0x%x"},
    {"XieNoFlo", nullptr},
};
constexpr uint32_t floErrorIndex = x::FloError::number;

bool namesResource(uint8_t code) {
  namespace c = x::FloErrorCode;
  for (uint16_t r : {c::Colormap, c::ColorList, c::Drawable, c::GC, c::LUT, c::Photomap, c::ROI})
    if (code == r)
      return true;
  return false;
}

XStatus onXieError(XResponseCall &call) {
  uint8_t *error = call.message;
  XieState *s = state();
  uint32_t index = s ? static_cast<uint32_t>(error[xproto::RequestError::errorCode] - s->record->firstError) : 0;
  if (!s || index >= sizeof errorRows / sizeof errorRows[0])
    return onXErrorUnsupported(call);
  if (index != floErrorIndex) {
    namespace e = x::ColorListError;
    error[e::majorOpcode] = majorOpcode2client(error[e::majorOpcode]);
    uint32_t id = xie2client(call, loadField<uint32_t>(error + e::resourceId));
    storeField<uint32_t>(error + e::resourceId, id);
    traceXError(call, error, errorRows[index].trace, id);
    forwardXError(call, error, e::swapFormat);
    return xOK;
  }
  namespace f = x::FloError;
  error[f::majorOpcode] = majorOpcode2client(error[f::majorOpcode]);
  if (uint32_t nameSpace = loadField<uint32_t>(error + f::nameSpace))
    storeField<uint32_t>(error + f::nameSpace, xie2client(call, nameSpace));
  else
    storeField<uint32_t>(error + f::floId, xie2client(call, loadField<uint32_t>(error + f::floId)));
  if (namesResource(error[f::floErrorCode]))
    storeField<uint32_t>(error + f::resourceId, xie2client(call, loadField<uint32_t>(error + f::resourceId)));
  traceXError(call, error, "XieNoFlo error code %d, flo 0x%x, resource 0x%x", error[f::floErrorCode],
              loadField<uint32_t>(error + f::floId), loadField<uint32_t>(error + f::resourceId));
  forwardXError(call, error, f::swapFormat);
  return xOK;
}

// The immediates' tile maps belong to their round trips, which free them
// when they come back or their connection goes.
void resetXIE() {
  delete state();
  displayContext->extensions.moduleWords[xeWordXIE] = 0;
}

Error initXIE(XExtensionRecord *extension) {
  const XProtocolModule *module = xieModule();
  uint32_t events = module ? module->eventCount : 0;
  constexpr uint32_t errors = sizeof errorRows / sizeof errorRows[0];
  if (Error e = xeInitExtension(extension, "XIE", events, errors))
    return e;
  auto *s = new XieState{extension, {}};
  displayContext->extensions.moduleWords[xeWordXIE] = toWord(s);
  registerXExtensionRows(extension->majorOpcode, xieRows, sizeof xieRows / sizeof xieRows[0]);
  for (uint32_t i = 0; i < events; ++i) {
    auto code = static_cast<uint8_t>(extension->firstEvent + extension->eventCount);
    xDispatch->eventHandlers[code] = onXieEvent;
    xDispatch->eventSwapFormats[code] = module->events[i]->swapFormat;
    extension->eventCount++;
  }
  for (const ErrorRow &row : errorRows) {
    auto code = static_cast<uint8_t>(extension->firstError + extension->errorCount);
    xDispatch->errorHandlers[code] = onXieError;
    xDispatch->errorNames[code] = row.name;
    extension->errorCount++;
  }
  return nullptr;
}

} // namespace

extern const XExtensionModule xeModuleXIE{"XIE", xeWordXIE, initXIE, resetXIE};
