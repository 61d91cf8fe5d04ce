// How the process's allocator treats freed memory. glibc gives a large freed block back to the
// kernel at once, and the top of a heap once 128 KiB of it is free; the next message of that
// size then faults in every page afresh. On a virtual machine a fault costs microseconds, so a
// 1 MiB message paid more in faults than in copies, several times per call.
#pragma once

namespace vorel::runtime {

// Sets glibc's thresholds to where it adapts them by itself once it has seen a 32 MiB block
// freed: blocks under 32 MiB come from the heap, and a heap keeps up to 64 MiB free for reuse.
// A threshold the user set through MALLOC_MMAP_THRESHOLD_ / MALLOC_TRIM_THRESHOLD_ or
// GLIBC_TUNABLES is left alone. Process-wide; idempotent; a no-op on other C libraries.
void keep_freed_memory();

}  // namespace vorel::runtime
