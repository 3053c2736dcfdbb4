// The test library first: the X headers behind the server record define None.
#include <gtest/gtest.h>

#include "Proxy/model/resource.h"
#include "heads_fixture.h"

#include "Base/base.h"
#include "Proxy/model/xclient.h"
#include "Proxy/process/xproxy.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xserver.h"
#include "Proxy/requests/requests.h"

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

namespace {

struct Freed {
  void *record;
  uint32_t id;
  bool operator==(const Freed &) const = default;
};
std::vector<Freed> freed;

void recordFree(void *record, uint32_t id) { freed.push_back({record, id}); }

// A record whose free function frees further ids, as a window frees its
// children.
struct Parent {
  std::vector<uint32_t> children;
};
void freeParent(void *record, uint32_t id) {
  freed.push_back({record, id});
  for (uint32_t child : static_cast<Parent *>(record)->children)
    FreeResource(child, 0);
}

uint32_t idOf(uint32_t client, uint32_t low) {
  return client << displayContext->clientIdShift | (low & displayContext->resourceIdMask);
}

// The chain an id lies in, read from the slot itself.
int bucketOf(uint32_t id) {
  ClientResources *slot = getClientResources(id >> displayContext->clientIdShift);
  for (int32_t i = 0; i < slot->bucketCount; ++i)
    for (ResourceEntry *e = slot->buckets[i]; e; e = e->next)
      if (e->id == id)
        return i;
  return -1;
}

class Resources : public ::testing::Test {
protected:
  void SetUp() override {
    displayContext->screenCount = 1;
    savedClients = proxy.clients;
    proxy.clients = nullptr;
    setXProxyIdMask(0xfffff);
    // Frees are recorded; screens are found as without the test. The
    // display context's reset gives the types their own functions back.
    for (uint32_t type : {resourceWindow, resourcePixmap, resourceExtensionObject}) {
      ResourceTypeFunctions old = setResourceTypeFunctions(type, {});
      setResourceTypeFunctions(type, {recordFree, old.screen});
    }
    freed.clear();
    ASSERT_TRUE(InitClientResources(1));
  }
  void TearDown() override {
    resetDisplayContext();
    proxy.clients = savedClients;
  }

  XClient *savedClients = nullptr;
};

} // namespace

TEST_F(Resources, SeveralEntriesUnderOneIdAreFoundByTypeAndFreedTogether) {
  int window = 0, extension = 0;
  uint32_t id = idOf(1, 0x42);
  ASSERT_TRUE(AddResource(id, resourceWindow, &window));
  ASSERT_TRUE(AddResource(id, resourceExtensionObject, &extension));
  EXPECT_EQ(LookupIDByType(id, resourceWindow), &window);
  EXPECT_EQ(LookupIDByType(id, resourceExtensionObject), &extension);
  EXPECT_EQ(LookupIDByType(id, resourcePixmap), nullptr);
  EXPECT_EQ(findXWindow(id), reinterpret_cast<XWindow *>(&window));
  void *record = nullptr;
  EXPECT_EQ(findXidDetails(id, &record), resourceExtensionObject); // the newest comes first
  EXPECT_EQ(record, &extension);

  FreeResource(id, 0);
  EXPECT_EQ(freed, (std::vector<Freed>{{&extension, id}, {&window, id}}));
  EXPECT_EQ(findXidData(id), nullptr);
  EXPECT_EQ(getClientResources(1)->entryCount, 0);
}

TEST_F(Resources, TypeToSkipLosesItsEntryButKeepsItsRecord) {
  int window = 0, extension = 0;
  uint32_t id = idOf(1, 7);
  ASSERT_TRUE(AddResource(id, resourceWindow, &window));
  ASSERT_TRUE(AddResource(id, resourceExtensionObject, &extension));
  FreeResource(id, resourceExtensionObject);
  EXPECT_EQ(freed, (std::vector<Freed>{{&window, id}}));
  EXPECT_EQ(findXidData(id), nullptr);
}

