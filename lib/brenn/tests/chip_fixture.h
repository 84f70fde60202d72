#pragma once

// A world with the Brenn chip stand-in running and a test client that plays the calling app.

#include <gtest/gtest.h>

#include <string>

#include "brenn/app_clients.h"
#include "halden/testing.h"
#include "services/brenn_chip.h"

class ChipTest : public ::testing::Test {
 protected:
  void SetUp() override { chip.start(world); }
  void TearDown() override {
    KorrinClients::ForgetForTesting();
    for (const std::string& m : chip.mismatches()) ADD_FAILURE() << m;
    EXPECT_EQ(chip.unused_steps(), 0u) << "a scripted call never came";
  }
  bool logged(const std::string& text) const { return world.logs().find(text) != std::string::npos; }
  handle_t connect() {
    return app.run([] { return halden_connect(brenn_chip::kPort, IPC_CONNECT_WAIT_FOR_PORT); });
  }

  brenn_chip::BrennChip chip;  // outlives the world's apps
  halden::testing::World world;
  halden::testing::Client& app = world.client(halden::testing::uuid_of(0x4b));
};
