// XVideo across the heads of a meta screen: which adaptors are offered and
// how their ports map onto each head's, the requests on a port as each
// head gets them, GrabPort answered once (and undone where only the other
// heads granted it), QueryAdaptors as the meta screen has it, and the
// adaptor lists the master display reads from a scripted server.
#include <gtest/gtest.h>

#include "scripted_xserver.h"
#include "served_fixture.h"
#include "visual_fixture.h"

#include "Base/logging.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xvisual.h"
#include "Proxy/process/xproxy.h"
#include "Proxy/registry/xext.h"
#include "Xext/shm.h"
#include "Xext/xvideo.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/Xvlib.h>

#include <sys/shm.h>

#include <map>
#include <string>
#include <vector>

namespace {

namespace v = xext::xv;

constexpr uint8_t xvMajor = 140, xvEvent = 80, xvError = 160;
constexpr uint8_t inputImage = XvInputMask | XvImageMask;

// Each head's adaptors as its server would report them; a head missing
// here has no XVideo.
std::map<uint32_t, std::vector<XVideoHeadAdaptor>> serverAdaptors;

bool readScripted(XHead *head, XVideoHeadAdaptor **adaptors, uint32_t *count) {
  auto found = serverAdaptors.find(head->index);
  if (found == serverAdaptors.end())
    return false;
  *count = static_cast<uint32_t>(found->second.size());
  *adaptors = static_cast<XVideoHeadAdaptor *>(calloc(*count + 1, sizeof(XVideoHeadAdaptor)));
  std::copy(found->second.begin(), found->second.end(), *adaptors);
  return true;
}

// The warnings logged while a test runs.
std::vector<std::string> warnings;
void keepWarnings(LogType *type, const char *, int, const char *text) {
  if (type == logWarnings)
    warnings.push_back(text);
}

class Video : public ServedRequests {
protected:
  XVisual metaVisual = makeXVisual(0x50, TrueColor, 24, 0xff0000, 0xff00, 0xff);
  XVisual headVisuals[2] = {makeXVisual(0x21, TrueColor, 24, 0xff0000, 0xff00, 0xff),
                            makeXVisual(0x60, TrueColor, 24, 0xff0000, 0xff00, 0xff)};

  void SetUp() override {
    ServedRequests::SetUp();
    heads->screen.visuals = &metaVisual;
    heads->screen.visualCount = 1;
    heads->screen.rootVisual = &metaVisual;
    heads->screen.rect = {0, 0, 2048, 768};
    for (int h = 0; h < 2; ++h) {
      XHead &head = heads->heads[static_cast<size_t>(h)];
      head.headVisuals = &headVisuals[h];
      head.headVisualCount = 1;
      head.logicalRect = {1024 * h, 0, 1024, 768};
      snprintf(head.displayName, sizeof head.displayName, "fake:0.%d", h);
    }
    createRootWindowRecord(&heads->screen, heads->screen.rootWindow);
    setXVideoAdaptorReader(readScripted);
    serverAdaptors = {{0, {{0x40, 4, inputImage}, {0x50, 2, XvInputMask | XvVideoMask}}},
                      {1, {{0x60, 8, inputImage | XvStillMask}}}};
    warnings.clear();
    logHook = keepWarnings;
  }
  void TearDown() override {
    logHook = logLineAt;
    setXVideoAdaptorReader(nullptr);
    ServedRequests::TearDown();
  }
  void start() { ASSERT_NE(initXExtension("XVideo", 0, xvMajor, xvEvent, xvError), nullptr); }
  uint32_t portOf(const Bytes &sent) { return loadField<uint32_t>(sent.data() + v::GrabPort::port); }
  // The requests the server got since `from`, of XVideo's minor opcode.
  std::vector<Bytes> sentSince(size_t from, uint8_t minor) {
    std::vector<Bytes> found;
    for (size_t i = from; i < servers[0].requests.size(); ++i)
      if (servers[0].requests[i].bytes[0] == xvMajor && servers[0].requests[i].bytes[1] == minor)
        found.push_back(servers[0].requests[i].bytes);
    return found;
  }
};

} // namespace

