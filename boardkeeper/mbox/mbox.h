#pragma once

// The APM mailbox: one command at a time, written into the mailbox's data words, sent with the
// doorbell, and its reply read back from the same words once the mailbox says it is ready. The
// mailbox has no interrupt and no error path: the reply is awaited by polling, without a bound.

#include <stddef.h>
#include <stdint.h>

#define APM_MBOX_REGION 203u
#define APM_MBOX_SIZE 0x1000u

struct apm_mbox_dev {
  uintptr_t base;  // the mapped register block; 0 until mapped
  size_t size;
};

// The app's one mailbox, filled by start-up.
extern struct apm_mbox_dev apm_mbox;

// Maps the mailbox block (read-write) into `dev` and sets bits 0 to 15 of its control word. 0, or
// -1 after logging "mmap failed".
int apm_mbox_init(struct apm_mbox_dev* dev);

// Sends `tx_cnt` words and reads `rx_cnt` reply words. Returns 0. A missing device is an assertion.
int mbox_send_raw_cmd(struct apm_mbox_dev* dev, const uint32_t* tx, size_t tx_cnt, uint32_t* rx,
                      size_t rx_cnt);

// The two halves of an exchange, used by mbox_send_raw_cmd: ring and wait for the reply; then take it.
void send_req(struct apm_mbox_dev* dev);
void finish_req(struct apm_mbox_dev* dev);
