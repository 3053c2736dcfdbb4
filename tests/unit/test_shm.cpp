// MIT-SHM's rules that a client cannot see through one server: who may
// attach a segment by its owner, group and mode, the bounds of an image in
// a segment, and the staging segment that carries the core's images to a
// server sharing memory (a region is used again only after the server
// answered a later request; the stage goes with its last image).
#include <gtest/gtest.h>

#include "served_fixture.h"

#include "Proxy/registry/xext.h"
#include "Xext/shm.h"

#include <X11/X.h>
#include <X11/Xproto.h>

#include <sys/shm.h>

#include <vector>

namespace {

namespace s = xext::shm;

ipc_perm permission(uid_t uid, gid_t gid, unsigned mode, uid_t cuid = 1000, gid_t cgid = 1000) {
  ipc_perm p{};
  p.uid = uid;
  p.gid = gid;
  p.cuid = cuid;
  p.cgid = cgid;
  p.mode = static_cast<unsigned short>(mode);
  return p;
}

PeerCredentials peer(uid_t uid, gid_t gid, std::vector<gid_t> groups = {}) {
  PeerCredentials c{};
  c.uid = uid;
  c.gid = gid;
  c.groupCount = static_cast<uint32_t>(groups.size());
  for (size_t i = 0; i < groups.size(); ++i)
    c.groups[i] = groups[i];
  return c;
}

} // namespace

TEST(ShmAccess, AClientAttachesWhatItsUserMayAsTheSystemWouldLetItAttach) {
  struct Case {
    const char *name;
    ipc_perm segment;
    bool local;
    PeerCredentials client;
    bool readOnly, allowed;
  } cases[] = {
      {"owner, read-write 0600", permission(1000, 1000, 0600), true, peer(1000, 50), false, true},
      {"creator counts as owner", permission(2000, 2000, 0600, 1000), true, peer(1000, 50), false, true},
      {"owner, read-only 0400", permission(1000, 1000, 0400), true, peer(1000, 50), true, true},
      {"owner, read-write 0400", permission(1000, 1000, 0400), true, peer(1000, 50), false, false},
      {"another user, 0600", permission(1000, 1000, 0600), true, peer(1001, 1001), true, false},
      {"group member by its own group", permission(1000, 77, 0640), true, peer(1001, 77), true, true},
      {"group member by a further group", permission(1000, 77, 0640), true, peer(1001, 5, {9, 77}), true, true},
      {"creator's group", permission(1000, 2, 0640, 1000, 77), true, peer(1001, 77), true, true},
      {"group may read, not write", permission(1000, 77, 0640), true, peer(1001, 77), false, false},
      // The owner's bits count for the owner even where others may more.
      {"owner shut out by its own bits", permission(1000, 1000, 0066), true, peer(1000, 1000), true, false},
      {"others, 0644 read-only", permission(1000, 1000, 0644), true, peer(1001, 1001), true, true},
      {"others, 0644 read-write", permission(1000, 1000, 0644), true, peer(1001, 1001), false, false},
      {"root reaches everything", permission(1000, 1000, 0600), true, peer(0, 0), false, true},
      {"no credentials, 0666", permission(1000, 1000, 0666), false, {}, false, true},
      {"no credentials, 0644 read-only", permission(1000, 1000, 0644), false, {}, true, true},
      {"no credentials, 0640", permission(1000, 1000, 0640), false, {}, true, false},
      {"no credentials, the owner's 0600", permission(0, 0, 0600), false, {}, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mayAttachXShmSegment(c.segment, c.local ? &c.client : nullptr, c.readOnly), c.allowed);
  }
}

