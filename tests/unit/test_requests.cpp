// The served request families on a scripted server: ids translated per
// head, the reply's sequence restored, replies the proxy composes in
// sequence order, and the keyboard rows.
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/resource.h"
#include "Proxy/requests/requests.h"
#include "serverconn_fixture.h"

#include <X11/X.h>
#include <X11/Xproto.h>

TEST(KeyboardMappingRows, LaterGroupsMoveOntoTheThirdAndFourthKeysyms) {
  const uint32_t answered[2 * 7] = {1, 2, 3, 4, 5, 6, 7, 11, 12, 13, 14, 0, 0, 0};
  std::vector<uint32_t> rows(3 * 7, 0xEE);
  buildXKeyboardMappingRows(rows.data(), answered, 7, 2, 3, false);
  EXPECT_EQ(rows, (std::vector<uint32_t>{1, 2, 5, 6, 7, 6, 7, 11, 12, 13, 14, 0, 0, 0,
                                         0, 0, 0, 0, 0, 0, 0}));
  buildXKeyboardMappingRows(rows.data(), answered, 7, 2, 2, true); // NoNoXKB: unchanged
  EXPECT_EQ(std::vector<uint32_t>(rows.begin(), rows.begin() + 14),
            std::vector<uint32_t>(answered, answered + 14));
  const uint32_t four[4] = {1, 2, 3, 4};
  std::vector<uint32_t> same(4);
  buildXKeyboardMappingRows(same.data(), four, 4, 1, 1, false);
  EXPECT_EQ(same, (std::vector<uint32_t>{1, 2, 3, 4}));
  // More answered than asked: only the rows asked for.
  std::vector<uint32_t> one(7, 0xEE);
  buildXKeyboardMappingRows(one.data(), answered, 7, 2, 1, false);
  EXPECT_EQ(one, (std::vector<uint32_t>{1, 2, 5, 6, 7, 6, 7}));
}
