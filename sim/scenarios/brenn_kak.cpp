// The key service's two calls to the Brenn chip, from an app on the secure-OS stand-in to the chip's
// proxy stand-in: the production query, the KAK hand-over, and a stalled chip that answers too late.

#include <vector>

#include "brenn/brenn.h"
#include "halden/testing.h"
#include "output.h"
#include "scenario.h"
#include "services/brenn_chip.h"

using namespace halden::testing;
using brenn_chip::Reply;

namespace {

struct Outcome {
  int production_rc = 1, kak_rc = 1;
  bool production = true;
};

// What the key service does on a KAK read: ask the chip, and hand the key over unless in production.
Outcome kak_road(const std::vector<uint8_t>& kak) {
  Outcome o;
  o.production_rc = brenn_is_production(&o.production);
  if (o.production_rc == 0 && !o.production) o.kak_rc = brenn_set_kak(kak.data(), kak.size());
  return o;
}

}  // namespace

SIM_SCENARIO(brenn_kak, "brenn-kak", "production query and KAK hand-over to the Brenn chip stand-in") {
  brenn_chip::BrennChip chip;
  World world;
  chip.start(world);
  chip.set_production(brenn_chip::Production::no);
  std::vector<uint8_t> kak(32);
  for (size_t i = 0; i < kak.size(); ++i) kak[i] = static_cast<uint8_t>(0x30 + i);

  std::vector<Outcome> outcomes;
  // The chip stalls on the second state query; its late answer must not pass for the keystore's.
  chip.expect({.app_id = 1, .method_id = 0}, brenn_chip::Reply::answer({0x18, 0x00}));
  chip.expect({.app_id = 2, .method_id = 25}, brenn_chip::Reply::answer({}));
  chip.expect({.app_id = 1, .method_id = 0}, Reply::answer({}).after_ms(45000));
  chip.expect({.app_id = 1, .method_id = 0}, Reply::answer({0x18, 0x01}));
  AppId app = world.start_app("keystore-kak", uuid_of(0x4b), [&] {
    for (int i = 0; i < 3; ++i) outcomes.push_back(kak_road(kak));
    return 0;
  });
  report.check(world.wait_exit(app, 120000).has_value(), "the app's three KAK reads end");
  report.check(outcomes.size() == 3, "three outcomes");
  if (outcomes.size() == 3) {
    report.check(outcomes[0].production_rc == 0 && !outcomes[0].production && outcomes[0].kak_rc == 0,
                 "a chip out of production takes the KAK");
    report.check(outcomes[1].production_rc == -1, "a state answer after 30 s of silence fails the query");
    report.check(outcomes[2].production_rc == 0 && outcomes[2].production && outcomes[2].kak_rc == 1,
                 "the next query goes out on a new channel and reads production; no KAK is sent");
  }
  report.check(chip.kak() == kak, "the chip holds exactly the 32 key bytes");
  report.check(chip.connections() == 2, "one reconnect after the lost reply (%s)",
               sim::count(chip.connections(), "connection").c_str());
  report.check(chip.mismatches().empty() && chip.unused_steps() == 0, "every request was the one expected");
  std::vector<Leak> leaks = world.shutdown();
  for (const Leak& l : leaks) report.note("leak in %s: %s", l.app.c_str(), l.what.c_str());
}
