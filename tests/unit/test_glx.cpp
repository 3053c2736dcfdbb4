// GLX: which requests each GLX version registers, the extension lists and
// the folding of one head's GL into its meta screen's.
#include <gtest/gtest.h>

#include "Xext/glxsupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<uint32_t> minorsOf(uint16_t version) {
  std::vector<uint32_t> minors;
  for (uint32_t m = 0; m < 256; ++m)
    if (isGLXMinorOfVersion(m, version))
      minors.push_back(m);
  return minors;
}

TEST(GLXRegistration, EachVersionRegistersItsMinors) {
  struct Case {
    uint32_t minor;
    bool at10, at11, at12, at13, at14;
  } cases[] = {
      {1, true, true, true, true, true},       // Render
      {14, true, true, true, true, true},      // GetVisualConfigs
      {17, true, true, true, true, true},      // VendorPrivateWithReply
      {18, false, true, true, true, true},     // QueryExtensionsString
      {20, false, true, true, true, true},     // ClientInfo
      {21, true, true, true, true, true},      // GetFBConfigs
      {22, false, false, false, true, true},   // CreatePixmap
      {32, false, false, false, true, true},   // DestroyWindow
      {33, true, true, true, true, true},      // SetClientInfoARB
      {36, false, false, false, false, false}, // no such request
      {143, false, false, true, true, true},   // AreTexturesResident
      {146, false, false, true, true, true},   // IsTexture
      {147, false, false, false, true, true},  // GetColorTable
      {159, false, false, false, true, true},  // GetMinmaxParameteriv
      {160, false, false, false, false, true}, // GetCompressedTexImage
      {176, false, false, false, false, false},
      {177, false, false, false, false, false},
      {181, false, false, false, false, false},
      {185, false, false, false, false, false},
      {196, false, false, false, false, false},
      {202, true, true, true, true, true},
      {203, false, false, false, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.minor);
    EXPECT_EQ(isGLXMinorOfVersion(c.minor, 64), c.at10);
    EXPECT_EQ(isGLXMinorOfVersion(c.minor, 65), c.at11);
    EXPECT_EQ(isGLXMinorOfVersion(c.minor, 66), c.at12);
    EXPECT_EQ(isGLXMinorOfVersion(c.minor, 67), c.at13);
    EXPECT_EQ(isGLXMinorOfVersion(c.minor, 68), c.at14);
  }
  // 1.4 adds exactly GetCompressedTexImage to what 1.3 has.
  std::vector<uint32_t> at13 = minorsOf(67), at14 = minorsOf(68);
  at13.push_back(160);
  std::sort(at13.begin(), at13.end());
  EXPECT_EQ(at13, at14);
}

GLFeatures *newFeatures(const char *gl, const char *glx) {
  auto *f = static_cast<GLFeatures *>(calloc(1, sizeof(GLFeatures)));
  initGLFeatures(f);
  snprintf(f->glExtensions, sizeof f->glExtensions, "%s", gl);
  snprintf(f->glxExtensions, sizeof f->glxExtensions, "%s", glx);
  return f;
}

TEST(GLXFeatures, ListsAddAndRemoveWholeNamesAndFindSubstrings) {
  char list[96] = "GLX_ARB_create_context GLX_ARB_create_context_profile GLX_SGIX_pbuffer";
  removeGLExt("GLX_ARB_create_context_profile", list);
  EXPECT_STREQ(list, "GLX_ARB_create_context GLX_SGIX_pbuffer");
  removeGLExt("GLX_ARB_create_context", list);
  EXPECT_STREQ(list, "GLX_SGIX_pbuffer");
  removeGLExt("GLX_SGIX_pbuffer", list); // the last name: the list is cut there
  EXPECT_STREQ(list, "");
  addExtToList("A", list, sizeof list);
  addExtToList("B", list, sizeof list);
  addExtToList("A", list, sizeof list); // present: unchanged
  EXPECT_STREQ(list, "A B");
  char small[6] = "A";
  addExtToList("LONGNAME", small, sizeof small); // cut at the list's size
  EXPECT_STREQ(small, "A LON");

  const char *cursor = "  one two";
  EXPECT_STREQ(nextGLExt(&cursor), "one");
  EXPECT_STREQ(nextGLExt(&cursor), "two");
  EXPECT_EQ(nextGLExt(&cursor), nullptr);
}

TEST(GLXFeatures, FoldingKeepsWhatBothHaveAndTheLowerLimits) {
  unsetenv("glExtensions");
  unsetenv("glTextureUnits");
  GLFeatures *head = newFeatures("GL_EXT_texture3D GL_ARB_multitexture", "GLX_SGIX_fbconfig");
  GLFeatures *screen = newFeatures("GL_EXT_texture3D GL_EXT_texture GL_NV_fence", "GLX_SGIX_fbconfig GLX_SGIX_pbuffer");
  head->glxVersion = 67;
  screen->glxVersion = 68;
  head->maxTextureWidth = 4096;
  screen->maxTextureWidth = 2048;
  head->textureUnits = 2;
  screen->textureUnits = 8;
  adjustGLFeatures(head, screen);
  // GL_EXT_texture is present in the head's list by the substring rule.
  EXPECT_STREQ(screen->glExtensions, "GL_EXT_texture3D GL_EXT_texture");
  EXPECT_STREQ(screen->glxExtensions, "GLX_SGIX_fbconfig");
  EXPECT_EQ(screen->glxVersion, 67);
  EXPECT_EQ(screen->maxTextureWidth, 2048u);
  EXPECT_EQ(screen->textureUnits, 2u);

  setenv("glExtensions", "GL_ARB_multitexture", 1);
  setenv("glTextureUnits", "4", 1);
  adjustGLFeatures(head, screen);
  EXPECT_STREQ(screen->glExtensions, "GL_ARB_multitexture");
  EXPECT_EQ(screen->textureUnits, 4u);
  unsetenv("glExtensions");
  unsetenv("glTextureUnits");
  free(head);
  free(screen);
}

