#ifndef QUARN_BLAKE3_SUBTREE_H
#define QUARN_BLAKE3_SUBTREE_H
/* Subtree hashing on top of the BLAKE3 C library, which only exposes whole-input hashing.
 * Everything here is plain hash mode (key = IV). Offsets are in 1024-byte BLAKE3 chunks. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Chaining value (never ROOT-finalised) of the subtree made of `len` bytes placed at chunk
 * `chunk_counter` of the input. `len` must be a power-of-two number of chunks, or the tail of the
 * input starting at an aligned position; with len <= 1024 it is a single chunk. */
void quarn_blake3_subtree_cv(const uint8_t *input, size_t len, uint64_t chunk_counter,
                             uint8_t out[32]);

/* Parent node of two chaining values: flags PARENT, or PARENT|ROOT when `root` is non-zero. */
void quarn_blake3_parent(const uint8_t left[32], const uint8_t right[32], int root,
                         uint8_t out[32]);

/* Same as quarn_blake3_subtree_cv over memory-mapped bytes, but a SIGBUS raised while reading them
 * (the file shrank under the mapping) is caught: returns 0 on success, -1 when the bytes vanished. */
int quarn_blake3_subtree_cv_guarded(const uint8_t *input, size_t len, uint64_t chunk_counter,
                                    uint8_t out[32]);

/* Plain BLAKE3 of mapped bytes with the same SIGBUS guard; 0 on success, -1 when the bytes vanished. */
int quarn_blake3_hash_guarded(const uint8_t *input, size_t len, uint8_t out[32]);

#ifdef __cplusplus
}
#endif

#endif
