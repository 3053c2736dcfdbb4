// The in-proxy GL renderer: its entry-point table against fake GL libraries
// that lack some functions (built by the tests), its contexts, tags and
// ordering on a connection whose GL calls are recorded, and the real
// library on a two-screen Xvfb: the probe, sharing, rendering, the reload
// after the last context and the crash protection.
#include <gtest/gtest.h>

#include "Base/logging.h"
#include "Base/process.h"
#include "Proxy/model/context.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/model/xvisual.h"
#include "Xext/glxdirect.h"
#include "Xext/glxrendersingle.h"
#include "Xext/glxsupport.h"
#include "Xext/plugin.h"
#include "xserver_fixture.h"

#include <X11/Xlib.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Every line logged while it lives, with the step and hint types on.
struct LoggedLines {
  static inline std::vector<std::string> *current = nullptr;
  std::vector<std::string> lines;
  LogType *saved = nullptr;
  LoggedLines() {
    initLogging(0, nullptr, "", "");
    saved = saveLogTypes();
    enableLogType(logSteps);
    enableLogType(logXHints);
    current = &lines;
    logHook = [](LogType *, const char *, int, const char *text) {
      if (current)
        current->push_back(text);
    };
  }
  ~LoggedLines() {
    logHook = logLineAt;
    restoreLogTypes(saved);
    current = nullptr;
  }
  size_t count(const std::string &part) const {
    size_t n = 0;
    for (const auto &l : lines)
      n += l.find(part) != std::string::npos;
    return n;
  }
  bool has(const std::string &part) const { return count(part) > 0; }
};

struct FreshConnection {
  DGLConnection *c = static_cast<DGLConnection *>(calloc(1, sizeof(DGLConnection)));
  FreshConnection() { stubGLEntryPoints(&c->gl); }
  ~FreshConnection() {
    if (c->library)
      closePlugin(c->library);
    free(c->scratch);
    while (DGLContextRef *r = c->contexts) {
      List<DGLContextRef>::unlink(c->contexts, r);
      free(r);
    }
    free(c);
  }
};

// ---- The entry-point table ----

TEST(GLEntryPoints, EveryStubIsCallableAndAnswersZero) {
  FreshConnection f;
  GLEntryPoints &gl = f.c->gl;
  for (size_t i = 0; i < glEntryRowCount; ++i) {
    void (*slot)();
    memcpy(&slot, reinterpret_cast<char *>(&gl) + glEntryRows[i].offset, sizeof slot);
    EXPECT_NE(slot, nullptr) << glEntryRows[i].name;
  }
  EXPECT_EQ(gl.glGetString(GL_VERSION), nullptr);
  EXPECT_EQ(gl.glIsEnabled(GL_BLEND), GL_FALSE);
  EXPECT_EQ(gl.glRenderMode(GL_RENDER), 0);
  EXPECT_EQ(gl.glXCreateContext(nullptr, nullptr, nullptr, True), nullptr);
  gl.glDummyFunc1(3);
  GLint value = 7;
  gl.glGetIntegerv(GL_MAX_LIGHTS, &value); // writes nothing
  EXPECT_EQ(value, 7);
}

