// Two loadable app modules that link one library: each, loaded with its own UUID, keeps its own
// copy of that library's state.

#include "halden/testing.h"
#include "scenario.h"
#include "tally_client.h"

using namespace halden::testing;

SIM_SCENARIO(halden_modules, "halden-modules", "two app modules linking one library keep their state apart") {
  World world;
  // Each module gets its own file, name and UUID; what they share is the library linked into both.
  AppId a = world.load_module(module_path("halden_tally_a.so"), "tally-a", uuid_of(0xa1));
  AppId b = world.load_module(module_path("halden_tally_b.so"), "tally-b", uuid_of(0xb1));
  // Without both modules there are no two ports to compare.
  if (!report.check(a != 0 && b != 0, "both modules load")) {
    return;
  }
  Client& client = world.client(uuid_of(0xc1));
  handle_t chan_a = client.connect("com.orvik.demo.tally.a");
  handle_t chan_b = client.connect("com.orvik.demo.tally.b");
  report.check(chan_a > 0 && chan_b > 0, "each module serves its own port");
  // The calls alternate on purpose: 5 to A, 7 to B, 1 to A. Separate totals read 5, 7 and 6, while
  // one shared total would read 5, 12 and 13.
  report.check(tally_call(client, chan_a, 5) == 5, "module A's total starts at 0 and reaches 5");
  report.check(tally_call(client, chan_b, 7) == 7, "module B's total starts at 0 too, not at A's 5");
  report.check(tally_call(client, chan_a, 1) == 6, "module A's total goes on from its own 5");
  client.close(chan_a);
  client.close(chan_b);
  // Lets both modules handle the closed channels before shutdown looks for leaks.
  world.wait_idle();
  report.check(world.shutdown().empty(), "both modules end without leaks");
}
