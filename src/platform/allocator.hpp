// How the process's allocator hands memory back to the system. glibc's
// malloc raises its threshold for serving blocks from their own mappings
// each time such a block is freed (up to 32 MiB), so that after one large
// request body the next ones come from the heap, whose freed pages stay
// with the process: resident memory then keeps the high-water mark of the
// largest requests for good. Fixing the thresholds keeps large blocks in
// mappings of their own, given back to the system when freed.
#pragma once

#include <cstddef>

namespace platform {

// Blocks of at least `threshold` bytes get mappings of their own, and the
// heap's free top is given back once it exceeds `threshold`. Call once at
// start, before other threads allocate.
void ReturnLargeBlocks(std::size_t threshold);

}  // namespace platform
