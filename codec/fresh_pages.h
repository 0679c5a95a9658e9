/* codec/fresh_pages.h: a large result's pages mapped in a step ahead of its writer */
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "state.h"

namespace vorl {

// A result block of state.large_result_bytes or more is mapped apart by the allocator, in
// fresh pages that the system maps in one fault each as the writer first reaches them: on
// the large wide tables those faults were most of what a call took beyond its own work.
// Asking for a run of pages at once costs the system less per page than a fault does
// (MADV_POPULATE_WRITE, Linux 5.14; a system without it refuses the advice and the pages
// fault in as before). Runs of half the size taken as large (16 MiB) did best on the large
// CLDR tables, better than runs of 0.25 to 4 MiB and than the whole block at once, which
// maps in pages a generous size guess never uses. Where the test hook takes every block as
// large, the runs shrink to nothing: the writer is given just the room it asks for.

// Where a writer may write up to before asking again, in bytes of a block of `block_bytes`
// whose storage starts at `data`, when it needs `needed` and the pages below `mapped` are
// mapped in or written: the whole block if it is small, else at least `needed` and a run
// past `mapped`, the pages between asked for. Only advice: nothing depends on it.
inline size_t map_ahead([[maybe_unused]] void *data, size_t mapped, size_t needed, size_t block_bytes) noexcept {
    if (block_bytes < state.large_result_bytes) return block_bytes;
    const size_t end = std::min(block_bytes, std::max(needed, mapped + state.large_result_bytes / 2));
#if defined(__linux__)
    constexpr int populate_write = 23;  // MADV_POPULATE_WRITE, absent from older headers
    // Whole pages only: the block's first and last are shared with its header and the
    // allocator's own.
    constexpr uintptr_t page = 4096;
    const auto start = reinterpret_cast<uintptr_t>(data);
    const uintptr_t first = (start + mapped + page - 1) & ~(page - 1);
    const uintptr_t last = (start + end) & ~(page - 1);
    if (last > first) madvise(reinterpret_cast<void *>(first), last - first, populate_write);
#endif
    return end;
}

}  // namespace vorl
