// The echo service on the Halden stand-in, driven by a client the way a peer app would.

#include <cstring>
#include <string>
#include <vector>

#include "echo.h"
#include "halden/testing.h"
#include "output.h"
#include "scenario.h"

using namespace halden::testing;

SIM_SCENARIO(halden_echo, "halden-echo", "an echo service app and its client on the secure-OS stand-in") {
  World world;
  AppId echo = world.start_app("echo", uuid_of(0xe0), echo_main);
  report.check(world.wait_port(ECHO_PORT), "the echo service publishes %s", ECHO_PORT);

  // Uses the UUID the service admits; the stranger further down differs from this client in its
  // UUID.
  Client& client = world.client(echo_client_uuid);
  handle_t chan = client.connect(ECHO_PORT);
  report.check(chan > 0, "the allowed client connects (handle %d)", chan);
  for (size_t len : {1u, 64u, ECHO_MAX_MSG}) {
    std::vector<uint8_t> request(len);
    // The pattern depends on the length: 64 bytes begin 64, 71, 78, so a shifted or stale reply
    // would not compare equal.
    for (size_t i = 0; i < len; ++i) request[i] = static_cast<uint8_t>(i * 7 + len);
    Received reply = client.call(chan, request);
    report.check(reply.status == 0 && reply.bytes == request, "a %zu-byte message comes back unchanged", len);
  }
  // One byte over the limit; the error comes from send itself, so there is no reply to wait for.
  std::vector<uint8_t> too_big(ECHO_MAX_MSG + 1);
  report.check(client.send(chan, too_big) == ERR_TOO_BIG,
               "a message above the port's maximum is refused at the sender");

  Client& stranger = world.client(uuid_of(0x5a));
  handle_t refused = stranger.connect(ECHO_PORT);
  // The connect itself still yields a valid handle and the refusal follows as a hang-up, which is
  // why the handle has to be closed below.
  report.check(refused > 0 && stranger.wait_hangup(refused), "a client outside the allow-list is hung up on");
  report.check(world.wait_log("access denied on port " ECHO_PORT), "the refusal is logged");
  stranger.close(refused);

  report.check(client.close(chan) == 0, "the client closes its channel");
  world.wait_idle();
  std::vector<Leak> leaks = world.shutdown();
  // Asked after shutdown, hence the zero time-out. An app without an exit code counts as 0 and
  // fails the check.
  report.check(world.wait_exit(echo, 0).value_or(0) == ERR_CANCELLED,
               "the service's event loop ends at shutdown");
  report.check(leaks.empty(), "nothing is left behind (%s)", sim::count(leaks.size(), "leak").c_str());
  for (const Leak& l : leaks) report.note("leak in %s: %s", l.app.c_str(), l.what.c_str());
}
