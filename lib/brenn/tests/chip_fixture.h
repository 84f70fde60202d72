#pragma once

// A world with the Brenn chip stand-in running and a test client that plays the calling app.

#include <gtest/gtest.h>

#include <string>

#include "brenn/app_clients.h"
#include "halden/testing.h"
#include "services/brenn_chip.h"
#include "testsupport/log_lines.h"

class ChipTest : public ::testing::Test {
 protected:
  void SetUp() override { chip.start(world); }
  void TearDown() override {
    KorrinClients::ForgetForTesting();
    for (const std::string& m : chip.mismatches()) ADD_FAILURE() << m;
    EXPECT_EQ(chip.unused_steps(), 0u) << "a scripted call never came";
  }
  // Some log line of `tag` has a text that begins with `text`.
  bool logged(const char* tag, const std::string& text) const {
    return testsupport::has_log_line(world.logs(), tag, text);
  }
  handle_t connect() {
    return app.run([] { return halden_connect(brenn_chip::kPort, IPC_CONNECT_WAIT_FOR_PORT); });
  }

  brenn_chip::BrennChip chip;  // outlives the world's apps
  halden::testing::World world;
  halden::testing::Client& app = world.client(halden::testing::uuid_of(0x4b));
};