TEST_F(Resources, FreeFunctionThatFreesNeighboursInTheSameChain) {
  setResourceTypeFunctions(resourceWindow, {freeParent, nullptr});
  uint32_t parentId = idOf(1, 1);
  int extension = 0;
  Parent parent;
  ASSERT_TRUE(AddResource(parentId, resourceExtensionObject, &extension));
  ASSERT_TRUE(AddResource(parentId, resourceWindow, &parent));
  // A child that lies in front of the parent in the parent's own chain: the
  // walk stands on the child's link when the parent's free removes it.
  uint32_t childId = 0;
  for (uint32_t low = 2; !childId; ++low) {
    ASSERT_TRUE(AddResource(idOf(1, low), resourcePixmap, nullptr));
    if (bucketOf(idOf(1, low)) == bucketOf(parentId))
      childId = idOf(1, low);
    else
      FreeResource(idOf(1, low), resourcePixmap);
  }
  parent.children = {childId};
  freed.clear();

  FreeResource(parentId, 0);
  EXPECT_EQ(freed, (std::vector<Freed>{{&parent, parentId}, {nullptr, childId}, {&extension, parentId}}));
  EXPECT_EQ(getClientResources(1)->entryCount, 0);
}

TEST_F(Resources, TableGrowsFrom64BucketsUpTo2048AndKeepsEveryEntry) {
  ClientResources *slot = getClientResources(1);
  EXPECT_EQ(slot->bucketCount, 64);
  EXPECT_EQ(slot->hashBits, 6);
  // Two entries of one id: growth keeps their order, so the newest stays first.
  int older = 0, newer = 0;
  uint32_t shared = idOf(1, 0xabcde);
  ASSERT_TRUE(AddResource(shared, resourceExtensionObject, &older));
  ASSERT_TRUE(AddResource(shared, resourcePixmap, &newer));

  struct Step {
    uint32_t entries;
    int32_t buckets, bits;
  };
  const Step steps[] = {{256, 64, 6},     {257, 128, 7},    {512, 128, 7},  {513, 256, 8},
                        {4096, 1024, 10}, {4097, 2048, 11}, {9000, 2048, 11}};
  uint32_t low = 0;
  for (const Step &step : steps) {
    while (static_cast<uint32_t>(slot->entryCount) < step.entries) {
      ++low;
      ASSERT_TRUE(AddResource(idOf(1, low * 37), resourceWindow, nullptr));
    }
    EXPECT_EQ(slot->bucketCount, step.buckets) << step.entries;
    EXPECT_EQ(slot->hashBits, step.bits) << step.entries;
  }
  for (uint32_t i = 1; i <= low; ++i)
    ASSERT_NE(bucketOf(idOf(1, i * 37)), -1) << i;
  EXPECT_EQ(findXidData(shared), &newer);
  EXPECT_EQ(LookupIDByType(shared, resourceExtensionObject), &older);
}

TEST_F(Resources, IdsOutsideTheTableOrOfFreeSlotsAreRefusedWithoutTouchingIt) {
  int window = 0;
  for (uint32_t id : {0xffffffffu, idOf(5, 1), 0x40000000u | 3}) {
    EXPECT_EQ(LookupIDByType(id, resourceWindow), nullptr);
    EXPECT_EQ(findXidData(id), nullptr);
    FreeResource(id, 0);
    freed.clear();
    EXPECT_FALSE(AddResource(id, resourceWindow, &window));
    // The record is the table's from the call on, so it is freed.
    EXPECT_EQ(freed, (std::vector<Freed>{{&window, id}}));
  }
  EXPECT_EQ(getClientResources(maxClientSlots), nullptr);
  EXPECT_FALSE(InitClientResources(maxClientSlots));
  EXPECT_FALSE(InitClientResources(1)); // in use already
}

TEST_F(Resources, FreeClientResourcesFreesEverythingAndTheSlot) {
  setResourceTypeFunctions(resourceWindow, {freeParent, nullptr});
  Parent parent;
  for (uint32_t low = 10; low < 400; ++low) {
    ASSERT_TRUE(AddResource(idOf(1, low), resourcePixmap, nullptr));
    parent.children.push_back(idOf(1, low));
  }
  ASSERT_TRUE(AddResource(idOf(1, 1), resourceWindow, &parent));
  freed.clear();
  FreeClientResources(1);
  EXPECT_EQ(freed.size(), 391u);
  EXPECT_EQ(getClientResources(1)->bucketCount, 0);
  EXPECT_EQ(findXidData(idOf(1, 1)), nullptr);
  EXPECT_EQ(newXClientNumber(), 1u);
  EXPECT_TRUE(InitClientResources(1));
}