TEST_F(Video, AnAdaptorIsOfferedWhereEveryHeadHasOneOfItsTypeAndItsPortsMapAtTheSameOffsets) {
  struct Case {
    const char *name;
    std::vector<XVideoHeadAdaptor> second; // none: the head has no XVideo
    bool hasXVideo;
    uint32_t secondBase; // of the offered image adaptor; 0: not offered
    const char *warning;
  } cases[] = {
      {"more type bits", {{0x60, 8, inputImage | XvStillMask}}, true, 0x60,
       "Display fake:0.1 does not support X-Video adaptor #1, type 5"},
      {"the first that has the bits", {{0x70, 4, XvInputMask}, {0x78, 4, inputImage}}, true, 0x78,
       "Display fake:0.1 does not support X-Video adaptor #1, type 5"},
      {"no XVideo", {}, false, 0, "Display fake:0.1 has no X-Video adaptors"},
      {"no adaptors", {}, true, 0, "Display fake:0.1 has no X-Video adaptors"},
      {"a type bit short", {{0x60, 8, XvImageMask}}, true, 0,
       "Display fake:0.1 does not support X-Video adaptor #0, type 17"},
      {"too few ports", {{0x60, 2, inputImage}}, true, 0,
       "Display fake:0.1 does not support X-Video adaptor #0, type 17"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    warnings.clear();
    serverAdaptors.erase(1);
    if (c.hasXVideo)
      serverAdaptors[1] = c.second;
    start();
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), c.warning), warnings.end());
    // The video adaptor, which the second head never has, is never offered.
    EXPECT_EQ(findXVideoAdaptor(0x50), nullptr);
    XVideoAdaptor *image = findXVideoAdaptor(0x42);
    if (!c.secondBase) {
      EXPECT_EQ(image, nullptr);
    } else {
      ASSERT_NE(image, nullptr);
      EXPECT_EQ(image->basePort, 0x40u);
      EXPECT_EQ(findXVideoAdaptor(0x44), nullptr);
      for (uint32_t offset = 0; offset < 4; ++offset) {
        EXPECT_EQ(xvPort2server(0x40 + offset, &heads->heads[0]), 0x40 + offset);
        EXPECT_EQ(xvPort2server(0x40 + offset, &heads->heads[1]), c.secondBase + offset);
        EXPECT_EQ(xvPort2client(c.secondBase + offset), 0x40 + offset);
      }
    }
    // A port no adaptor owns passes unchanged.
    EXPECT_EQ(xvPort2server(0x99, &heads->heads[1]), 0x99u);
    EXPECT_EQ(xvPort2client(0x99), 0x99u);
    xeRemoveExtensions();
  }
}

