/* Chaining values of BLAKE3 subtrees that are not the whole input: a chunk group in the middle
 * of a blob is hashed with its own chunk counter and without the root flag, which the public
 * hasher cannot do. These functions reach the library's compression and SIMD batch directly.
 *
 * C, because the library's internal header is C only and has no extern "C" guard; C++ includes
 * this header instead. Pure functions; any thread. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Chunk of `len` <= 1024 bytes at chunk index `counter`. */
void vorel_blobs_chunk_cv(const uint8_t *data, size_t len, uint64_t counter, bool root,
                          uint8_t out[32]);

/* Parent over two child chaining values. */
void vorel_blobs_parent_cv(const uint8_t left[32], const uint8_t right[32], bool root,
                           uint8_t out[32]);

/* Any aligned run of chunks that starts at chunk `first_chunk`: an aligned power-of-two run, or
 * the right-edge remainder of the input. One compression at a time. */
void vorel_blobs_subtree_cv(const uint8_t *data, size_t len, uint64_t first_chunk, bool root,
                            uint8_t out[32]);

/* A full, non-root group of 16 chunks through the SIMD batch: same value as the subtree
 * function, several chunks per instruction stream. */
void vorel_blobs_full_group_cv(const uint8_t data[16384], uint64_t first_chunk, uint8_t out[32]);

#ifdef __cplusplus
}
#endif
