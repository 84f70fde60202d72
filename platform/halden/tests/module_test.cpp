// Loadable app modules: two modules that link one library keep their own copies of its state.

#include <gtest/gtest.h>

#include <cstring>

#include "halden/testing.h"

using namespace halden::testing;

namespace {

int32_t add(Client& client, handle_t chan, int32_t amount) {
  uint8_t bytes[4];
  std::memcpy(bytes, &amount, sizeof bytes);
  Received r = client.call(chan, bytes);
  EXPECT_EQ(r.status, 0);
  int32_t total = 0;
  if (r.bytes.size() == sizeof total) std::memcpy(&total, r.bytes.data(), sizeof total);
  return total;
}

TEST(Modules, TwoModulesLinkingOneLibraryKeepTheirStateApart) {
  World world;
  ASSERT_NE(world.load_module(module_path("halden_tally_a.so"), "tally-a", uuid_of(0xa1)), 0u) << world.logs();
  ASSERT_NE(world.load_module(module_path("halden_tally_b.so"), "tally-b", uuid_of(0xb1)), 0u) << world.logs();
  Client& client = world.client(uuid_of(0xc1));
  handle_t a = client.connect("com.orvik.demo.tally.a");
  handle_t b = client.connect("com.orvik.demo.tally.b");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_EQ(add(client, a, 5), 5);
  EXPECT_EQ(add(client, b, 7), 7);
  EXPECT_EQ(add(client, a, 1), 6);
  EXPECT_EQ(add(client, b, -2), 5);
}

TEST(Modules, AFileThatIsNoAppModuleIsRefused) {
  World world;
  EXPECT_EQ(world.load_module("/nonexistent/module.so", "none", uuid_of(1)), 0u);
  EXPECT_NE(world.logs().find("cannot load module /nonexistent/module.so"), std::string::npos);
}

}  // namespace
