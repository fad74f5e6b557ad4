// The main of the test programs that run agents in sessions: the whole
// program runs in a network namespace of its own (support/network_isolation.h),
// so no CLIENT it starts can reach the machine's interfaces. Without the right
// to make one the program refuses to run rather than risk it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>

#include "support/network_isolation.h"

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::string_view(argv[i]) == "--gtest_list_tests";
  if (!listing) {
    if (std::string why = testsupport::isolateNetwork(); !why.empty()) {
      std::fprintf(stderr,
                   "these tests run CLIENT agents, which scan for vehicles; they need a network "
                   "namespace of their own, and making one failed (%s): run them as root\n",
                   why.c_str());
      return 1;
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
