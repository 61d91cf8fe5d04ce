/*
 * Computes BLAKE3 chaining values for chunks, parents and whole subtrees. The subtree function
 * recurses down to the chunk function and joins the halves with the parent function; the
 * full-group function gets there level by level in batches. Chunk counters are positions in the
 * whole blob, so equal bytes at different places give different values.
 */
#include "platform/blobs/group_tree.h"

#include <string.h>

#include "blake3_impl.h"

enum { kChunksPerGroup = 16 };

void vorel_blobs_chunk_cv(const uint8_t *data, size_t len, uint64_t counter, bool root,
                          uint8_t out[32]) {
  uint32_t cv[8];
  memcpy(cv, IV, sizeof cv);
  /* The empty input is still one (empty) block. */
  size_t nblocks = len == 0 ? 1 : (len + BLAKE3_BLOCK_LEN - 1) / BLAKE3_BLOCK_LEN;
  for (size_t j = 0; j < nblocks; ++j) {
    uint8_t block[BLAKE3_BLOCK_LEN] = {0};
    size_t offset = j * BLAKE3_BLOCK_LEN;
    size_t take = len - offset < BLAKE3_BLOCK_LEN ? len - offset : BLAKE3_BLOCK_LEN;
    /* Zero bytes are taken only for the empty input, whose pointer may be null, and memcpy must
       not be given null even for no bytes. */
    if (take > 0) memcpy(block, data + offset, take);
    uint8_t flags = 0;
    if (j == 0) flags |= CHUNK_START;
    /* A 100-byte chunk is 64 bytes under CHUNK_START, then 36 zero-padded bytes under CHUNK_END; a
       chunk of one block carries both flags. */
    if (j + 1 == nblocks) flags |= CHUNK_END | (root ? ROOT : 0);
    blake3_compress_in_place(cv, block, (uint8_t)take, counter, flags);
  }
  store_cv_words(out, cv);
}

void vorel_blobs_parent_cv(const uint8_t left[32], const uint8_t right[32], bool root,
                           uint8_t out[32]) {
  uint8_t block[BLAKE3_BLOCK_LEN];
  memcpy(block, left, 32);
  memcpy(block + 32, right, 32);
  uint32_t cv[8];
  memcpy(cv, IV, sizeof cv);
  blake3_compress_in_place(cv, block, BLAKE3_BLOCK_LEN, 0, PARENT | (root ? ROOT : 0));
  store_cv_words(out, cv);
}

void vorel_blobs_subtree_cv(const uint8_t *data, size_t len, uint64_t first_chunk, bool root,
                            uint8_t out[32]) {
  if (len <= BLAKE3_CHUNK_LEN) {
    vorel_blobs_chunk_cv(data, len, first_chunk, root, out);
    return;
  }
  /* The left side takes the largest power of two of whole chunks that leaves a byte over. */
  uint64_t chunks = (len - 1) / BLAKE3_CHUNK_LEN;
  /* For 4096 bytes `chunks` is 3 and the left side gets 2, an even split; for 5120 it is 4,
     leaving one chunk on the right. */
  uint64_t left_chunks = round_down_to_power_of_2(chunks);
  size_t left_len = (size_t)(left_chunks * BLAKE3_CHUNK_LEN);
  uint8_t left[32];
  uint8_t right[32];
  vorel_blobs_subtree_cv(data, left_len, first_chunk, false, left);
  vorel_blobs_subtree_cv(data + left_len, len - left_len, first_chunk + left_chunks, false, right);
  vorel_blobs_parent_cv(left, right, root, out);
}

void vorel_blobs_full_group_cv(const uint8_t data[16384], uint64_t first_chunk, uint8_t out[32]) {
  const uint8_t *inputs[kChunksPerGroup];
  for (size_t i = 0; i < kChunksPerGroup; ++i) inputs[i] = data + i * BLAKE3_CHUNK_LEN;
  /* Level 0 holds the 16 chunk CVs; each fold halves it in place, left to right. */
  uint8_t cvs[kChunksPerGroup * 32];
  /* The counter rises by one per input here, as chunks need; the parent calls below keep it at 0. */
  blake3_hash_many(inputs, kChunksPerGroup, BLAKE3_CHUNK_LEN / BLAKE3_BLOCK_LEN, IV, first_chunk,
                   true, 0, CHUNK_START, CHUNK_END, cvs);
  /* n is the number of parents made, 8, 4, 2, then 1. Each input is two adjacent 32-byte values,
     already laid out as a parent block. */
  for (size_t n = kChunksPerGroup / 2; n >= 1; n /= 2) {
    uint8_t next[kChunksPerGroup / 2 * 32];
    for (size_t i = 0; i < n; ++i) inputs[i] = cvs + i * 64;
    blake3_hash_many(inputs, n, 1, IV, 0, false, PARENT, 0, 0, next);
    memcpy(cvs, next, n * 32);
  }
  memcpy(out, cvs, 32);
}