TEST(GLEntryPoints, AMissingFunctionDowngradesOrFailsByItsVersion) {
  const struct {
    const char *library;
    const char *error;                  // the start of the load's error, or null
    std::vector<std::string> steps;     // logged
  } cases[] = {
      {"libfakegl_full.so", nullptr, {}},
      {"libfakegl_no10.so", "No glBegin() in libfakegl_no10.so (", {}},
      {"libfakegl_no13.so", nullptr, {"Vitrum: No glActiveTexture(), downgrading to GL 1.2 ..."}},
      {"libfakegl_no13late12.so",
       nullptr,
       {"Vitrum: No glActiveTexture(), downgrading to GL 1.2 ...",
        "Vitrum: No glDrawRangeElements(), downgrading to GL 1.1 ..."}},
      // A GL 1.2 function missing before the 1.3 one that would lower the
      // version held: the library is still held to 1.3 there.
      {"libfakegl_early12no13.so", "No glTexImage3D() in libfakegl_early12no13.so (", {}},
      {"libfakegl_no14to20.so", nullptr, {}},
      {"libfakegl_noattribs.so",
       nullptr,
       {"Vitrum: No glXCreateContextAttribsARB() for GLX_ARB_create_context ..."}},
  };
  for (const auto &t : cases) {
    SCOPED_TRACE(t.library);
    LoggedLines log;
    FreshConnection f;
    f.c->currentTag = 9;
    Error e = dGLLoadLibrary(t.library, glx2glVersion(68), f.c);
    if (t.error) {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(std::string(e).rfind(t.error, 0), 0u) << e;
      EXPECT_EQ(f.c->library, nullptr);
    } else {
      ASSERT_EQ(e, nullptr) << e;
      EXPECT_EQ(f.c->currentTag, 0u);
    }
    for (const auto &s : t.steps)
      EXPECT_TRUE(log.has(s)) << s;
    // Only the rows named above are reported: no other downgrade or
    // extension step, and never a placeholder.
    EXPECT_EQ(log.count("Vitrum: No "), t.steps.size());
    // Whatever the outcome, every slot can be called.
    f.c->gl.glXCreateContextAttribsARB(nullptr, nullptr, nullptr, True, nullptr);
    f.c->gl.glActiveTexture(GL_TEXTURE0);
  }
}

// ---- Contexts, tags and ordering, on recorded GL calls ----

std::vector<std::string> *calls;

struct RecordedConnection : FreshConnection {
  std::vector<std::string> made;
  Upcalls savedUpcalls = upcalls;
  XClient *savedBatch = displayContext->clientOutputs.batchClient;
  alignas(8) unsigned char clientBytes[64] = {};
  RecordedConnection() {
    calls = &made;
    GLEntryPoints &gl = c->gl;
    gl.glXMakeContextCurrent = [](Display *, GLXDrawable draw, GLXDrawable read,
                                  GLXContext context) -> Bool {
      calls->push_back("current " + std::to_string(reinterpret_cast<uintptr_t>(context)) + " " +
                       std::to_string(draw) + " " + std::to_string(read));
      return True;
    };
    gl.glXMakeCurrent = [](Display *, GLXDrawable, GLXContext context) -> Bool {
      calls->push_back(context ? "makecurrent" : "release");
      return True;
    };
    gl.glXDestroyContext = [](Display *, GLXContext context) {
      calls->push_back("destroy " + std::to_string(reinterpret_cast<uintptr_t>(context)));
    };
    gl.glFinish = [] { calls->push_back("finish"); };
    gl.glFlush = [] { calls->push_back("flush"); };
    gl.glXWaitGL = [] { calls->push_back("waitgl"); };
    // A client is being served; its round trips are recorded.
    displayContext->clientOutputs.batchClient = reinterpret_cast<XClient *>(clientBytes);
    upcalls.syncClientRequests = [](XClient *) -> Error {
      calls->push_back("sync");
      return nullptr;
    };
    upcalls.clientName = [](XClient *) { return "client"; };
  }
  ~RecordedConnection() {
    upcalls = savedUpcalls;
    displayContext->clientOutputs.batchClient = savedBatch;
    calls = nullptr;
  }
  // A context handle of the fake library: any distinct non-null value.
  uint32_t context(uintptr_t handle) {
    return dGLRememberContext(c, reinterpret_cast<GLXContext>(handle));
  }
  size_t countCalls(const std::string &what) const {
    size_t n = 0;
    for (const auto &m : made)
      n += m == what;
    return n;
  }
};

