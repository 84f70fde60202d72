#pragma once

// The RSA service's argument checks, between the request reader and the RSA driver.

#include <cstdint>

// One resolved data argument: its bytes inside the request or the reply, or absent (data null).
struct hwrsa_arg {
  uint8_t* data = nullptr;
  uint64_t size = 0;
  bool present() const { return data != nullptr; }
};

// Each returns the status of the reply: 0, -8 for a missing or bad argument, or the driver's status.
int32_t hwrsa_encrypt(uint32_t e, const hwrsa_arg& pt_in, const hwrsa_arg& n_in, const hwrsa_arg& ct_out);
int32_t hwrsa_verify(uint32_t e, const hwrsa_arg& n_in, const hwrsa_arg& hash_in, const hwrsa_arg& sign_in);
