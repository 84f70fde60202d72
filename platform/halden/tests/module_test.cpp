// Loadable app modules: two modules that link one library keep their own copies of its state.

#include <gtest/gtest.h>

#include "halden/testing.h"
#include "tally_client.h"

using namespace halden::testing;

namespace {

TEST(Modules, TwoModulesLinkingOneLibraryKeepTheirStateApart) {
  World world;
  ASSERT_NE(world.load_module(module_path("halden_tally_a.so"), "tally-a", uuid_of(0xa1)), 0u)
      << world.logs();
  ASSERT_NE(world.load_module(module_path("halden_tally_b.so"), "tally-b", uuid_of(0xb1)), 0u)
      << world.logs();
  Client& client = world.client(uuid_of(0xc1));
  handle_t a = client.connect("com.orvik.demo.tally.a");
  handle_t b = client.connect("com.orvik.demo.tally.b");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  // Each reply is the running total of the module called: a gives 5, then 5 + 1 = 6, and b gives
  // 7, then 7 - 2 = 5. If both modules shared one total, the first call to b would already return
  // 12.
  EXPECT_EQ(tally_call(client, a, 5), 5);
  EXPECT_EQ(tally_call(client, b, 7), 7);
  EXPECT_EQ(tally_call(client, a, 1), 6);
  EXPECT_EQ(tally_call(client, b, -2), 5);
}

TEST(Modules, AFileThatIsNoAppModuleIsRefused) {
  World world;
  // A load that fails returns 0 and logs the path it was given.
  EXPECT_EQ(world.load_module("/nonexistent/module.so", "none", uuid_of(1)), 0u);
  EXPECT_NE(world.logs().find("cannot load module /nonexistent/module.so"), std::string::npos);
}

}  // namespace
