#pragma once

// Allocation for the service library: malloc, unless a Call::hipc_alloc fault makes it fail.

#include <cstddef>

namespace halden::internal {

void* library_alloc(size_t size);

}  // namespace halden::internal
