// Every test starts from the display context's start (its one reset) and
// no pending quit of the order loop, so that an earlier test cannot change
// the next one's outcome when all tests run in one process.
#include "Base/orders.h"
#include "Proxy/requests/requests.h"

#include <gtest/gtest.h>

namespace {

class FreshDisplayContext : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo &) override {
    quitOrderLoop(0); // a quit asked for by an earlier test stays stored
    resetDisplayContext();
  }
};

[[maybe_unused]] const bool registered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new FreshDisplayContext);
  return true;
}();

} // namespace
