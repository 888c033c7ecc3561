/*
 * Hands out malloc blocks and never null: a size of 0 gets one byte, and failure ends the process.
 */
#include "engine/heap.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

void* dbHeapAllocate(size_t size) {
  void* block = std::malloc(size != 0 ? size : 1);
  if (block == nullptr) {
    std::fprintf(stderr, "Not enough memory: failed to allocate %zu bytes\n", size);
    std::fflush(stderr);
    _exit(3);
  }
  return block;
}

void dbHeapFree(void* block) { std::free(block); }
