#pragma once

// hipc: the service library of secure apps. An app registers its ports with their allow-lists and
// handler records into a handle set, then gives its thread to hipc_run_event_loop.
//
// Event loop, one event at a time on the app's single thread; the loop waits on the set without a
// time-out:
// - port event: accept; a peer whose UUID is not in the allow-list (or whose world the flag word
//   does not admit) is refused with "%s: %d: access denied on port %s\n"; a peer beyond the
//   service's channel limit with "%s: %d: too many channels for port %s\n"; then `on_connect` runs
//   where present (a negative result refuses the connection); refused channels are closed. The new
//   channel joins the set with its context.
// - channel message: `on_message`(port, channel, context); a negative result closes the channel,
//   runs `on_channel_cleanup` where present and logs
//   "%s: %d: failed (%d) to handle event on channel %d\n". The clean-up runs before the kernel
//   closes the channel, so a peer that sees the hang-up sees the clean-up done.
// - hang-up: `on_disconnect` where present, then the channel is closed and cleaned up the same way,
//   without the log line (a message queued before the hang-up is served first).
// - send-unblocked: `on_send_unblocked` where present.
// - an error event on a port or channel stops the app: the loop returns ERR_BAD_STATE.
// The loop otherwise returns only when the wait itself fails, with that status.
//
// A port record without an allow-list (acl NULL) admits every client its world admits; a list with
// no UUIDs admits none. The library allocates its records with malloc; an allocation failure is
// ERR_NO_MEMORY (-5).

#include <stdint.h>

#include "halden/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

struct hipc_port_acl {
  uint32_t flags;              // IPC_PORT_ALLOW_TA_CONNECT (1) admits secure-world clients
  uint32_t uuid_num;           // number of allowed clients
  const uuid_t* const* uuids;  // their UUIDs
  const void* extra_data;      // unused by the library
};

struct hipc_port {
  const char* name;
  uint32_t msg_max_size;
  uint32_t msg_queue_len;
  const struct hipc_port_acl* acl;
  const void* priv;
};

// The handler record: five slots, only `on_message` is mandatory.
struct hipc_srv_ops {
  int (*on_connect)(const struct hipc_port* port, handle_t chan, const uuid_t* peer, void** ctx_p);
  int (*on_message)(const struct hipc_port* port, handle_t chan, void* ctx);
  void (*on_disconnect)(const struct hipc_port* port, handle_t chan, void* ctx);
  void (*on_channel_cleanup)(void* ctx);
  int (*on_send_unblocked)(const struct hipc_port* port, handle_t chan, void* ctx);
};

// The app's handle set: a 4-byte record holding the set's handle.
struct hipc_hset {
  handle_t handle;
};

// A new, empty handle set, or an error value (IS_ERR / PTR_ERR): ERR_NO_MEMORY when the record
// cannot be allocated, or the status of handle_set_create.
struct hipc_hset* hipc_hset_create(void);

// Creates `num_ports` ports and adds them to the set, all served by `ops`. `max_chan_cnt` bounds the
// channels open at once over all these ports; 0 means no limit. Returns 0 or a negative status
// (ERR_INVALID_ARGS without `on_message`); on failure no port of this call is left behind.
int hipc_add_service(struct hipc_hset* hset, const struct hipc_port* ports, uint32_t num_ports,
                     uint32_t max_chan_cnt, const struct hipc_srv_ops* ops);

// Serves the set until a wait fails; returns that status (or ERR_BAD_STATE after an error event).
int hipc_run_event_loop(struct hipc_hset* hset);

#ifdef __cplusplus
}
#endif
