// The renderer's vendor-private commands on a table of recording entry
// points: every field read inside the payload (exact-size copies under the
// sanitizer), short and lying commands refused before GL is called, ids
// translated through the share group's records and the records kept,
// sizes held to their limits, client hints logged by kind.
#include <gtest/gtest.h>

#include "Base/logging.h"
#include "Proxy/wire/glcommands.h"
#include "Xext/glxdirect.h"
#include "Xext/glxrendervendor.h"
#include "Xext/glxserve.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string recorded;

void note(const char *format, auto... values) {
  char line[300];
  std::snprintf(line, sizeof line, format, values...);
  if (!recorded.empty())
    recorded += "; ";
  recorded += line;
}

GLuint nextMade = 40;

// A renderer connection whose tag 1 is current, with recording entry
// points for the commands the cases look at.
struct Renderer {
  std::unique_ptr<DGLConnection> c{static_cast<DGLConnection *>(calloc(1, sizeof(DGLConnection)))};
  GLXShareGroup *group = joinGLXShareGroupOf(nullptr);
  bool records = true; // ids go through the group's records
  Renderer() {
    recorded.clear();
    nextMade = 40;
    stubGLEntryPoints(&c->gl);
    c->currentTag = 1;
    GLEntryPoints &gl = c->gl;
    gl.glShaderSource = [](GLuint s, GLsizei n, const GLchar *const *strings, const GLint *lengths) {
      std::string all;
      for (GLsizei i = 0; i < n; ++i)
        all += "[" + std::string(strings[i], static_cast<size_t>(lengths[i])) + "]";
      note("ShaderSource %u %d %s", s, n, all.c_str());
    };
    gl.glCreateShader = [](GLenum type) {
      note("CreateShader %x", type);
      return nextMade++;
    };
    gl.glCreateProgram = [] {
      note("CreateProgram");
      return nextMade++;
    };
    gl.glCompileShader = [](GLuint s) { note("CompileShader %u", s); };
    gl.glAttachShader = [](GLuint p, GLuint s) { note("AttachShader %u %u", p, s); };
    gl.glDetachShader = [](GLuint p, GLuint s) { note("DetachShader %u %u", p, s); };
    gl.glDeleteShader = [](GLuint s) { note("DeleteShader %u", s); };
    gl.glIsShader = [](GLuint s) {
      note("IsShader %u", s);
      return GLboolean{1};
    };
    gl.glGetVertexAttribiv = [](GLuint index, GLenum name, GLint *v) {
      note("GetVertexAttribiv %u %x", index, name);
      v[0] = 1;
    };
    gl.glBufferDataARB = [](GLenum target, GLsizeiptr size, const void *data, GLenum usage) {
      note("BufferData %x %ld %s %x", target, static_cast<long>(size),
           data ? std::string(static_cast<const char *>(data), static_cast<size_t>(size)).c_str()
                : "null",
           usage);
    };
    gl.glBufferSubDataARB = [](GLenum target, GLintptr offset, GLsizeiptr size, const void *data) {
      note("BufferSubData %x %ld %s", target, static_cast<long>(offset),
           std::string(static_cast<const char *>(data), static_cast<size_t>(size)).c_str());
    };
    gl.glGetUniformLocation = [](GLuint p, const GLchar *name) {
      note("GetUniformLocation %u %s", p, name);
      return GLint{3};
    };
    gl.glUniform3fvARB = [](GLint location, GLsizei n, const GLfloat *v) {
      note("Uniform3fv %d %d %g %g", location, n, v[0], v[3 * n - 1]);
    };
    gl.glUniformMatrix2fvARB = [](GLint location, GLsizei n, GLboolean t, const GLfloat *v) {
      note("UniformMatrix2fv %d %d %u %g", location, n, t, v[4 * n - 1]);
    };
    gl.glGenBuffers = [](GLsizei n, GLuint *names) {
      note("GenBuffers %d", n);
      for (GLsizei i = 0; i < n; ++i)
        names[i] = static_cast<GLuint>(i + 1);
    };
    gl.glDeleteBuffers = [](GLsizei n, const GLuint *names) {
      note("DeleteBuffers %d %u", n, names[n - 1]);
    };
    gl.glGetShaderInfoLog = [](GLuint s, GLsizei room, GLsizei *length, GLchar *text) {
      note("GetShaderInfoLog %u %d", s, room);
      *length = room ? room - 1 : 0;
      if (room)
        memset(text, 'x', static_cast<size_t>(room));
    };
  }
  ~Renderer() {
    leaveGLXShareGroup(group);
    free(c->scratch);
    free(c.release());
  }
  Renderer(const Renderer &) = delete;
  Renderer &operator=(const Renderer &) = delete;