TEST(RendererTags, ChoosingReusesAFreeEntryOrTheNextAboveTheHighest) {
  RecordedConnection r;
  uint32_t ctx = r.context(0x100);
  ASSERT_NE(ctx, 0u);
  // The same context and drawables keep their tag, under the latest owner.
  EXPECT_EQ(dGLMakeCurrent(r.c, ctx, 10, 10, 1), 1u);
  EXPECT_EQ(dGLMakeCurrent(r.c, ctx, 10, 10, 7), 1u);
  EXPECT_EQ(r.c->tags[1].owner, 7u);
  EXPECT_EQ(dGLMakeCurrent(r.c, ctx, 11, 11, 1), 2u);
  EXPECT_EQ(dGLMakeCurrent(r.c, ctx, 12, 12, 1), 3u);
  // A released tag in the middle is taken again by the next new triple.
  dGLDestroyTag(r.c, 2);
  EXPECT_EQ(r.c->highestTag, 3u);
  EXPECT_EQ(dGLMakeCurrent(r.c, ctx, 13, 13, 1), 2u);
  // The highest tag released lowers the highest, and comes back next.
  dGLDestroyTag(r.c, 3);
  EXPECT_EQ(r.c->highestTag, 2u);
  EXPECT_EQ(dGLMakeCurrent(r.c, ctx, 14, 14, 1), 3u);
  // Releasing the highest with every tag below free lowers it to 0.
  dGLDestroyTag(r.c, 1);
  dGLDestroyTag(r.c, 2);
  dGLDestroyTag(r.c, 3);
  EXPECT_EQ(r.c->highestTag, 0u);
  // An unknown context chooses no tag.
  EXPECT_EQ(dGLMakeCurrent(r.c, 999999, 1, 1, 1), 0u);
}

TEST(RendererTags, TheTableEndsAtTag255) {
  RecordedConnection r;
  uint32_t ctx = r.context(0x100);
  for (uint32_t i = 1; i <= 255; ++i)
    ASSERT_EQ(dGLMakeCurrent(r.c, ctx, i, i, 1), i);
  LoggedLines log;
  EXPECT_EQ(dGLMakeCurrent(r.c, ctx, 1000, 1000, 1), 0u);
  EXPECT_EQ(r.c->highestTag, 255u);
  // A tag that exists is still found.
  EXPECT_EQ(dGLMakeCurrent(r.c, ctx, 255, 255, 2), 255u);
  // Unknown tags are refused by name, whatever their number.
  dGLDestroyTag(r.c, 4000);
  EXPECT_TRUE(log.has("Unknown tag 4000 in dGLDestroyTag("));
  dGLUseTag(r.c, 4000);
  EXPECT_TRUE(log.has("Vitrum: Invalid tag #4000 for "));
}

TEST(RendererTags, AFirstUseWaitsForTheClientsXRequestsOnce) {
  RecordedConnection r;
  uint32_t ctx = r.context(0x100);
  uint32_t tag = dGLMakeCurrent(r.c, ctx, 20, 21, 1);
  EXPECT_TRUE(r.made.empty()); // choosing touches nothing
  dGLSwitchTag(r.c, tag);
  EXPECT_EQ(r.made, (std::vector<std::string>{"sync", "current 256 20 21"}));
  EXPECT_EQ(r.c->currentTag, tag);
  // Chosen again: not pending again; used again: no switch.
  EXPECT_EQ(dGLMakeCurrent(r.c, ctx, 20, 21, 2), tag);
  dGLSwitchTag(r.c, tag);
  EXPECT_EQ(r.made.size(), 2u);
}

TEST(RendererTags, MapAndUnmapWaitOnlyForATagAlreadyUsedOnTheWindow) {
  RecordedConnection r;
  uint32_t ctx = r.context(0x100);
  uint32_t tag = dGLMakeCurrent(r.c, ctx, 30, 30, 1);
  dGLCheckForXSync(r.c, 30); // never used: it waits at its first use anyway
  EXPECT_EQ(r.countCalls("sync"), 0u);
  dGLSwitchTag(r.c, tag);
  EXPECT_EQ(r.countCalls("sync"), 1u);
  dGLCheckForXSync(r.c, 30);
  EXPECT_EQ(r.countCalls("sync"), 2u);
  dGLCheckForXSync(r.c, 31); // no tag draws there
  EXPECT_EQ(r.countCalls("sync"), 2u);
}