TEST_F(Video, PortRequestsGoToTheHeadsOfThePortsScreenWithEachHeadsPort) {
  start();
  struct Case {
    const char *name;
    Bytes request;
    std::vector<uint32_t> ports; // as each copy carries it; none: refused
  } cases[] = {
      {"set attribute on every head", words(xvMajor, v::SetPortAttribute::opcode, {0x41, 7, 9}), {0x41, 0x61}},
      {"ungrab on every head", words(xvMajor, v::UngrabPort::opcode, {0x43, 0}), {0x43, 0x63}},
      {"encodings from the colour head", words(xvMajor, v::QueryEncodings::opcode, {0x42}), {0x42}},
      {"attribute from the colour head", words(xvMajor, v::GetPortAttribute::opcode, {0x42, 7}), {0x42}},
      {"the video adaptor is not offered", words(xvMajor, v::QueryEncodings::opcode, {0x50}), {}},
      {"nor is a port of the other head", words(xvMajor, v::SetPortAttribute::opcode, {0x61, 7, 9}), {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = servers[0].requests.size();
    run(c.request);
    std::vector<uint32_t> ports;
    for (const Bytes &sent : sentSince(before, c.request[1]))
      ports.push_back(portOf(sent));
    EXPECT_EQ(ports, c.ports);
    if (c.ports.empty()) {
      // The error waits for the round trip behind what went before.
      for (size_t i = before; i < servers[0].requests.size(); ++i)
        if (servers[0].requests[i].bytes[0] == X_GetInputFocus)
          servers[0].reply(static_cast<uint16_t>(servers[0].requests[i].sequence));
      servers[0].deliver();
      Bytes got = clientReceived();
      ASSERT_EQ(got.size(), 32u);
      EXPECT_EQ(got[1], xvError); // XvBadPort
      EXPECT_EQ(loadField<uint32_t>(got.data() + 4), loadField<uint32_t>(c.request.data() + 4));
    }
    clientReceived();
  }
}

TEST_F(Video, GrabPortAnswersOnceWithTheColourHeadsResultAndUndoesTheOthersGrants) {
  start();
  struct Case {
    const char *name;
    uint8_t colorResult, otherResult;
    bool ungrabbed; // the other head let go again
  } cases[] = {
      {"both grant", Success, Success, false},
      {"only the other refuses", Success, XvAlreadyGrabbed, false},
      {"only the colour head refuses", XvAlreadyGrabbed, Success, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = servers[0].requests.size();
    run(words(xvMajor, v::GrabPort::opcode, {0x41, 0}));
    std::vector<size_t> copies;
    for (size_t i = before; i < servers[0].requests.size(); ++i)
      if (servers[0].requests[i].bytes[0] == xvMajor)
        copies.push_back(i);
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(portOf(servers[0].requests[copies[1]].bytes), 0x61u);
    // The other head answers first.
    servers[0].reply(static_cast<uint16_t>(servers[0].requests[copies[0]].sequence), 0, 0, c.colorResult);
    servers[0].reply(static_cast<uint16_t>(servers[0].requests[copies[1]].sequence), 0, 0, c.otherResult);
    for (size_t i = copies[1] + 1; i < servers[0].requests.size(); ++i)
      servers[0].reply(static_cast<uint16_t>(servers[0].requests[i].sequence));
    servers[0].deliver();
    Bytes got = clientReceived();
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(got[0], X_Reply);
    EXPECT_EQ(got[v::GrabPortReply::result], c.colorResult);
    pump(servers[0]);
    std::vector<Bytes> ungrabs = sentSince(copies[1] + 1, v::UngrabPort::opcode);
    ASSERT_EQ(ungrabs.size(), c.ungrabbed ? 1u : 0u);
    if (c.ungrabbed) {
      EXPECT_EQ(portOf(ungrabs[0]), 0x61u);
    }
  }
}

TEST_F(Video, QueryAdaptorsListsWhatTheMetaScreenOffersWithItsVisuals) {
  start();
  run(words(xvMajor, v::QueryAdaptors::opcode, {heads->screen.rootWindow}));
  std::vector<Bytes> sent = sentSince(0, v::QueryAdaptors::opcode);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(loadField<uint32_t>(sent[0].data() + v::QueryAdaptors::window),
            onHead(heads->screen.rootWindow, resourceWindow, 0));
  // The server lists its two adaptors, each with one format of its visual.
  Bytes body;
  auto adaptor = [&](uint32_t base, uint16_t ports, const char *name, uint8_t type) {
    size_t at = body.size();
    uint16_t length = static_cast<uint16_t>(strlen(name));
    body.resize(at + v::AdaptorInfo::size + (length + 3u) / 4 * 4 + v::Format::size, 0);
    uint8_t *p = body.data() + at;
    storeField<uint32_t>(p + v::AdaptorInfo::baseId, base);
    storeField<uint16_t>(p + v::AdaptorInfo::nameSize, length);
    storeField<uint16_t>(p + v::AdaptorInfo::numPorts, ports);
    storeField<uint16_t>(p + v::AdaptorInfo::numFormats, 1);
    p[v::AdaptorInfo::type] = type;
    memcpy(p + v::AdaptorInfo::size, name, length);
    uint8_t *format = p + v::AdaptorInfo::size + (length + 3u) / 4 * 4;
    storeField<uint32_t>(format + v::Format::visual, 0x21);
    format[v::Format::depth] = 24;
  };
  adaptor(0x40, 4, "image", inputImage);
  adaptor(0x50, 2, "video!", XvInputMask | XvVideoMask);
  uint16_t sequence = static_cast<uint16_t>(servers[0].requests.back().sequence);
  servers[0].reply(sequence, 2, static_cast<uint32_t>(body.size() / 4));
  memcpy(servers[0].pendingOut.data() + servers[0].pendingOut.size() - body.size(), body.data(), body.size());
  servers[0].deliver();
  Bytes got = clientReceived();
  ASSERT_GE(got.size(), 32u);
  EXPECT_EQ(loadField<uint16_t>(got.data() + v::QueryAdaptorsReply::numAdaptors), 1);
  uint32_t expected = v::AdaptorInfo::size + 8 + v::Format::size;
  EXPECT_EQ(loadField<uint32_t>(got.data() + 4), expected / 4);
  ASSERT_EQ(got.size(), 32u + expected);
  const uint8_t *kept = got.data() + 32;
  EXPECT_EQ(loadField<uint32_t>(kept + v::AdaptorInfo::baseId), 0x40u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(kept) + v::AdaptorInfo::size, 5), "image");
  EXPECT_EQ(loadField<uint32_t>(kept + v::AdaptorInfo::size + 8 + v::Format::visual), metaVisual.id);
}

TEST_F(Video, VideoOnAWindowSkipsRestrictedHeadsItDoesNotReachAndShmImagesAskForOneCompletion) {
  start();
  ASSERT_NE(initXExtension("MIT-SHM", 0, 141, 90, 170), nullptr);
  heads->serverRecord.sharedMemory = 1;
  heads->serverRecord.firstHead = &heads->heads[0];
  int shmid = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  ASSERT_GE(shmid, 0);
  run(words(141, xext::shm::Attach::opcode, {id(20), static_cast<uint32_t>(shmid), 0}));
  shmctl(shmid, IPC_RMID, nullptr);
  ASSERT_NE(findXShmAttachment(id(20)), nullptr);
  run(words(X_CreateGC, 0, {id(21), heads->screen.rootWindow, 0}));
  // XvShmPutImage to the root: every head, each with its port; only the
  // last copy asks for the completion.
  Bytes shmPut(v::ShmPutImage::size, 0);
  shmPut[0] = xvMajor;
  shmPut[1] = v::ShmPutImage::opcode;
  storeField<uint32_t>(shmPut.data() + v::ShmPutImage::port, 0x42);
  storeField<uint32_t>(shmPut.data() + v::ShmPutImage::drawable, heads->screen.rootWindow);
  storeField<uint32_t>(shmPut.data() + v::ShmPutImage::gc, id(21));
  storeField<uint32_t>(shmPut.data() + v::ShmPutImage::shmseg, id(20));
  shmPut[v::ShmPutImage::sendEvent] = 1;
  size_t before = servers[0].requests.size();
  run(shmPut);
  std::vector<Bytes> copies = sentSince(before, v::ShmPutImage::opcode);
  ASSERT_EQ(copies.size(), 2u);
  for (int h = 0; h < 2; ++h) {
    const Bytes &copy = copies[static_cast<size_t>(h)];
    EXPECT_EQ(portOf(copy), h ? 0x62u : 0x42u);
    EXPECT_EQ(copy[v::ShmPutImage::sendEvent], h ? 1 : 0);
    // One segment on the server, named as its first head knows it.
    EXPECT_EQ(loadField<uint32_t>(copy.data() + v::ShmPutImage::shmseg), onHead(id(20), resourceShmSegment, 0));
    EXPECT_EQ(loadField<uint32_t>(copy.data() + v::ShmPutImage::gc), onHead(id(21), resourceGC, h));
  }
  // A server without shared memory cannot read the segment.
  heads->serverRecord.sharedMemory = 0;
  before = servers[0].requests.size();
  run(shmPut);
  EXPECT_TRUE(sentSince(before, v::ShmPutImage::opcode).empty());
  // XvPutImage to the root of a screen whose second head is restricted:
  // the root reaches it, a window on the first head alone does not.
  proxy.restrictedHeads = 1;
  heads->heads[1].optimizedDraw = 1;
  XWindow *root = findXWindow(heads->screen.rootWindow);
  ASSERT_NE(root, nullptr);
  Bytes put(v::PutImage::size + 16, 0);
  put[0] = xvMajor;
  put[1] = v::PutImage::opcode;
  storeField<uint32_t>(put.data() + v::PutImage::port, 0x41);
  storeField<uint32_t>(put.data() + v::PutImage::drawable, heads->screen.rootWindow);
  storeField<uint32_t>(put.data() + v::PutImage::gc, id(21));
  before = servers[0].requests.size();
  run(put);
  EXPECT_EQ(sentSince(before, v::PutImage::opcode).size(), 2u);
  uint32_t width = root->width;
  root->width = 100; // now it lies on the first head alone
  before = servers[0].requests.size();
  run(put);
  std::vector<Bytes> one = sentSince(before, v::PutImage::opcode);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(portOf(one[0]), 0x41u);
  root->width = width;
  proxy.restrictedHeads = 0;
  heads->heads[1].optimizedDraw = 0;
}

TEST_F(Video, EncodingsReachAClientOfTheOtherByteOrderItemByItemWithTheirNamesAsTheyAre) {
  start();
  client->decoder.swapped = 1;
  Bytes request = {xvMajor, v::QueryEncodings::opcode, 0, 2, 0, 0, 0, 0x42};
  dispatchXRequest(client, request.data(), static_cast<uint32_t>(request.size()));
  pump(servers[0]);
  std::vector<Bytes> sent = sentSince(0, v::QueryEncodings::opcode);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(portOf(sent[0]), 0x42u);
  // Two encodings, names of 5 and 8 bytes.
  namespace e = v::EncodingInfo;
  Bytes body;
  for (const char *name : {"video", "ntsc-big"}) {
    size_t at = body.size();
    uint16_t length = static_cast<uint16_t>(strlen(name));
    body.resize(at + e::size + (length + 3u) / 4 * 4, 0);
    storeField<uint32_t>(body.data() + at + e::encoding, 0x11223344);
    storeField<uint16_t>(body.data() + at + e::nameSize, length);
    storeField<uint16_t>(body.data() + at + e::width, 720);
    storeField<uint16_t>(body.data() + at + e::height, 480);
    storeField<uint32_t>(body.data() + at + e::rate, 30000);
    memcpy(body.data() + at + e::size, name, length);
  }
  servers[0].reply(static_cast<uint16_t>(servers[0].requests.back().sequence), 2, static_cast<uint32_t>(body.size() / 4));
  memcpy(servers[0].pendingOut.data() + servers[0].pendingOut.size() - body.size(), body.data(), body.size());
  servers[0].deliver();
  Bytes got = clientReceived();
  ASSERT_EQ(got.size(), 32 + body.size());
  auto be16 = [&](size_t at) { return static_cast<uint32_t>(got[at] << 8 | got[at + 1]); };
  auto be32 = [&](size_t at) { return be16(at) << 16 | be16(at + 2); };
  EXPECT_EQ(be16(v::QueryEncodingsReply::numEncodings), 2u);
  size_t at = 32;
  for (const char *name : {"video", "ntsc-big"}) {
    EXPECT_EQ(be32(at + e::encoding), 0x11223344u);
    EXPECT_EQ(be16(at + e::width), 720u);
    EXPECT_EQ(be32(at + e::rate), 30000u);
    uint32_t length = be16(at + e::nameSize);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(got.data()) + at + e::size, length), name);
    at += e::size + (length + 3) / 4 * 4;
  }
}

