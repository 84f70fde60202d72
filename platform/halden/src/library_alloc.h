#pragma once

// Allocation for the service library: malloc, unless a Call::hipc_alloc fault makes it fail. The
// blocks belong to the calling app; what the app still holds when the world shuts down is freed
// then, as the end of an app's process would.

#include <cstddef>

namespace halden::internal {

void* library_alloc(size_t size);
void library_free(void* block);

}  // namespace halden::internal