TEST(RendererTags, BeforeAGetImageEveryTagInUseFinishes) {
  RecordedConnection r;
  uint32_t a = r.context(0x100), b = r.context(0x200);
  EXPECT_EQ(dGLMakeCurrent(r.c, a, 40, 40, 1), 1u);
  EXPECT_EQ(dGLMakeCurrent(r.c, b, 41, 41, 1), 2u);
  EXPECT_EQ(dGLMakeCurrent(r.c, a, 42, 42, 1), 3u);
  dGLDestroyTag(r.c, 2);
  r.made.clear();
  dGLSyncGL(r.c);
  EXPECT_EQ(r.made, (std::vector<std::string>{"sync", "current 256 42 42", "finish", "sync",
                                              "current 256 40 40", "finish"}));
  // Between glBegin and glEnd the library is flushed and waited for.
  r.made.clear();
  r.c->insideBegin = 1;
  dGLSyncGL(r.c);
  EXPECT_EQ(r.made, (std::vector<std::string>{"current 256 42 42", "flush", "waitgl",
                                              "current 256 40 40", "flush", "waitgl"}));
}

TEST(RendererContexts, DestroyingAContextReleasesItsTagsThenTheContext) {
  RecordedConnection r;
  uint32_t a = r.context(0x100), b = r.context(0x200);
  EXPECT_GT(b, a); // ids count up over the whole run
  dGLMakeCurrent(r.c, a, 50, 50, 1);
  dGLMakeCurrent(r.c, b, 51, 51, 1);
  dGLMakeCurrent(r.c, a, 52, 52, 1);
  r.made.clear();
  dGLDestroyContext(r.c, a);
  EXPECT_EQ(r.countCalls("destroy 256"), 1u);
  EXPECT_EQ(r.made.back(), "destroy 256");
  EXPECT_EQ(r.c->highestTag, 2u);
  EXPECT_EQ(r.c->tags[1].context, nullptr);
  EXPECT_EQ(dGLLookupContext(r.c, a), nullptr);
  EXPECT_NE(dGLLookupContext(r.c, b), nullptr);
  LoggedLines log;
  dGLDestroyContext(r.c, 0x2a);
  EXPECT_TRUE(log.has("Unknown context 0x2a in dGLDestroyContext(")) << log.lines.size();
}

TEST(RendererContexts, AttributeListsEndAfterTheirPairsAndHoldAtMost49) {
  RecordedConnection r;
  r.c->gl.glXCreateContextAttribsARB = [](Display *, GLXFBConfig, GLXContext share, Bool direct,
                                          const int *list) -> GLXContext {
    std::string text = std::string(direct ? "direct" : "indirect") + (share ? " shared" : "");
    for (const int *p = list; *p; ++p)
      text += " " + std::to_string(*p);
    calls->push_back(text);
    return reinterpret_cast<GLXContext>(0x300);
  };
  uint32_t share = r.context(0x100);
  const uint32_t two[] = {0x2091, 3, 0x2092, 1};
  EXPECT_NE(dGLCreateContext(r.c, 0, 0x21, share, two, 2), 0u);
  EXPECT_EQ(r.made, (std::vector<std::string>{"direct shared 8337 3 8338 1"}));
  std::vector<uint32_t> many(2 * 50, 1);
  LoggedLines log;
  EXPECT_EQ(dGLCreateContext(r.c, 0, 0x21, 0, many.data(), 50), 0u);
  EXPECT_EQ(r.made.size(), 1u); // refused before the library is asked
  EXPECT_TRUE(log.has("Vitrum: 50 attribute pairs in dGLCreateContext by "));
  EXPECT_NE(dGLCreateContext(r.c, 0, 0x21, 0, many.data(), 49), 0u);
  EXPECT_EQ(r.made.size(), 2u);
}