namespace {

// QueryAdaptors of the scripted server: the adaptors of the window asked
// about, as a server lists them.
ScriptedXServer::Bytes adaptorReply(const ScriptedXServer::Bytes &request, uint16_t sequence,
                                    const std::map<uint32_t, std::vector<XVideoHeadAdaptor>> &byWindow) {
  uint32_t window = loadField<uint32_t>(request.data() + v::QueryAdaptors::window);
  ScriptedXServer::Bytes body;
  uint16_t count = 0;
  auto found = byWindow.find(window);
  for (const XVideoHeadAdaptor &a : found == byWindow.end() ? std::vector<XVideoHeadAdaptor>{} : found->second) {
    size_t at = body.size();
    body.resize(at + v::AdaptorInfo::size + 4 + v::Format::size, 0);
    uint8_t *p = body.data() + at;
    storeField<uint32_t>(p + v::AdaptorInfo::baseId, a.basePort);
    storeField<uint16_t>(p + v::AdaptorInfo::nameSize, 3);
    storeField<uint16_t>(p + v::AdaptorInfo::numPorts, a.portCount);
    storeField<uint16_t>(p + v::AdaptorInfo::numFormats, 1);
    p[v::AdaptorInfo::type] = a.type;
    memcpy(p + v::AdaptorInfo::size, "xv!", 3);
    storeField<uint32_t>(p + v::AdaptorInfo::size + 4 + v::Format::visual, 0x21);
    ++count;
  }
  ScriptedXServer::Bytes r = ScriptedXServer::reply(sequence, body.size() / 4);
  storeField<uint16_t>(r.data() + v::QueryAdaptorsReply::numAdaptors, count);
  memcpy(r.data() + 32, body.data(), body.size());
  return r;
}

} // namespace