TEST_F(Resources, ClientNumbersStopBeforeIdsReachTheTopThreeBits) {
  for (uint32_t mask : {0xfffffu, 0x3ffffu, 0x1fffffu}) {
    FreeAllResources();
    setXProxyIdMask(mask);
    uint32_t limit = maxXClientNumber();
    EXPECT_EQ(idOf(limit, mask) & foreignXidBits, 0u);
    if (limit < maxClientSlots - 1) {
      EXPECT_NE((limit + 1) << displayContext->clientIdShift & foreignXidBits, 0u);
    }
    ASSERT_TRUE(InitClientResources(0));
    for (uint32_t n = 1; n <= limit; ++n) {
      ASSERT_EQ(newXClientNumber(), n);
      ASSERT_TRUE(InitClientResources(n));
    }
    // Further numbers are handed out; the connection set-up refuses them.
    EXPECT_EQ(newXClientNumber(), limit < maxClientSlots - 1 ? limit + 1 : 0u);
    FreeClientResources(limit / 2);
    EXPECT_EQ(newXClientNumber(), limit / 2);
  }
}

TEST_F(Resources, FakeIdsComeFromTheTopOfTheClientsRangeAndSkipTakenIds) {
  XClient client{};
  client.number = 1;
  uint32_t top = idOf(1, displayContext->resourceIdMask);
  EXPECT_EQ(fakeNewXid(&client), top);
  EXPECT_EQ(fakeNewXid(&client), top - 1);
  ASSERT_TRUE(AddResource(top - 2, resourcePixmap, nullptr));
  EXPECT_EQ(fakeNewXid(&client), top - 3);
  proxy.clients = &client;
  EXPECT_EQ(fakeNewXid(nullptr), top - 4);

  // Without clients the proxy's own counter serves, past ids already taken.
  proxy.clients = nullptr;
  proxy.lastInternalId = 0x1f;
  ASSERT_TRUE(AddResource(0x21, resourcePixmap, nullptr));
  EXPECT_EQ(fakeNewXid(nullptr), 0x20u);
  EXPECT_EQ(fakeNewXid(nullptr), 0x22u);
  EXPECT_EQ(proxy.lastInternalId, 0x22u);
}

TEST_F(Resources, NewClientIdsMustBeTheClientsOwnAndUnused) {
  XClient client{};
  client.number = 1;
  EXPECT_TRUE(isNewClientXidInvalid(nullptr, idOf(1, 5))); // no client
  EXPECT_FALSE(isNewClientXidInvalid(&client, idOf(1, 5)));
  EXPECT_TRUE(isNewClientXidInvalid(&client, idOf(2, 5)));
  ASSERT_TRUE(AddResource(idOf(1, 5), resourcePixmap, nullptr));
  EXPECT_TRUE(isNewClientXidInvalid(&client, idOf(1, 5)));
}

TEST_F(Resources, XidRangeKeepsTheLargerFreeSide) {
  uint32_t start = idOf(1, 0);
  struct Case {
    std::vector<uint32_t> taken; // low parts
    uint32_t first, last;        // low parts of the answer
  };
  const Case cases[] = {
      {{}, 0, displayContext->resourceIdMask},
      {{0}, 1, displayContext->resourceIdMask},
      {{displayContext->resourceIdMask}, 0, displayContext->resourceIdMask - 1},
      {{0x100}, 0x101, displayContext->resourceIdMask},
      {{0xfff00}, 0, 0xffeff},
  };
  for (const Case &c : cases) {
    FreeClientResources(1);
    ASSERT_TRUE(InitClientResources(1));
    for (uint32_t low : c.taken)
      ASSERT_TRUE(AddResource(idOf(1, low), resourcePixmap, nullptr));
    uint32_t first = 1, last = 1;
    GetXIDRange(1, &first, &last);
    EXPECT_EQ(first, start + c.first);
    EXPECT_EQ(last, start + c.last);
  }
  uint32_t first = 1, last = 1;
  GetXIDRange(maxClientSlots, &first, &last);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(last, 0u);
}

namespace {

} // namespace