TEST(RendererContexts, TheLastResourceGoneReloadsTheLibrary) {
  RecordedConnection r;
  ASSERT_EQ(dGLLoadLibrary("libfakegl_full.so", 67, r.c), nullptr);
  r.c->glVersion = 67;
  // Recording again over what the load resolved.
  r.c->gl.glXDestroyContext = [](Display *, GLXContext) { calls->push_back("destroy"); };
  uint32_t a = r.context(0x100);
  dGLSwitchTag(r.c, dGLMakeCurrent(r.c, a, 60, 60, 1));
  r.c->insideBegin = 1;
  r.c->clientArrays[3] = 1;
  LoggedLines log;
  dGLDestroyContext(r.c, a);
  EXPECT_TRUE(log.has("Vitrum: Last resource at (no display) removed, reopening GL lib ..."));
  EXPECT_TRUE(log.has("Vitrum: Resolving functions of libfakegl_full.so ..."));
  EXPECT_EQ(r.c->currentTag, 0u);
  EXPECT_EQ(r.c->insideBegin, 0u);
  EXPECT_EQ(r.c->clientArrays[3], 0u);
  EXPECT_EQ(r.c->unusable, 0u);
  EXPECT_EQ(r.c->scratchSize, dglScratchStart);
  ASSERT_NE(r.c->library, nullptr);
  EXPECT_STREQ(getPluginFilename(r.c->library), "libfakegl_full.so");
}

TEST(RendererImages, SizesFollowFormatTypeAndPixelStore) {
  const struct {
    GLenum format, type, target;
    int32_t width, height, depth, imageHeight, rowLength, skipImages, skipRows, alignment;
    uint32_t size;
  } cases[] = {
      {GL_RGBA, GL_UNSIGNED_BYTE, GL_TEXTURE_2D, 3, 2, 1, 0, 0, 0, 0, 4, 24},
      {GL_RGB, GL_UNSIGNED_BYTE, GL_TEXTURE_2D, 3, 2, 1, 0, 0, 0, 0, 4, 24}, // rows of 9 padded to 12
      {GL_COLOR_INDEX, GL_BITMAP, GL_TEXTURE_2D, 10, 2, 1, 0, 0, 0, 0, 4, 8},
      {GL_RGBA, GL_UNSIGNED_INT_8_8_8_8, GL_TEXTURE_2D, 5, 1, 1, 0, 0, 0, 0, 4, 20},
      {GL_RGBA, GL_UNSIGNED_BYTE, GL_PROXY_TEXTURE_2D, 64, 64, 1, 0, 0, 0, 0, 4, 0},
      {GL_RGBA, GL_UNSIGNED_BYTE, GL_TEXTURE_2D, 0, 2, 1, 0, 0, 0, 0, 4, 0},
      {GL_RGBA, GL_UNSIGNED_BYTE, GL_TEXTURE_2D, -1, 2, 1, 0, 0, 0, 0, 4, 0},
      // Row length, skipped rows and images, image height.
      {GL_LUMINANCE, GL_UNSIGNED_BYTE, GL_TEXTURE_3D, 3, 2, 2, 4, 5, 1, 1, 1, 75},
      // What a client may choose and nobody may divide by or wrap.
      {GL_RGBA, GL_UNSIGNED_BYTE, GL_TEXTURE_2D, 3, 2, 1, 0, 0, 0, 0, 0, 0},
      {GL_RGBA, GL_UNSIGNED_BYTE, GL_TEXTURE_2D, 3, 2, 1, 0, 0, 0, 0, -8, 0},
      {GL_RGBA, GL_FLOAT, GL_TEXTURE_3D, 65536, 65536, 65536, 0, 0, 0, 0, 4, 0},
      {0x1234, GL_UNSIGNED_BYTE, GL_TEXTURE_2D, 3, 2, 1, 0, 0, 0, 0, 4, 0},
  };
  for (const auto &t : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << t.format << " " << t.type << std::dec << " "
                                    << t.width << "x" << t.height << " align " << t.alignment);
    EXPECT_EQ(dGLImageSize(t.format, t.type, t.target, t.width, t.height, t.depth, t.imageHeight,
                           t.rowLength, t.skipImages, t.skipRows, t.alignment),
              t.size);
  }
}