TEST(VideoOnAServer, TheMasterDisplayReadsEachHeadsAdaptorsAndTheCommonOnesAreOffered) {
  ScriptedXServer server({{"XVideo", xvMajor, xvEvent, xvError}});
  // The heads lie on two roots of the one server; the second root's adaptor
  // has more ports and more type bits.
  const std::map<uint32_t, std::vector<XVideoHeadAdaptor>> byWindow = {
      {ScriptedXServer::rootWindow, {{0x40, 2, inputImage}, {0x48, 1, XvOutputMask | XvStillMask}}},
      {ScriptedXServer::rootWindow + 1, {{0x80, 4, inputImage | XvVideoMask}}}};
  server.answer(xvMajor, [&](const ScriptedXServer::Bytes &request, uint16_t sequence) {
    if (request[1] == v::QueryExtension::opcode) {
      ScriptedXServer::Bytes r = ScriptedXServer::reply(sequence);
      storeField<uint16_t>(r.data() + v::QueryExtensionReply::major, 2);
      storeField<uint16_t>(r.data() + v::QueryExtensionReply::minor, 2);
      return r;
    }
    if (request[1] == v::QueryAdaptors::opcode)
      return adaptorReply(request, sequence, byWindow);
    return ScriptedXServer::Bytes{};
  });
  ASSERT_TRUE(server.start());
  Display *display = XOpenDisplay(server.name.c_str());
  ASSERT_NE(display, nullptr);
  installXProxyUpcalls();
  upcalls.exit = nullptr;
  resetDisplayContext();
  {
    Heads heads(0x1fffff, 2);
    for (uint32_t h = 0; h < 2; ++h) {
      heads.heads[h].display = display;
      heads.heads[h].serverRoot = ScriptedXServer::rootWindow + h;
      snprintf(heads.heads[h].displayName, sizeof heads.heads[h].displayName, "%s.%u", server.name.c_str(), h);
    }
    setXVideoAdaptorReader(nullptr); // the master display's
    ASSERT_NE(initXExtension("XVideo", 0, xvMajor, xvEvent, xvError), nullptr);
    EXPECT_EQ(heads.heads[0].videoAdaptorCount, 2u);
    EXPECT_EQ(heads.heads[1].videoAdaptorCount, 1u);
    XVideoAdaptor *image = findXVideoAdaptor(0x41);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->type, inputImage);
    EXPECT_EQ(xvPort2server(0x41, &heads.heads[1]), 0x81u);
    EXPECT_EQ(findXVideoAdaptor(0x48), nullptr); // the second head has no output adaptor
    // The reset lets the lists go.
    xeRemoveExtensions();
    EXPECT_EQ(heads.heads[0].videoAdaptors, nullptr);
    EXPECT_EQ(findXVideoAdaptor(0x41), nullptr);
    resetDisplayContext();
    displayContext->screens = nullptr;
  }
  XCloseDisplay(display);
}