TEST(GLXFeatures, Versions) {
  EXPECT_EQ(glx2glVersion(64), 64);
  EXPECT_EQ(glx2glVersion(66), 65);
  EXPECT_EQ(glx2glVersion(68), 67);
  EXPECT_EQ(glx2glVersion(70), 67); // unknown: GL 1.3, with a warning
  EXPECT_EQ(parseGLVersion("2.1.2 Mesa"), 129);
  EXPECT_EQ(parseGLVersion(""), 0);
  EXPECT_EQ(parseGLVersion("4.5 (Compatibility Profile)"), 4 * 64 + 5);
}

} // namespace

namespace {

TEST(GLXEnumNames, FirstTokenOfAValueNamesItAndOthersFallBackToHex) {
  struct Case {
    uint32_t value;
    const char *name;
  } cases[] = {
      {0x0000, "FALSE"},         {0x0001, "TRUE"},         {0x0002, "LINE_LOOP"},
      {0x0500, "INVALID_ENUM"},  {0x0506, "INVALID_FRAMEBUFFER_OPERATION"},
      {0x8001, "CONSTANT_COLOR"}, {0x806F, "TEXTURE_3D"},  {0x812F, "CLAMP_TO_EDGE"},
      {0x84C0, "TEXTURE0"},      {0x8B4F, "SHADER_TYPE"},  {0x8B8C, "SHADING_LANGUAGE_VERSION"},
      {0x8CA6, "FRAMEBUFFER_BINDING"}, {0x88EB, "PIXEL_PACK_BUFFER"}, {0x8226, "COMPRESSED_RG"},
      {0x1234, "0x1234"},        {0x12345, "0x12345"},     {0x9000, "0x9000"},
  };
  for (const Case &c : cases)
    EXPECT_STREQ(glGetEnumString(c.value), c.name) << std::hex << c.value;
  // Unnamed values share one buffer: the second overwrites the first.
  const char *first = glGetEnumString(0x1234);
  glGetEnumString(0x1235);
  EXPECT_STREQ(first, "0x1235");
  for (size_t i = 1; i < glEnumNameCount; ++i)
    ASSERT_LT(glEnumNames[i - 1].value, glEnumNames[i].value);
}

TEST(GLXEnumNames, DatatypeSizes) {
  struct Case {
    uint32_t type, size;
  } cases[] = {{0x1400, 1}, {0x1401, 1}, {0x8032, 1}, {0x1402, 2}, {0x140B, 2}, {0x8363, 2},
               {0x1404, 4}, {0x1406, 4}, {0x84FA, 4}, {0x8368, 4}, {0x140A, 8},
               {0x1408, 1}}; // GL_3_BYTES: named in a warning, 1
  for (const Case &c : cases)
    EXPECT_EQ(glGetDatatypeSize(c.type), c.size) << std::hex << c.type;
}

} // namespace

#include "Xext/glxserve.h"

namespace {

TEST(GLXShareGroups, IdsTranslateWithinTheirGroupAndShadersWaitForTheirLastDetachment) {
  GLXContextRecord first{}, second{}, other{};
  first.group = joinGLXShareGroup(nullptr);
  second.group = joinGLXShareGroup(&first); // made with the first as share list
  other.group = joinGLXShareGroup(nullptr);
  ASSERT_EQ(first.group, second.group);
  GLXShareGroup *group = first.group;
  glxRememberCreateProgram(group, 5, 105);
  glxRememberCreateShader(group, 6, 106);
  glxRememberCreateShader(group, 7, 107);
  // Through the other context of the group; not through another group's.
  EXPECT_EQ(glxProgramID2server(second.group, 5), 105u);
  EXPECT_EQ(glxObjectID2server(second.group, 6), 106u);
  EXPECT_EQ(glxProgramID2server(other.group, 5), 5u);
  EXPECT_EQ(glxProgramID2server(nullptr, 5), 5u);
  EXPECT_EQ(glxShaderID2server(group, 9), 9u); // unknown: the id itself

  glxRememberCreateProgram(group, 8, 108);
  glxRememberAttachShader(group, 105, 106);
  glxRememberAttachShader(group, 108, 106);
  glxRememberDetachShader(group, 108, 107); // not attached there: nothing
  glxRememberDeleteShader(group, 106);      // attached twice: waits
  ASSERT_NE(findGLXShaderRecord(group, 106), nullptr);
  EXPECT_TRUE(findGLXShaderRecord(group, 106)->deletePending);
  glxRememberDetachShader(group, 105, 106);
  ASSERT_NE(findGLXShaderRecord(group, 106), nullptr);
  glxRememberDeleteProgram(group, 108); // its last attachment
  EXPECT_EQ(findGLXShaderRecord(group, 106), nullptr);
  EXPECT_EQ(findGLXProgramRecord(group, 108), nullptr);
  glxRememberDeleteShader(group, 107); // never attached: at once
  EXPECT_EQ(findGLXShaderRecord(group, 107), nullptr);

  glxRememberAttachShader(group, 105, 106); // gone: nothing happens
  glxRememberCreateShader(group, 10, 110);
  glxRememberAttachShader(group, 105, 110);
  // The group goes with its last context, whatever it still holds.
  leaveGLXShareGroup(first.group);
  EXPECT_EQ(glxProgramID2server(second.group, 5), 105u);
  leaveGLXShareGroup(second.group);
  leaveGLXShareGroup(other.group);
}

} // namespace