TEST(RendererScratch, TheBufferOnlyGrows) {
  FreshConnection f;
  dGLCleanup(f.c);
  uint8_t *first = dGLReserveBuffer(f.c, 100);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(dGLReserveBuffer(f.c, dglScratchStart), first);
  uint8_t *grown = dGLReserveBuffer(f.c, dglScratchStart + 1);
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(f.c->scratchSize, dglScratchStart + 1);
  grown[dglScratchStart] = 1; // all of it is there
  dGLCleanup(f.c);
  EXPECT_EQ(f.c->scratchSize, dglScratchStart);
}

// ---- What a single request may run on ----

TEST(RendererTags, OnlyATagTheLibraryMadeCurrentMayRunCommands) {
  RecordedConnection r;
  static bool refuse;
  refuse = false;
  r.c->gl.glXMakeContextCurrent = [](Display *, GLXDrawable, GLXDrawable, GLXContext) -> Bool {
    return refuse ? False : True;
  };
  uint32_t other = dGLMakeCurrent(r.c, r.context(0x100), 30, 30, 1);
  uint32_t mine = dGLMakeCurrent(r.c, r.context(0x200), 31, 31, 2);
  const struct {
    const char *what;
    uint32_t tag;
    bool refused;
    bool runs;
  } cases[] = {
      {"a tag in use", mine, false, true},
      {"no tag", 0, false, false},
      {"a tag not in use", 77, false, false},
      {"a tag the library will not make current", mine, true, false},
  };
  LoggedLines log;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Another client's context is current before each request.
    refuse = false;
    r.c->currentTag = 0;
    ASSERT_TRUE(useRendererTag(r.c, other));
    refuse = c.refused;
    EXPECT_EQ(useRendererTag(r.c, c.tag), c.runs);
  }
}

// A library's selection and feedback buffers: it takes a buffer unless
// told to refuse, and answers the pointer it holds.
struct BufferLibrary : RecordedConnection {
  static inline bool refuse = false;
  static inline void *selection = nullptr, *feedback = nullptr;
  GLRenderModeState state{};
  BufferLibrary() {
    refuse = false;
    selection = feedback = nullptr;
    c->gl.glSelectBuffer = [](GLsizei size, GLuint *buffer) {
      if (!refuse && size >= 0)
        selection = buffer;
    };
    c->gl.glFeedbackBuffer = [](GLsizei size, GLenum, GLfloat *buffer) {
      if (!refuse && size >= 0)
        feedback = buffer;
    };
    c->gl.glGetPointerv = [](GLenum name, void **held) {
      *held = name == GL_SELECTION_BUFFER_POINTER ? selection : feedback;
    };
  }
  ~BufferLibrary() { freeGLRenderModeState(state); }
  // What the library fills: all of the buffer it holds, which must still
  // be there (AddressSanitizer tells a freed one).
  static void fill(void *held, uint32_t entries) {
    if (held)
      memset(held, 0x5a, size_t{entries} * 4);
  }
};

