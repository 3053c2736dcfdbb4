// Polling a grabbed pointer on a client's server connection: a server that
// does not answer (another client holds it with a server grab) gets one
// query at a time, not one per interval piling up behind the grab.
#include "serverconn_fixture.h"

#include "Proxy/model/upcalls.h"
#include "Proxy/model/context.h"
#include "Proxy/model/xpointer.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/requests/pointer.h"

#include <X11/Xproto.h>

namespace {

class TrackingPoll : public ServerConnectionTest {
protected:
  XHead head{};

  size_t queries(ScriptedServer &s) {
    pump(s);
    size_t n = 0;
    for (auto &r : s.requests)
      n += r.bytes[0] == X_QueryPointer;
    return n;
  }
};

TEST_F(TrackingPoll, OneQueryWaitsAtATime) {
  connect(1);
  ScriptedServer &s = servers[0];
  client->established = 1;
  s.connection->established = 1;
  head.serverRoot = 0x123;
  displayContext->pointerHead = &head;

  upcalls.trackPointer();
  upcalls.trackPointer();
  upcalls.trackPointer();
  EXPECT_EQ(queries(s), 1u) << "queries pile up while the server is held";

  // The answer frees the way for the next step's query.
  s.reply(static_cast<uint16_t>(s.requests.back().sequence), 0x123);
  s.deliver();
  EXPECT_FALSE(hasXReplyRecord<XPointerTrackingRecord>(s.connection));
  upcalls.trackPointer();
  EXPECT_EQ(queries(s), 2u);
}

} // namespace
