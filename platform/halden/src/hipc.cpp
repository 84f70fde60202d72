// hipc: ports with allow-lists and handler records, served by one single-threaded event loop.

#include "halden/hipc.h"

#include <cstdlib>
#include <cstring>

#include "halden/log.h"
#include "library_alloc.h"

// Registering a service creates its ports and puts each in a handle set, with a heap record as the
// cookie. The loop waits on the set, gets the record back with the event and branches on its kind:
// a port event accepts a client and adds a channel record to the same set, while a channel event
// runs the service's callbacks until an error or a hang-up closes the channel. The records of one
// service share its channel count without a lock, so they rely on the loop's single thread.
#define LOG_TAG "hipc"

namespace {

// Only the pointers `ports` and `ops` are kept, so the caller's arrays must outlive the service.
// `chan_cnt` runs over all ports of the service together, and a `max_chan_cnt` of 0 means no
// limit.
struct Service {
  const struct hipc_port* ports;
  uint32_t num_ports;
  uint32_t max_chan_cnt;
  uint32_t chan_cnt;
  const struct hipc_srv_ops* ops;
};

// What the handle set hands back with every event: a port or a channel of a service.
struct EventTarget {
  enum class Kind { port, channel } kind;
  Service* service;
  const struct hipc_port* port;
  handle_t handle;
  void* ctx;  // channel context from on_connect
};

EventTarget* new_target(EventTarget::Kind kind, Service* service, const hipc_port* port, handle_t handle) {
  auto* t = static_cast<EventTarget*>(halden::internal::library_alloc(sizeof(EventTarget)));
  // `ctx` starts as null, so the later callbacks get null when the service has no on_connect or it
  // sets nothing.
  if (t) *t = EventTarget{kind, service, port, handle, nullptr};
  return t;
}

// A missing list admits every peer, but a list with `uuid_num` 0 admits none. Null entries are
// skipped.
bool uuid_allowed(const hipc_port_acl* acl, const uuid_t& peer) {
  if (!acl) return true;
  for (uint32_t i = 0; i < acl->uuid_num; ++i)
    if (acl->uuids[i] && std::memcmp(acl->uuids[i]->bytes, peer.bytes, sizeof peer.bytes) == 0) return true;
  return false;
}

// The clean-up runs before the channel closes, so that a peer who sees the hang-up finds the
// channel's state already gone.
void close_channel(hipc_hset* hset, EventTarget* chan) {
  uevent evt{chan->handle, 0, nullptr};
  // Leaving the set comes first, as the set still holds `chan` as its cookie and the record is
  // freed below. Callers must not touch `chan` afterwards.
  handle_set_ctrl(hset->handle, HSET_DEL, &evt);
  if (chan->service->ops->on_channel_cleanup) chan->service->ops->on_channel_cleanup(chan->ctx);
  halden_close(chan->handle);
  chan->service->chan_cnt--;
  halden::internal::library_free(chan);
}

void handle_port_event(hipc_hset* hset, EventTarget* port, uint32_t event) {
  if (!(event & IPC_HANDLE_POLL_READY)) return;
  uuid_t peer{};
  handle_t chan = halden_accept(port->handle, &peer);
  if (chan < 0) {
    HALDEN_LOG("failed (%d) to accept on port %s\n", chan, port->port->name);
    return;
  }
  Service* service = port->service;
  if (!uuid_allowed(port->port->acl, peer)) {
    HALDEN_LOG("access denied on port %s\n", port->port->name);
    halden_close(chan);
    return;
  }
  // With a limit of 2 and two channels open, a third client is accepted and then hung up on. The
  // count rises only once the channel is in the set, so refused clients never use up a place.
  if (service->max_chan_cnt && service->chan_cnt >= service->max_chan_cnt) {
    HALDEN_LOG("too many channels for port %s\n", port->port->name);
    halden_close(chan);
    return;
  }
  EventTarget* target = new_target(EventTarget::Kind::channel, service, port->port, chan);
  if (!target) {
    HALDEN_LOG("failed (%d) to allocate channel record for port %s\n", ERR_NO_MEMORY, port->port->name);
    halden_close(chan);
    return;
  }
  if (service->ops->on_connect) {
    // When on_connect refuses, on_channel_cleanup does not run, so on_connect must itself release
    // whatever it allocated before returning a negative status.
    int rc = service->ops->on_connect(port->port, chan, &peer, &target->ctx);
    if (rc < 0) {
      halden_close(chan);
      halden::internal::library_free(target);
      return;
    }
  }
  uevent evt{chan, ~0u, target};
  int rc = handle_set_ctrl(hset->handle, HSET_ADD, &evt);
  if (rc < 0) {
    HALDEN_LOG("failed (%d) to add channel of port %s\n", rc, port->port->name);
    halden_close(chan);
    // on_connect has already succeeded here, so its context needs the clean-up. close_channel
    // would not fit, since the channel is neither in the set nor counted yet.
    if (service->ops->on_channel_cleanup) service->ops->on_channel_cleanup(target->ctx);
    halden::internal::library_free(target);
    return;
  }
  service->chan_cnt++;
}

void handle_channel_event(hipc_hset* hset, EventTarget* chan, uint32_t event) {
  const hipc_srv_ops* ops = chan->service->ops;
  // A message reported together with a hang-up is handled first, so it still reaches the service.
  // Each branch that closes the channel must return at once because the record is gone.
  if (event & IPC_HANDLE_POLL_MSG) {
    int rc = ops->on_message(chan->port, chan->handle, chan->ctx);
    if (rc < 0) {
      HALDEN_LOG("failed (%d) to handle event on channel %d\n", rc, chan->handle);
      close_channel(hset, chan);
      return;
    }
  }
  if (event & IPC_HANDLE_POLL_HUP) {
    // Only a peer's hang-up gets here; a failing handler closes the channel without on_disconnect.
    // State that must always be released belongs in on_channel_cleanup.
    if (ops->on_disconnect) ops->on_disconnect(chan->port, chan->handle, chan->ctx);
    close_channel(hset, chan);
    return;
  }
  if ((event & IPC_HANDLE_POLL_SEND_UNBLOCKED) && ops->on_send_unblocked) {
    int rc = ops->on_send_unblocked(chan->port, chan->handle, chan->ctx);
    if (rc < 0) {
      HALDEN_LOG("failed (%d) to handle event on channel %d\n", rc, chan->handle);
      close_channel(hset, chan);
    }
  }
}

}  // namespace

