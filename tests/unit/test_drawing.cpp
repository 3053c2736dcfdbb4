// The text-item walk of PolyText8 and PolyText16: font shifts found where
// they stand, nothing read past the request, padding never taken for an
// item.
#include <gtest/gtest.h>

#include "Proxy/requests/drawing.h"

#include <cstdint>
#include <vector>

namespace {

std::vector<uint32_t> fontOffsets(const std::vector<uint8_t> &items, bool wide) {
  std::vector<uint8_t> request(16, 0);
  request.insert(request.end(), items.begin(), items.end());
  std::vector<uint32_t> found;
  walkXPolyTextItems(request.data(), static_cast<uint32_t>(request.size()), wide,
                     [](uint32_t offset, void *data) { static_cast<std::vector<uint32_t> *>(data)->push_back(offset); },
                     &found);
  return found;
}

TEST(PolyTextItems, FontShiftsAreFoundAndNothingPastTheRequestIsRead) {
  struct Case {
    const char *what;
    std::vector<uint8_t> items;
    bool wide;
    std::vector<uint32_t> fonts;
  };
  const Case cases[] = {
      {"string then font shift", {2, 0, 'a', 'b', 255, 1, 2, 3, 4, 0, 0, 0}, false, {21}},
      {"font shift first", {255, 0, 0, 0, 7, 1, 0, 'x', 0, 0, 0, 0}, false, {17}},
      {"wide strings take two bytes a character", {2, 0, 0, 'a', 0, 'b', 255, 9, 9, 9, 9, 0}, true, {23}},
      // A font shift cut short by the request's end is no item.
      {"font shift of 3 bytes at the end", {1, 0, 'a', 255, 1, 2}, false, {}},
      {"font shift of 4 bytes at the end", {1, 0, 'a', 0, 255, 1, 2, 3}, false, {}},
      // A string longer than what is left ends the walk.
      {"string running past the end", {9, 0, 'a', 'b', 255, 1, 2, 3}, false, {}},
      {"padding only", {0, 0}, false, {}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(fontOffsets(c.items, c.wide), c.fonts) << c.what;
}

} // namespace