TEST(RendererModeBuffers, TheOldBufferGoesOnlyOnceTheLibraryHoldsTheNewOne) {
  for (bool feedback : {false, true}) {
    SCOPED_TRACE(feedback ? "feedback" : "selection");
    BufferLibrary b;
    uint32_t *&kept = feedback ? b.state.feedback : b.state.selection;
    uint32_t &size = feedback ? b.state.feedbackSize : b.state.selectionSize;
    void *&held = feedback ? BufferLibrary::feedback : BufferLibrary::selection;
    ASSERT_TRUE(offerGLModeBuffer(b.c, b.state, feedback, 8, GL_2D));
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(held, kept);
    EXPECT_EQ(size, 8u);
    // Refused (its mode is on, or a bad size or type): the first stays.
    uint32_t *first = kept;
    BufferLibrary::refuse = true;
    ASSERT_TRUE(offerGLModeBuffer(b.c, b.state, feedback, 64, GL_2D));
    EXPECT_EQ(kept, first);
    EXPECT_EQ(size, 8u);
    BufferLibrary::fill(held, 9);
    BufferLibrary::refuse = false;
    // A negative size the library refuses is offered without a buffer.
    ASSERT_TRUE(offerGLModeBuffer(b.c, b.state, feedback, -1, GL_2D));
    EXPECT_EQ(kept, first);
    // Taken: the new one replaces it.
    ASSERT_TRUE(offerGLModeBuffer(b.c, b.state, feedback, 16, GL_2D));
    EXPECT_NE(kept, nullptr);
    EXPECT_EQ(held, kept);
    EXPECT_EQ(size, 16u);
    BufferLibrary::fill(held, 17);
  }
}

TEST(RendererModeBuffers, ALibraryAnsweringNoPointerIsJudgedByItsMode) {
  // A library whose pointer query is a stub: the buffer is taken as GL
  // takes one, refused in its own mode and for a bad feedback type.
  const struct {
    bool feedback;
    uint32_t mode;
    uint32_t type;
    bool kept;
  } cases[] = {
      {false, GL_RENDER, 0, true},
      {false, GL_SELECT, 0, false},
      {true, GL_RENDER, GL_3D, true},
      {true, GL_FEEDBACK, GL_3D, false},
      {true, GL_RENDER, 0x1234, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.feedback << " " << std::hex << c.mode << " " << c.type);
    BufferLibrary b;
    b.c->gl.glGetPointerv = [](GLenum, void **) {};
    b.state.mode = c.mode;
    ASSERT_TRUE(offerGLModeBuffer(b.c, b.state, c.feedback, 4, c.type));
    EXPECT_EQ((c.feedback ? b.state.feedback : b.state.selection) != nullptr, c.kept);
  }
}

// ---- The real library on Xvfb ----

class RendererOnXvfb : public testing::Test {
protected:
  static inline TestXvfb *xvfb = nullptr;
  static void SetUpTestSuite() {
    xvfb = new TestXvfb;
    if (!xvfb->start())
      GTEST_SKIP() << "no Xvfb";
  }
  static void TearDownTestSuite() {
    xvfb->stop();
    delete xvfb;
  }
  void SetUp() override {
    ASSERT_GT(xvfb->pid, 0);
    display = XOpenDisplay(xvfb->name.c_str());
    ASSERT_NE(display, nullptr);
  }
  void TearDown() override {
    dGLCloseAll();
    XCloseDisplay(display);
  }
  Display *display = nullptr;
  GLFeatures features{};
};

// The first visual of a screen that the GL library can render with.
uint32_t glVisualOf(Display *display, int screen) {
  XVisual *visuals = nullptr;
  uint32_t count = 0, id = 0;
  if (getXVisuals(display, screen, &visuals, &count))
    return 0;
  for (uint32_t i = 0; i < count && !id; ++i)
    if (visuals[i].glxVersion && visuals[i].depth == 24)
      id = visuals[i].id;
  freeXVisuals(visuals, count);
  return id;
}

