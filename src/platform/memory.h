// Memory advice for large buffers.
#pragma once

#include <cstddef>

namespace plintera::platform {

// Asks the kernel to back the whole huge pages inside [data, data + size)
// with huge pages before they are first written, so that a large receive
// buffer filled from a socket takes a few page faults instead of one per
// 4 KiB. Advice only: nothing is allocated or touched, failures are ignored.
void advise_huge_pages(void* data, std::size_t size);

// Faults in the pages of [data, data + size) writable in one call, as the
// first writes would one page at a time (each a trap of its own, costly on
// a virtual machine); contents stay as they are. Advice only: failures (a
// kernel without MADV_POPULATE_WRITE) are ignored and the writes fault.
void populate_pages(void* data, std::size_t size);

}  // namespace plintera::platform