TEST_F(Resources, ServerIdsRoundTripForEveryHeadAndClient) {
  std::mt19937 random(9);
  const uint32_t serverMasks[] = {0x3ffff, 0xfffff, 0x1fffff, 0x3fffff, 0x3ffffc};
  const uint32_t headCounts[] = {1, 2, 3, 4, 5, 8};
  for (uint32_t serverMask : serverMasks) {
    for (uint32_t headCount : headCounts) {
      SCOPED_TRACE(testing::Message() << std::hex << "mask 0x" << serverMask << std::dec
                                      << ", " << headCount << " heads");
      FreeAllResources();
      displayContext->screens = nullptr;
      Heads h(serverMask, headCount);
      ASSERT_TRUE(InitClientResources(0));
      // The server hands every connection its own base above its mask.
      uint32_t baseShift = static_cast<uint32_t>(std::countr_zero(serverMask) + std::popcount(serverMask));
      uint32_t baseCount = (1u << (29 - baseShift)) - 1;
      uint32_t clients = std::min(maxXClientNumber(), baseCount);
      std::vector<uint32_t> bases(clients);
      for (uint32_t i = 0; i < clients; ++i)
        bases[i] = (i + 1) << baseShift;
      std::shuffle(bases.begin(), bases.end(), random);
      for (uint32_t c = 1; c <= clients; ++c) {
        ASSERT_TRUE(InitClientResources(c));
        for (XHead &head : h.heads)
          resourceTransSet(c, &head, bases[c - 1]);
      }
      uint32_t mask = displayContext->resourceIdMask;
      for (uint32_t c = 1; c <= clients; ++c) {
        for (uint32_t low : {0u, mask, static_cast<uint32_t>(random()) & mask}) {
          uint32_t id = idOf(c, low);
          std::vector<uint32_t> seen;
          for (XHead &head : h.heads) {
            for (uint32_t type : {resourceWindow, resourceFont}) {
              uint32_t serverId = xid2server(id, type, &head);
              ASSERT_EQ(serverId & foreignXidBits, 0u) << c << " " << low;
              ASSERT_EQ(serverId & ~(serverMask | foreignXidBits), bases[c - 1]);
              XHead *named = type == resourceFont ? &h.heads[(&head - h.heads.data()) & ~1] : &head;
              ASSERT_EQ(resourceTransToClientScreen(serverId, h.server), named);
              ASSERT_EQ(resourceTransToClient(serverId, h.server), id) << c << " " << low;
            }
            seen.push_back(xid2server(id, resourceWindow, &head));
          }
          std::sort(seen.begin(), seen.end());
          ASSERT_EQ(std::unique(seen.begin(), seen.end()), seen.end()) << "heads share a server id";
        }
      }
    }
  }
}

TEST_F(Resources, ForeignAndServerOwnIdsPassUnchanged) {
  Heads h(0x1fffff, 2);
  ASSERT_TRUE(InitClientResources(2));
  resourceTransSet(1, &h.heads[0], 0x200000);
  resourceTransSet(1, &h.heads[1], 0x200000);
  for (uint32_t serverId : {0x20000001u, 0x40000000u | 0x200000, 0xe0200001u})
    EXPECT_EQ(resourceTransToClient(serverId, h.server), serverId) << std::hex << serverId;
  EXPECT_EQ(resourceTransToClientScreen(0x20000001, h.server), nullptr);
  // Base 0 is the server's own, such as its root windows.
  EXPECT_EQ(resourceTransToClient(0x25d, h.server), 0x25du);
  for (uint32_t id : {0x20000001u, 0xffffffffu, 0x80000000u | idOf(1, 1)})
    EXPECT_EQ(xid2server(id, resourceWindow, &h.heads[1]), id) << std::hex << id;
  // Client 2 has no base yet: its ids are not formed from one.
  EXPECT_EQ(xid2server(idOf(2, 3), resourceWindow, &h.heads[1]), idOf(2, 3));
}