  // The command run from an exact-size copy of its payload.
  DGLVendorResult run(uint32_t code, const std::vector<uint8_t> &payload, uint32_t *bad = nullptr) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[payload.size() ? payload.size() : 1]);
    if (!payload.empty())
      memcpy(copy.get(), payload.data(), payload.size());
    DGLVendorRun how{nullptr, records ? group : nullptr, true, 0};
    DGLVendorResult r = dGLVendorPrivate(c.get(), 1, code, copy.get(), copy.get() + payload.size(), how);
    if (bad)
      *bad = how.badValue;
    return r;
  }
};

// A payload of 32-bit words, then bytes.
std::vector<uint8_t> words(std::initializer_list<uint32_t> values, const std::string &bytes = "") {
  std::vector<uint8_t> out;
  for (uint32_t v : values) {
    uint8_t b[4];
    memcpy(b, &v, 4);
    out.insert(out.end(), b, b + 4);
  }
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

uint32_t bits(float f) {
  uint32_t w;
  memcpy(&w, &f, 4);
  return w;
}

using R = DGLVendorResult;

// Counts, lengths, strings and arrays: what lies inside the payload is
// handed to GL in place; what does not refuses the whole command.
TEST(GLVendorPrivate, CommandsReadOnlyWhatLiesInTheirPayload) {
  struct Case {
    const char *what;
    uint32_t code;
    std::vector<uint8_t> payload;
    R result;
    const char *calls;
  } cases[] = {
      {"two sources back to back", 90001, words({7, 2, 3, 5}, "abcdefgh"), R::served,
       "ShaderSource 7 2 [abc][defgh]"},
      {"an empty source", 90001, words({7, 1, 0}), R::served, "ShaderSource 7 1 []"},
      {"a source longer than the payload", 90001, words({7, 2, 3, 6}, "abcdefgh"), R::truncated, ""},
      {"more lengths counted than sent", 90001, words({7, 3, 3, 5}), R::truncated, ""},
      {"a count whose bytes overflow", 90001, words({7, 0x40000001u, 3}), R::truncated, ""},
      {"a length GL would take as terminated", 90001, words({7, 1, 0xffffffffu}), R::tooLarge, ""},
      {"a store without contents", 90056, words({0x8892, 16, 0x88e4, 0}), R::served,
       "BufferData 8892 16 null 88e4"},
      {"a store with its contents", 90056, words({0x8892, 4, 0x88e4, 4}, "wxyz"), R::served,
       "BufferData 8892 4 wxyz 88e4"},
      {"contents shorter than the store", 90056, words({0x8892, 8, 0x88e4, 4}, "wxyz"),
       R::truncated, ""},
      {"contents announced but not sent", 90056, words({0x8892, 4, 0x88e4, 4}, "wx"), R::truncated, ""},
      {"sub-data in place", 90057, words({0x8892, 2, 3}, "abc"), R::served, "BufferSubData 8892 2 abc"},
      {"sub-data past the end", 90057, words({0x8892, 2, 9}, "abc"), R::truncated, ""},
      {"a terminated name", 90012, words({9, 3}, std::string("pos\0", 4)), R::served,
       "GetUniformLocation 9 pos"},
      {"a name without its terminator", 90012, words({9, 3}, "pos"), R::truncated, ""},
      {"a uniform vector array", 90020, words({2, 2, bits(1), 0, 0, 0, 0, bits(6)}), R::served,
       "Uniform3fv 2 2 1 6"},
      {"a uniform array counted past the end", 90020, words({2, 3, bits(1), 0, 0}), R::truncated, ""},
      {"a matrix with its transpose byte", 90052, words({4, 1, 0x101, 0, 0, 0, bits(9)}), R::served,
       "UniformMatrix2fv 4 1 1 9"},
      {"names to delete", 90058, words({2, 5, 6}), R::served, "DeleteBuffers 2 6"},
      {"names to delete counted past the end", 90058, words({3, 5, 6}), R::truncated, ""},
      {"a fixed field missing", 90002, words({}), R::truncated, ""},
      {"names generated", 90059, words({3}), R::served, "GenBuffers 3"},
  };
  for (const Case &c : cases) {
    Renderer r;
    r.records = false;
    EXPECT_EQ(r.run(c.code, c.payload), c.result) << c.what;
    EXPECT_EQ(recorded, c.calls) << c.what;
  }
}

// Every served code with its payload cut at every length up to 64 bytes of
// noise: nothing is read outside it, whatever the counts say.
TEST(GLVendorPrivate, EveryCodeCutShortStaysInsideItsPayload) {
  Renderer r;
  stubGLEntryPoints(&r.c->gl); // no recorders: they trust their arguments
  r.records = false;
  auto savedHook = logHook;
  logHook = [](LogType *, const char *, int, const char *) {};
  std::vector<uint8_t> noise(64);
  for (size_t i = 0; i < noise.size(); ++i)
    noise[i] = static_cast<uint8_t>(i % 4 == 0 ? 2 + i : i % 4 == 3 ? 0 : 0x41);
  for (size_t row = 0; row < glVendorCommandCount; ++row)
    for (size_t cut = 0; cut <= noise.size(); ++cut) {
      std::vector<uint8_t> payload(noise.begin(), noise.begin() + static_cast<long>(cut));
      R result = r.run(glVendorCommands[row].code, payload);
      EXPECT_NE(result, R::unsupported) << glVendorCommands[row].name;
    }
  logHook = savedHook;
}

TEST(GLVendorPrivate, SizesTheClientChoosesAreHeldToTheirLimits) {
  struct Case {
    uint32_t code;
    std::vector<uint8_t> payload;
    uint32_t bad;
  } cases[] = {
      {1295, words({dglVendorNameLimit + 1}), dglVendorNameLimit + 1},
      {90059, words({0xffffffffu}), 0xffffffffu},
      {90015, words({1, dglVendorTextLimit + 1}), dglVendorTextLimit + 1},
      {90011, words({1, 0, 0x80000000u}), 0x80000000u},
      {90034, words({1, dglVendorNameLimit + 1}), dglVendorNameLimit + 1},
      {90062, words({0x8892, 0, dglVendorDataLimit + 1}), dglVendorDataLimit + 1},
      {90056, words({0x8892, dglVendorStoreLimit + 1, 0x88e4, 0}), dglVendorStoreLimit + 1},
  };
  for (const Case &c : cases) {
    Renderer r;
    uint32_t bad = 0;
    EXPECT_EQ(r.run(c.code, c.payload, &bad), R::tooLarge) << c.code;
    EXPECT_EQ(bad, c.bad) << c.code;
  }
}

TEST(GLVendorPrivate, CodesOutsideTheServedOnesCallNothing) {
  Renderer r;
  for (uint32_t code : {0u, 12u, 1292u, 1309u, 1312u, 1327u, 1332u, 1416u, 65537u, 89999u, 90067u,
                        90070u, 90072u, 90080u})
    EXPECT_EQ(r.run(code, words({1, 2, 3, 4})), R::unsupported) << code;
  EXPECT_EQ(recorded, "");
}

// A tag the library cannot make current leaves another context current:
// nothing runs there.
TEST(GLVendorPrivate, ATagThatIsNotCurrentRunsNothing) {
  Renderer r;
  DGLVendorRun how{nullptr, r.group, false, 0};
  std::vector<uint8_t> payload = words({5});
  EXPECT_EQ(dGLVendorPrivate(r.c.get(), 7, 90002, payload.data(), payload.data() + payload.size(), how),
            R::noContext);
  EXPECT_EQ(recorded, "");
}

// Shaders and programs go by the ids the client chose; the records follow
// attach, detach and delete.
TEST(GLVendorPrivate, ClientIdsAreTranslatedAndTheirRecordsKept) {
  Renderer r;
  EXPECT_EQ(r.run(90000, words({5, 0x8b31})), R::served); // shader 5 -> 40
  EXPECT_EQ(r.run(90006, words({1})), R::served);         // program 1 -> 41
  EXPECT_EQ(r.run(90002, words({5})), R::served);
  EXPECT_EQ(r.run(90009, words({1, 5})), R::served);
  // An attribute index is no program id, though a program 1 exists.
  EXPECT_EQ(r.run(90040, words({1, 0x8622})), R::served);
  EXPECT_EQ(r.run(90043, words({5})), R::served);
  EXPECT_EQ(recorded, "CreateShader 8b31; CreateProgram; CompileShader 40; AttachShader 41 40; "
                      "GetVertexAttribiv 1 8622; IsShader 40");
  ASSERT_NE(findGLXShaderRecord(r.group, 40), nullptr);
  EXPECT_EQ(findGLXShaderRecord(r.group, 40)->attachCount, 1);
  // Deleted while attached: kept until its detachment, then freed at once.
  EXPECT_EQ(r.run(90030, words({5})), R::served);
  ASSERT_NE(findGLXShaderRecord(r.group, 40), nullptr);
  EXPECT_TRUE(findGLXShaderRecord(r.group, 40)->deletePending);
  EXPECT_EQ(r.run(90031, words({1, 5})), R::served);
  EXPECT_EQ(findGLXShaderRecord(r.group, 40), nullptr);
  EXPECT_NE(findGLXProgramRecord(r.group, 41), nullptr);
  EXPECT_EQ(r.run(90029, words({1})), R::served);
  EXPECT_EQ(findGLXProgramRecord(r.group, 41), nullptr);
  // Detached first, then deleted: freed at once.
  EXPECT_EQ(r.run(90000, words({6, 0x8b30})), R::served); // shader 6 -> 42
  EXPECT_EQ(r.run(90006, words({2})), R::served);         // program 2 -> 43
  EXPECT_EQ(r.run(90009, words({2, 6})), R::served);
  EXPECT_EQ(r.run(90031, words({2, 6})), R::served);
  ASSERT_NE(findGLXShaderRecord(r.group, 42), nullptr);
  EXPECT_EQ(r.run(90030, words({6})), R::served);
  EXPECT_EQ(findGLXShaderRecord(r.group, 42), nullptr);
}

// The info log of a room of 0 is empty; of a room of n at most n - 1 bytes.
TEST(GLVendorPrivate, InfoLogsAskForTheRoomTheClientGave) {
  Renderer r;
  EXPECT_EQ(r.run(90015, words({3, 0})), R::served);
  EXPECT_EQ(r.run(90015, words({3, 9})), R::served);
  EXPECT_EQ(recorded, "GetShaderInfoLog 3 0; GetShaderInfoLog 3 9");
}

TEST(GLVendorPrivate, ValueCountsOfParameters) {
  struct Case {
    uint32_t parameter;
    uint32_t arb, nv, attrib;
  } cases[] = {
      {0x8627, 1, 1, 0},            // program length
      {0x8646, 1, 1, 0},            // NV program target; unlisted for ARB, still one value
      {0x8648, 1, 0, 0},            // unlisted everywhere
      {0x8620, 1, 0, 1},            // vertex program
      {0x8621, 1, 0, 0},
      {0x8622, 1, 0, 1},
      {0x8625, 1, 0, 1},
      {0x8626, 1, 0, 4},            // current vertex attribute
      {0x88B6, 1, 0, 0},
      {0x88F8, 1, 0, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(dGLProgramValueCount(c.parameter), c.arb) << std::hex << c.parameter;
    EXPECT_EQ(dGLProgramValueCountNV(c.parameter), c.nv) << std::hex << c.parameter;
    EXPECT_EQ(dGLVertexAttribValueCount(c.parameter, false), c.attrib) << std::hex << c.parameter;
  }
}

std::vector<std::pair<LogType *, std::string>> lines;

TEST(GLVendorPrivate, ClientHintsAreLoggedByKind) {
  LogType *saved = saveLogTypes();
  for (LogType *t : {logX11Errors, logNotes, logWarnings})
    enableLogType(t);
  auto savedHook = logHook;
  lines.clear();
  logHook = [](LogType *type, const char *, int, const char *text) { lines.emplace_back(type, text); };
  Renderer r;
  for (uint32_t kind : {0u, 1u, 2u, 3u, 7u})
    EXPECT_EQ(r.run(90066, words({kind, 4}, std::string("text\0", 5))), R::served);
  EXPECT_EQ(r.run(90066, words({0, 4}, "text")), R::truncated);
  logHook = savedHook;
  restoreLogTypes(saved);
  std::vector<std::pair<LogType *, std::string>> expected = {
      {logX11Errors, "Vitrum: Unimplemented function: text"},
      {logX11Errors, "Vitrum: Missing feature: text"},
      {logNotes, "Vitrum: error text"},
      {logX11Errors, "Vitrum: version text"},
      {logWarnings, "Vitrum: Unsupported hint type QUADS"},
  };
  EXPECT_EQ(lines, expected);
}

} // namespace
