#pragma once

// The echo service: answers every message on ECHO_PORT with the same bytes. Only the client
// `echo_client_uuid` may connect.

#include "halden/kernel.h"

#define ECHO_PORT "com.orvik.demo.echo"
#define ECHO_MAX_MSG 4096u

extern const uuid_t echo_client_uuid;

// The app's entry function.
int echo_main(void);