TEST_F(Resources, DepartedClientsBasesNoLongerMatch) {
  Heads h(0x1fffff, 2);
  ASSERT_TRUE(InitClientResources(2));
  for (XHead &head : h.heads)
    resourceTransSet(1, &head, 0x400000);
  uint32_t id = idOf(1, 0x77);
  uint32_t serverId = xid2server(id, resourceWindow, &h.heads[1]);
  ASSERT_EQ(resourceTransToClient(serverId, h.server), id);

  // Client 1 leaves; a new client takes number 1 and waits for its set-up
  // reply while the server gives the old base to client 2's connection.
  FreeClientResources(1);
  EXPECT_EQ(resourceTransToClient(serverId, h.server), serverId);
  ASSERT_TRUE(InitClientResources(1));
  for (XHead &head : h.heads)
    resourceTransSet(2, &head, 0x400000);
  EXPECT_EQ(resourceTransToClient(serverId, h.server), idOf(2, 0x77));
}

TEST_F(Resources, ProxyRootAndColormapStandForEachHeadsOwn) {
  Heads h(0x1fffff, 3);
  for (uint32_t k = 0; k < 3; ++k) {
    XHead *head = &h.heads[k];
    EXPECT_EQ(xid2server(0x20, resourceWindow, head), 0x300 + k);
    EXPECT_EQ(xid2server(0x20, resourceRealRoot, head), 0x100 + k);
    EXPECT_EQ(xid2server(0x21, resourceColormap, head), 0x400 + k);
    EXPECT_EQ(xid2server(0x21, resourceDefaultColormap, head), 0x200 + k);
    EXPECT_EQ(xid2server(0x55, resourceWindow, head), 0x55u); // another proxy id
  }
}

TEST_F(Resources, ObjectsOfAnotherMetaScreenUseThatScreensFirstHead) {
  Heads a(0x1fffff, 3, 0);
  // A second meta screen with one head on the same server, index 3.
  XScreen other{};
  XHead otherHead{};
  otherHead.screen = &other;
  otherHead.server = a.server;
  otherHead.number = 3;
  otherHead.index = 3;
  List<XHead>::append(other.heads, &otherHead);
  List<XScreen>::append(displayContext->screens, &other);
  displayContext->screenCount = 2;
  for (XHead *head : {&a.heads[0], &a.heads[1], &otherHead})
    resourceTransSet(1, head, 0x400000);

  struct {
    XScreen *screen;
  } object{&other};
  uint32_t id = idOf(1, 9);
  ASSERT_TRUE(AddResource(id, resourceExtensionObject, &object));
  EXPECT_EQ(findXScreenByDrawable(id), &other);
  uint32_t onOther = xid2server(id, resourceExtensionObject, &otherHead);
  EXPECT_EQ(xid2server(id, resourceExtensionObject, &a.heads[1]), onOther);
  // Fonts exist on every head.
  EXPECT_NE(xid2server(id, resourceFont, &a.heads[1]), onOther);
}

TEST_F(Resources, IdLayoutRefusesMasksThatCannotCarryHeads) {
  XServerIdLayout layout{};
  EXPECT_EQ(xidMaskForServer(0, 1), 0u);
  EXPECT_EQ(xidMaskForServer(0xff00ff, 1), 0u);     // not one run of bits
  EXPECT_EQ(xidMaskForServer(0x3fffffff, 1), 0u);   // into the top three bits
  EXPECT_EQ(xidMaskForServer(0x1fffff, 129), 0u);
  EXPECT_EQ(xidMaskForServer(0x1fffff, 4), 0x7ffffu);
  EXPECT_NE(initXServerIdLayout(&layout, 0x1fffff, 0x3fffff), nullptr); // wider than the server's
  EXPECT_EQ(initXServerIdLayout(&layout, 0x1fffff, 0x7ffff), nullptr);
  EXPECT_EQ(layout.headBits, 0x3u);
  EXPECT_EQ(layout.clientShift, 2u);
  EXPECT_EQ(layout.spareBits, 0u);

  XServer server{};
  setXServerIdLayout(&server, &layout);
  setXProxyIdMask(0x7ffff);
  EXPECT_EQ(getXServerOwnIdMask(&server), 0x1fe00003u);
  // A mask with low bits the server never sets.
  EXPECT_EQ(initXServerIdLayout(&layout, 0x3ffffc, 0x7ffff), nullptr);
  EXPECT_EQ(layout.headBits, 0x4u);
  EXPECT_EQ(layout.clientShift, 3u);
  setXServerIdLayout(&server, &layout);
  EXPECT_EQ(getXServerOwnIdMask(&server) & 0x3ffffc, 0x4u);
}
