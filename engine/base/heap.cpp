/*
 * Wraps malloc and free, ending the process when memory runs out.
 */
#include "engine/base/heap.h"

#include <cstdlib>

#include "engine/base/fatal.h"

void* dbHeapAllocate(size_t size) {
  // malloc(0) may return null, which would look like exhausted memory.
  void* block = std::malloc(size != 0 ? size : 1);
  if (block == nullptr) dbFatalErrorf("Not enough memory: failed to allocate %zu bytes\n", size);
  return block;
}

void dbHeapFree(void* block) {
  std::free(block);
}