extern "C" {

struct hipc_hset* hipc_hset_create(void) {
  auto* hset = static_cast<hipc_hset*>(halden::internal::library_alloc(sizeof(hipc_hset)));
  // Failures are encoded in the pointer, so callers must test the result with IS_ERR and not
  // against null.
  if (!hset) return static_cast<hipc_hset*>(ERR_PTR(ERR_NO_MEMORY));
  hset->handle = handle_set_create();
  if (hset->handle < 0) {
    long err = hset->handle;
    halden::internal::library_free(hset);
    return static_cast<hipc_hset*>(ERR_PTR(err));
  }
  return hset;
}

int hipc_add_service(struct hipc_hset* hset, const struct hipc_port* ports, uint32_t num_ports,
                     uint32_t max_chan_cnt, const struct hipc_srv_ops* ops) {
  if (!hset || IS_ERR(hset) || !ports || num_ports == 0 || !ops || !ops->on_message) return ERR_INVALID_ARGS;
  auto* service = static_cast<Service*>(halden::internal::library_alloc(sizeof(Service)));
  if (!service) return ERR_NO_MEMORY;
  *service = Service{ports, num_ports, max_chan_cnt, 0, ops};

  uint32_t added = 0;
  auto** targets =
      static_cast<EventTarget**>(halden::internal::library_alloc(num_ports * sizeof(EventTarget*)));
  int rc = targets ? NO_ERROR : ERR_NO_MEMORY;
  // `added` counts only ports that are fully in place. If the third port fails, its branch closes
  // its own handle and breaks with `added` at 2, and the rollback below undoes ports 0 and 1.
  for (; rc == NO_ERROR && added < num_ports; ++added) {
    const hipc_port& port = ports[added];
    uint32_t flags = port.acl ? port.acl->flags : IPC_PORT_ALLOW_TA_CONNECT;
    handle_t handle = port_create(port.name, port.msg_queue_len, port.msg_max_size, flags);
    if (handle < 0) {
      rc = handle;
      break;
    }
    EventTarget* target = new_target(EventTarget::Kind::port, service, &port, handle);
    if (!target) {
      halden_close(handle);
      rc = ERR_NO_MEMORY;
      break;
    }
    uevent evt{handle, ~0u, target};
    rc = handle_set_ctrl(hset->handle, HSET_ADD, &evt);
    if (rc < 0) {
      halden_close(handle);
      halden::internal::library_free(target);
      break;
    }
    targets[added] = target;
  }
  if (rc != NO_ERROR) {
    // No port of a failed registration stays behind.
    for (uint32_t i = 0; i < added; ++i) {
      uevent evt{targets[i]->handle, 0, nullptr};
      handle_set_ctrl(hset->handle, HSET_DEL, &evt);
      halden_close(targets[i]->handle);
      halden::internal::library_free(targets[i]);
    }
    halden::internal::library_free(service);
  }
  // The array serves only the rollback. After success the records themselves live on as cookies of
  // the handle set.
  halden::internal::library_free(targets);
  return rc;
}

// Returns only on failure: bad arguments, a failed wait, or an error event. An error on one handle
// ends the loop for every service in the set.
int hipc_run_event_loop(struct hipc_hset* hset) {
  if (!hset || IS_ERR(hset)) return ERR_INVALID_ARGS;
  for (;;) {
    uevent evt{};
    int rc = halden_wait(hset->handle, &evt, INFINITE_TIME);
    if (rc < 0) return rc;
    auto* target = static_cast<EventTarget*>(evt.cookie);
    if (!target) continue;
    if (evt.event & IPC_HANDLE_POLL_ERROR) {
      HALDEN_LOG("error event (0x%x) on handle %d\n", evt.event, evt.handle);
      return ERR_BAD_STATE;
    }
    if (target->kind == EventTarget::Kind::port)
      handle_port_event(hset, target, evt.event);
    else
      handle_channel_event(hset, target, evt.event);
  }
}

}  // extern "C"
