// Registry limits that the interface cannot reach in a test's lifetime.
#include <gtest/gtest.h>

#include <limits>

#include "service.h"

namespace telvo {
namespace {

TEST(Registry, RidsRunOutInsteadOfWrapping) {
  constexpr int32_t kLast = std::numeric_limits<int32_t>::max();
  Service service(kLast - 1);
  EXPECT_EQ(service.submit("GET", "", "", ""), kLast);
  EXPECT_EQ(service.submit("GET", "", "", ""), 0);  // never a valid rid
  EXPECT_EQ(service.submit("GET", "", "", ""), 0);
  EXPECT_EQ(service.find(0), nullptr);
  EXPECT_EQ(service.find(std::numeric_limits<int32_t>::min()), nullptr);
  ASSERT_NE(service.find(kLast), nullptr);
  service.remove(kLast);
  EXPECT_EQ(service.submit("GET", "", "", ""), 0);  // a removed rid is not handed out again
}

}  // namespace
}  // namespace telvo
