// Every test starts from the display context's start (its one reset), the
// upcall table as start-up fills it and no pending quit of the order loop,
// so that an earlier test cannot change the next one's outcome when all
// tests run in one process.
#include "Base/orders.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/process/xproxy.h"
#include "Proxy/requests/requests.h"

#include <gtest/gtest.h>

namespace {

class FreshDisplayContext : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo &) override {
    quitOrderLoop(0); // a quit asked for by an earlier test stays stored
    // What only the running process decides stays out: a test ends at
    // exit() alone, turns the set-up check on itself (access_fixture.h)
    // and presents no credentials of its own to a server.
    installXProxyUpcalls();
    upcalls.exit = nullptr;
    upcalls.checkClientAuthorization = nullptr;
    upcalls.getServerAuthorization = nullptr;
    resetDisplayContext();
  }
};

[[maybe_unused]] const bool registered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new FreshDisplayContext);
  return true;
}();

} // namespace