// A mapped window drawn red (or green) by the renderer, read back.
uint32_t renderAndRead(Display *display, DGLConnection *c, int screen, float red, float green) {
  uint32_t visual = glVisualOf(display, screen);
  XVisualInfo info{};
  if (!getXVisualInfoByID(display, screen, visual, &info))
    return 0;
  XSetWindowAttributes a{};
  a.colormap = XCreateColormap(display, RootWindow(display, screen), info.visual, AllocNone);
  Window w = XCreateWindow(display, RootWindow(display, screen), 0, 0, 32, 32, 0, info.depth,
                           InputOutput, info.visual, CWColormap, &a);
  XMapWindow(display, w);
  XSync(display, False);
  uint32_t ctx = dGLCreateContext(c, screen, visual, 0, nullptr, 0);
  uint32_t tag = dGLMakeCurrent(c, ctx, static_cast<uint32_t>(w), static_cast<uint32_t>(w), 1);
  dGLSwitchTag(c, tag);
  // The visual is double-buffered: what a client would swap is drawn
  // where the server shows it at once.
  c->gl.glDrawBuffer(GL_FRONT);
  c->gl.glViewport(0, 0, 32, 32);
  c->gl.glClearColor(red, green, 0, 1);
  c->gl.glClear(GL_COLOR_BUFFER_BIT);
  dGLSyncGL(c);
  XImage *image = XGetImage(display, w, 16, 16, 1, 1, AllPlanes, ZPixmap);
  uint32_t pixel = image ? static_cast<uint32_t>(XGetPixel(image, 0, 0)) & 0xffffff : 0;
  if (image)
    XDestroyImage(image);
  dGLDestroyTag(c, tag);
  dGLDestroyContext(c, ctx);
  XDestroyWindow(display, w);
  XFreeColormap(display, a.colormap);
  XSync(display, False);
  return pixel;
}

TEST_F(RendererOnXvfb, HeadsOfOneDisplayShareOneConnectionThatRendersAndReloads) {
  LoggedLines log;
  DGLConnection *first = nullptr, *second = nullptr;
  ASSERT_EQ(dGLOpen("libGL:libGL.so.1", 68, display, 0, &first, &features), nullptr);
  EXPECT_NE(std::string(features.renderer).find("llvmpipe"), std::string::npos)
      << features.renderer;
  EXPECT_EQ(features.directRendering, 1);
  EXPECT_GT(features.maxTextureWidth, 128u);
  ASSERT_EQ(dGLOpen("libGL:libGL.so.1", 68, display, 1, &second, &features), nullptr);
  EXPECT_EQ(second, first);
  EXPECT_EQ(first->extraUsers, 1u);
  EXPECT_EQ(log.count("Vitrum enabled at "), 2u);
  EXPECT_TRUE(log.has(".1 using libGL.so.1: OpenGL "));
  EXPECT_TRUE(dGLIsOpened());

  // Rendering lands in the window; the last context gone reloads the
  // library, which renders again afterwards.
  EXPECT_EQ(renderAndRead(display, first, 0, 1, 0), 0xff0000u);
  EXPECT_TRUE(log.has("Vitrum: Last resource at "));
  EXPECT_EQ(first->currentTag, 0u);
  EXPECT_EQ(first->unusable, 0u);
  EXPECT_EQ(renderAndRead(display, first, 1, 0, 1), 0x00ff00u);

  // Another list text is another connection, on the same loaded file.
  DGLConnection *other = nullptr;
  ASSERT_EQ(dGLOpen("libGL.so.1", 68, display, 0, &other, &features), nullptr);
  EXPECT_NE(other, first);
  EXPECT_EQ(other->library, first->library);
  dGLClose(other);
  dGLClose(first);
  EXPECT_EQ(dGLConnections(), first);
  dGLClose(first);
  EXPECT_FALSE(dGLIsOpened());
}

TEST_F(RendererOnXvfb, ALibraryThatCannotStartIsRefusedByName) {
  int handlersBefore = countSignalHandlers(SIGSEGV);
  DGLConnection *c = nullptr;
  Error e = dGLOpen("libfakegl_crash.so", 68, display, 0, &c, &features);
  EXPECT_STREQ(e, "GL lib has crashed");
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(countSignalHandlers(SIGSEGV), handlersBefore);
  e = dGLOpen("nosuchgl:/nonexistent/libGL.so.1", 68, display, 0, &c, &features);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e).rfind("Can't open library '/nonexistent/libGL.so.1': ", 0), 0u) << e;
  EXPECT_EQ(c, nullptr);
}

} // namespace
