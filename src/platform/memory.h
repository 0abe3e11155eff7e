// Memory advice for large buffers.
#pragma once

#include <cstddef>

namespace plintera::platform {

// Asks the kernel to back the whole huge pages inside [data, data + size)
// with huge pages before they are first written, so that a large receive
// buffer filled from a socket takes a few page faults instead of one per
// 4 KiB. Advice only: nothing is allocated or touched, failures are ignored.
void advise_huge_pages(void* data, std::size_t size);

}  // namespace plintera::platform
