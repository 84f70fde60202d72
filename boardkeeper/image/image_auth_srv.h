#pragma once

// The image-authentication service on the port "image-manager-port": a mailbox relay loads,
// controls and unloads the firmware of the NMX accelerator and the Hux core, authenticates images
// laid out as a `fw_img_header` page followed by the body in physical memory, reads the loaded
// configuration back, and registers the AP's boot images as rows of the image-type table.
//
// Hashes and signature checks run on qor_keyforge's crypto port, over one channel the service
// opens at start and reopens after each failed call. The header page arrives in memory its sender
// can still write: the service copies it into a page of its own right after mapping it, and every
// check, the crypto port's hashes included, and every later use reads that copy.

#include <stdint.h>

#include "halden/hipc.h"

#define IMAGE_AUTH_PORT "image-manager-port"

#define QOR_MB_CMD_AUTH_IMG 1u
#define QOR_MB_CMD_LOAD_NMX 50u
#define QOR_MB_CMD_NMX_CTRL 51u
#define QOR_MB_CMD_UNLOAD_NMX 52u
#define QOR_MB_CMD_NMX_GET_CFG 53u
#define QOR_MB_CMD_LOAD_HUX 90u
#define QOR_MB_CMD_HUX_CTRL 91u
#define QOR_MB_CMD_UNLOAD_HUX 92u
#define QOR_MB_CMD_HUX_GET_CFG 93u
#define QOR_MB_CMD_AP_BOOT_DIARY 170u

// The channel to the crypto port "com.orvik.qor.keyforge.qor"; -1 while closed.
extern handle_t keyforge_chan;

// Connects to the crypto port and to "dev/slc" (waiting for each) and adds the port. 0 or an error.
int image_auth_srv_init(struct hipc_hset* hset);
// Serves one request; 0, or a negative error when reading the request or sending the reply fails.
int image_auth_srv_on_message(const struct hipc_port* port, handle_t chan, void* ctx);
// Closes the crypto-port channel and connects again (waiting); a failed connect leaves it -1.
void open_keyforge_session(void);
