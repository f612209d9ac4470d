/* Subtree chaining values built from the library's own compression kernels (blake3_hash_many for
 * SIMD-wide chunk and parent batches, blake3_compress_in_place for single nodes). */
#include "blake3_subtree.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <string.h>

#include "blake3_impl.h"

/* Subtrees up to this many chunks are hashed as one flat batch; larger ones split recursively. */
#define LEAF_CHUNKS 32

static void single_chunk_cv(const uint8_t *input, size_t len, uint64_t counter, uint8_t out[32]) {
  uint32_t cv[8];
  memcpy(cv, IV, sizeof cv);
  size_t blocks = len == 0 ? 1 : (len + BLAKE3_BLOCK_LEN - 1) / BLAKE3_BLOCK_LEN;
  for (size_t i = 0; i < blocks; ++i) {
    size_t off = i * BLAKE3_BLOCK_LEN;
    size_t block_len = len - off < BLAKE3_BLOCK_LEN ? len - off : BLAKE3_BLOCK_LEN;
    uint8_t block[BLAKE3_BLOCK_LEN] = {0};
    if (block_len > 0) memcpy(block, input + off, block_len);
    uint8_t flags = (uint8_t)((i == 0 ? CHUNK_START : 0) | (i + 1 == blocks ? CHUNK_END : 0));
    blake3_compress_in_place(cv, block, (uint8_t)block_len, counter, flags);
  }
  store_cv_words(out, cv);
}

void quarn_blake3_parent(const uint8_t left[32], const uint8_t right[32], int root, uint8_t out[32]) {
  uint8_t block[BLAKE3_BLOCK_LEN];
  memcpy(block, left, 32);
  memcpy(block + 32, right, 32);
  uint32_t cv[8];
  memcpy(cv, IV, sizeof cv);
  blake3_compress_in_place(cv, block, BLAKE3_BLOCK_LEN, 0, (uint8_t)(PARENT | (root ? ROOT : 0)));
  store_cv_words(out, cv);
}

/* At most LEAF_CHUNKS chunks: all chunk CVs in SIMD batches, then parent layers pairwise from the
 * left with an odd value carried up, which is exactly BLAKE3's left-complete tree. */
static void leaf_cv(const uint8_t *input, size_t len, uint64_t counter, uint8_t out[32]) {
  uint8_t cvs[LEAF_CHUNKS * BLAKE3_OUT_LEN];
  uint8_t next[LEAF_CHUNKS / 2 * BLAKE3_OUT_LEN];
  const uint8_t *ptrs[LEAF_CHUNKS] = {0};
  size_t full = len / BLAKE3_CHUNK_LEN;
  for (size_t i = 0; i < full; ++i) ptrs[i] = input + i * BLAKE3_CHUNK_LEN;
  blake3_hash_many(ptrs, full, BLAKE3_CHUNK_LEN / BLAKE3_BLOCK_LEN, IV, counter, true, 0, CHUNK_START,
                   CHUNK_END, cvs);
  size_t n = full;
  if (len > full * BLAKE3_CHUNK_LEN) {
    single_chunk_cv(input + full * BLAKE3_CHUNK_LEN, len - full * BLAKE3_CHUNK_LEN, counter + full,
                    cvs + n * BLAKE3_OUT_LEN);
    n += 1;
  }
  while (n > 1) {
    size_t pairs = n / 2;
    for (size_t i = 0; i < pairs; ++i) ptrs[i] = cvs + 2 * i * BLAKE3_OUT_LEN;
    blake3_hash_many(ptrs, pairs, 1, IV, 0, false, PARENT, 0, 0, next);
    if (n % 2) memcpy(next + pairs * BLAKE3_OUT_LEN, cvs + (n - 1) * BLAKE3_OUT_LEN, BLAKE3_OUT_LEN);
    n = pairs + n % 2;
    memcpy(cvs, next, n * BLAKE3_OUT_LEN);
  }
  memcpy(out, cvs, BLAKE3_OUT_LEN);
}

void quarn_blake3_subtree_cv(const uint8_t *input, size_t len, uint64_t chunk_counter, uint8_t out[32]) {
  if (len <= BLAKE3_CHUNK_LEN) {
    single_chunk_cv(input, len, chunk_counter, out);
    return;
  }
  if (len <= (size_t)LEAF_CHUNKS * BLAKE3_CHUNK_LEN) {
    leaf_cv(input, len, chunk_counter, out);
    return;
  }
  /* Left part: the largest power-of-two number of whole chunks that leaves at least one byte. */
  size_t left = (size_t)round_down_to_power_of_2((len - 1) / BLAKE3_CHUNK_LEN) * BLAKE3_CHUNK_LEN;
  uint8_t l[32], r[32];
  quarn_blake3_subtree_cv(input, left, chunk_counter, l);
  quarn_blake3_subtree_cv(input + left, len - left, chunk_counter + left / BLAKE3_CHUNK_LEN, r);
  quarn_blake3_parent(l, r, 0, out);
}

/* SIGBUS guard: a thread that reads mapped bytes publishes a jump target; the handler jumps back
 * there instead of letting a shrunken file kill the process. Other SIGBUS go to the old handler. */
static __thread sigjmp_buf *volatile t_bus_target;
static struct sigaction g_old_bus;
static pthread_once_t g_bus_once = PTHREAD_ONCE_INIT;

static void on_sigbus(int sig, siginfo_t *info, void *ctx) {
  sigjmp_buf *target = t_bus_target;
  if (target) siglongjmp(*target, 1);
  if (g_old_bus.sa_flags & SA_SIGINFO) {
    if (g_old_bus.sa_sigaction) {
      g_old_bus.sa_sigaction(sig, info, ctx);
      return;
    }
  } else if (g_old_bus.sa_handler != SIG_DFL && g_old_bus.sa_handler != SIG_IGN) {
    g_old_bus.sa_handler(sig);
    return;
  }
  /* Default action: restore it; the faulting access repeats and ends the process as it would have. */
  signal(SIGBUS, SIG_DFL);
}

static void install_bus_handler(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_sigbus;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGBUS, &sa, &g_old_bus);
}

int quarn_blake3_subtree_cv_guarded(const uint8_t *input, size_t len, uint64_t chunk_counter,
                                    uint8_t out[32]) {
  pthread_once(&g_bus_once, install_bus_handler);
  sigjmp_buf target;
  if (sigsetjmp(target, 1)) {
    t_bus_target = NULL;
    return -1;
  }
  t_bus_target = &target;
  quarn_blake3_subtree_cv(input, len, chunk_counter, out);
  t_bus_target = NULL;
  return 0;
}

int quarn_blake3_hash_guarded(const uint8_t *input, size_t len, uint8_t out[32]) {
  pthread_once(&g_bus_once, install_bus_handler);
  sigjmp_buf target;
  if (sigsetjmp(target, 1)) {
    t_bus_target = NULL;
    return -1;
  }
  t_bus_target = &target;
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, input, len);
  blake3_hasher_finalize(&h, out, BLAKE3_OUT_LEN);
  t_bus_target = NULL;
  return 0;
}
