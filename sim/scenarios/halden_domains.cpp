// The two domains of the secure-OS stand-in: an echo service in the secure world and one in the
// security core, each reached from the other domain only through a relay.

#include <string>
#include <vector>

#include "echo.h"
#include "halden/testing.h"
#include "output.h"
#include "scenario.h"

using namespace halden::testing;

namespace {

// Each name tells where the relay leads, not where it is served: clients in the secure world
// connect to kToCore, clients in the security core to kToSecureWorld.
constexpr char kToCore[] = "com.orvik.demo.relay.to-core";
constexpr char kToSecureWorld[] = "com.orvik.demo.relay.to-secure-world";

}  // namespace

SIM_SCENARIO(halden_domains, "halden-domains",
             "an echo service in each secure-OS domain, each serving the other domain through a relay") {
  World world;
  // Both apps run the same echo_main and publish the same port name, which works because ports
  // belong to a domain. The ids are kept to count each service's channels later.
  AppId echo_sw = world.start_app(Domain::secure_world, "echo (secure world)", uuid_of(0xe0), echo_main);
  AppId echo_core = world.start_app(Domain::security_core, "echo (security core)", uuid_of(0xe1), echo_main);
  report.check(
      world.wait_port(Domain::secure_world, ECHO_PORT) && world.wait_port(Domain::security_core, ECHO_PORT),
      "each domain publishes its own %s", ECHO_PORT);
  // Each relay reaches the far echo service as the one client it admits.
  AppId to_core =
      world.start_relay({Domain::secure_world, kToCore, Domain::security_core, ECHO_PORT, echo_client_uuid});
  // The arguments are the domain and port the relay serves, the domain and port it forwards to,
  // and the UUID it shows there.
  AppId to_sw = world.start_relay(
      {Domain::security_core, kToSecureWorld, Domain::secure_world, ECHO_PORT, echo_client_uuid});
  report.check(to_core != 0 && to_sw != 0, "a relay serves each direction");

  struct Side {
    const char* from;
    Client& client;
    const char* relay;
    const char* far_relay;
    AppId far_echo;
  } sides[] = {
      {"secure world", world.client(Domain::secure_world, uuid_of(0xc0)), kToCore, kToSecureWorld, echo_core},
      {"security core", world.client(Domain::security_core, uuid_of(0xc1)), kToSecureWorld, kToCore, echo_sw},
  };
  for (Side& side : sides) {
    const char* far_relay = side.far_relay;
    // Runs inside the client, so the lookup happens in that client's domain. The port does exist,
    // but only in the other domain; finding it from here would mean the two are not separate.
    report.check(side.client.run([far_relay] { return halden_connect(far_relay, 0); }) == ERR_NOT_FOUND,
                 "from the %s, the other domain's relay port %s is not found", side.from, far_relay);
    handle_t chan = side.client.connect(side.relay);
    report.check(chan > 0, "a client in the %s connects to %s", side.from, side.relay);
    // Lets the relay finish its own connection before the far service's channels are counted.
    world.wait_idle();
    report.check(world.resources(side.far_echo).channels == 1,
                 "the relay holds a channel to the far echo service");
    for (size_t len : {1u, 64u, ECHO_MAX_MSG}) {
      std::vector<uint8_t> request(len);
      // The first byte is the length modulo 256, so the 1-byte and 64-byte messages start with 1
      // and 64, and a reply left over from the size before would not match.
      for (size_t i = 0; i < len; ++i) request[i] = static_cast<uint8_t>(i * 13 + len);
      Received reply = side.client.call(chan, request);
      report.check(reply.status == 0 && reply.bytes == request,
                   "a %zu-byte message comes back from the far side", len);
    }
    side.client.close(chan);
    // The far channel is closed by the relay, not by this client, so the count is taken once
    // things are quiet.
    world.wait_idle();
    report.check(world.resources(side.far_echo).channels == 0,
                 "closing the client's channel closes the relayed one");
  }

  world.wait_idle();
  std::vector<Leak> leaks = world.shutdown();
  report.check(leaks.empty(), "nothing is left behind (%s)", sim::count(leaks.size(), "leak").c_str());
  for (const Leak& l : leaks) report.note("leak in %s: %s", l.app.c_str(), l.what.c_str());
}