TEST(ShmBounds, AnImageLiesWhollyInsideItsSegmentWhateverItsOffsetAndSize) {
  XShmSegment segment{};
  segment.size = 4096;
  struct Case {
    uint32_t offset;
    uint64_t size;
    bool inside;
  } cases[] = {
      {0, 4096, true},        {0, 4097, false},         {4096, 0, true},
      {4096, 1, false},       {4095, 1, true},          {4097, 0, false},
      {0xffffffff, 2, false}, {1, 0xffffffffffffffff, false}, {2048, 2048, true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(isInsideXShmSegment(&segment, c.offset, c.size), c.inside) << c.offset << " + " << c.size;
  EXPECT_FALSE(isInsideXShmSegment(nullptr, 0, 0));
}

namespace {

constexpr uint8_t shmMajor = 141;
constexpr uint32_t quarter = 1 << 20; // a quarter of the stage
constexpr uint32_t stageBytes = 4 * quarter;

class Staging : public ServedRequests {
protected:
  void SetUp() override {
    ServedRequests::SetUp();
    heads->serverRecord.sharedMemory = 1;
    heads->serverRecord.firstHead = &heads->heads[0];
    servers[0].connection->established = 1;
    ASSERT_NE(initXExtension("MIT-SHM", 0, shmMajor, 90, 170), nullptr);
  }
  // The requests since `from` of a major and second byte.
  std::vector<Bytes> sentSince(size_t from, uint8_t major, uint8_t second) {
    std::vector<Bytes> found;
    for (size_t i = from; i < servers[0].requests.size(); ++i)
      if (servers[0].requests[i].bytes[0] == major && servers[0].requests[i].bytes[1] == second)
        found.push_back(servers[0].requests[i].bytes);
    return found;
  }
  // Puts an image of `size` bytes of `fill` on head 0 through the stage;
  // the offset its ShmPutImage names, or -1 when the socket must take it.
  int64_t put(size_t size, uint8_t fill, bool forEveryHead = false, int head = 0) {
    std::vector<uint8_t> &data = images.emplace_back(size, fill);
    size_t before = servers[0].requests.size();
    if (!tryXShmPutImage(client, &heads->heads[static_cast<size_t>(head)], id(3), id(4), 0, 0, 16,
                         static_cast<uint16_t>(size / 64), 24, ZPixmap, data.data(), size, forEveryHead))
      return -1;
    pump(servers[0]);
    std::vector<Bytes> puts = sentSince(before, shmMajor, s::PutImage::opcode);
    EXPECT_EQ(puts.size(), 1u);
    return puts.empty() ? -1 : loadField<uint32_t>(puts[0].data() + s::PutImage::offset);
  }
  // Answers the round trips written so far, or the first `most` of those
  // not yet answered.
  void answerRoundTrips(size_t most = ~size_t{0}) {
    for (auto &r : servers[0].requests)
      if (r.bytes[0] == X_GetInputFocus && r.sequence > answered && most) {
        servers[0].reply(static_cast<uint16_t>(r.sequence));
        answered = r.sequence;
        --most;
      }
    servers[0].deliver();
  }
  std::vector<std::vector<uint8_t>> images;
  uint32_t answered = 0;
};

} // namespace

TEST_F(Staging, RegionsAreUsedAgainOnlyOnceTheServerAnsweredALaterRequest) {
  // Four images fill the stage; each quarter brings a round trip.
  std::vector<int64_t> offsets;
  for (uint8_t i = 0; i < 4; ++i)
    offsets.push_back(put(quarter, static_cast<uint8_t>(i + 1)));
  EXPECT_EQ(offsets, (std::vector<int64_t>{0, quarter, 2 * quarter, 3 * quarter}));
  std::vector<Bytes> attaches = sentSince(0, shmMajor, s::Attach::opcode);
  ASSERT_EQ(attaches.size(), 1u);
  EXPECT_EQ(attaches[0][s::Attach::readOnly], 1);
  EXPECT_EQ(sentSince(0, X_GetInputFocus, 0).size(), 4u);
  // The stage holds what was copied into it, where its requests say.
  auto shmid = static_cast<int>(loadField<uint32_t>(attaches[0].data() + s::Attach::shmid));
  auto *stage = static_cast<uint8_t *>(shmat(shmid, nullptr, SHM_RDONLY));
  ASSERT_NE(stage, reinterpret_cast<uint8_t *>(-1));
  for (uint32_t i = 0; i < 4; ++i)
    EXPECT_EQ(stage[i * quarter + 7], i + 1);
  // Nothing is free before an answer: the fifth image goes by the socket.
  EXPECT_EQ(put(quarter, 9), -1);
  // An answer frees the regions read before it.
  answerRoundTrips(1);
  EXPECT_EQ(put(quarter, 5), 0);
  EXPECT_EQ(stage[7], 5);
  EXPECT_EQ(put(quarter, 9), -1);
  // The same bytes for the next head of the same request: the same region;
  // in the next request, a region of their own.
  answerRoundTrips(1);
  int64_t first = put(quarter / 2, 6, true, 0);
  EXPECT_EQ(first, quarter);
  size_t before = servers[0].requests.size();
  ASSERT_TRUE(tryXShmPutImage(client, &heads->heads[1], id(3), id(4), 0, 0, 16, quarter / 128, 24, ZPixmap,
                              images.back().data(), quarter / 2, true));
  pump(servers[0]);
  std::vector<Bytes> second = sentSince(before, shmMajor, s::PutImage::opcode);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(loadField<uint32_t>(second[0].data() + s::PutImage::offset), first);
  client->requestCount++;
  before = servers[0].requests.size();
  ASSERT_TRUE(tryXShmPutImage(client, &heads->heads[1], id(3), id(4), 0, 0, 16, quarter / 128, 24, ZPixmap,
                              images.back().data(), quarter / 2, true));
  pump(servers[0]);
  second = sentSince(before, shmMajor, s::PutImage::opcode);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(loadField<uint32_t>(second[0].data() + s::PutImage::offset), first);
  // When a later request is answered after every image, the stage goes
  // from the server too.
  answerRoundTrips();
  before = servers[0].requests.size();
  sendXNoOpWithReply(servers[0].connection, nullptr, 0, nullptr);
  pump(servers[0]);
  answerRoundTrips();
  pump(servers[0]);
  std::vector<Bytes> detaches = sentSince(before, shmMajor, s::Detach::opcode);
  ASSERT_EQ(detaches.size(), 1u);
  EXPECT_EQ(loadField<uint32_t>(detaches[0].data() + s::Detach::shmseg),
            loadField<uint32_t>(attaches[0].data() + s::Attach::shmseg));
  shmdt(stage);
  // Its id went at once: the system frees it with the last attachment.
  shmid_ds status{};
  EXPECT_NE(shmctl(shmid, IPC_STAT, &status), 0);
}

TEST_F(Staging, ImagesTooLargeForTheStageTravelInASegmentOfTheirOwnAndSmallOnesByTheSocket) {
  // The smallest image through shared memory as the environment sets it.
  setenv("shmPutImageMinSize", "100", 1);
  xeRemoveExtensions();
  ASSERT_NE(initXExtension("MIT-SHM", 0, shmMajor, 90, 170), nullptr);
  unsetenv("shmPutImageMinSize");
  EXPECT_EQ(put(64, 1), -1);
  std::vector<uint8_t> large(stageBytes / 2 + 64, 7);
  size_t before = servers[0].requests.size();
  ASSERT_TRUE(tryXShmPutImage(client, &heads->heads[0], id(3), id(4), 0, 0, 64, static_cast<uint16_t>(large.size() / 256), 24,
                              ZPixmap, large.data(), large.size(), false));
  pump(servers[0]);
  // Attach, put, detach, then a round trip that lets the segment go.
  std::vector<uint8_t> majors;
  for (size_t i = before; i < servers[0].requests.size(); ++i)
    majors.push_back(servers[0].requests[i].bytes[0] == shmMajor ? servers[0].requests[i].bytes[1] : 0xff);
  EXPECT_EQ(majors, (std::vector<uint8_t>{s::Attach::opcode, s::PutImage::opcode, s::Detach::opcode, 0xff}));
  // An image left in flight goes with the connection, whose end writes
  // nothing more.
  EXPECT_EQ(put(4096, 3), 0);
  // Without shared memory on the server, nothing goes through a segment.
  heads->serverRecord.sharedMemory = 0;
  EXPECT_EQ(put(4096, 2), -1);
}
