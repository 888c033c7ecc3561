/*
 * Keeps one entry per distinct text in a chained hash table, so that names can be compared by
 * pointer. The hash is computed outside the lock, but search and insertion share one lock, so two
 * threads interning the same new text end up with one entry. Entries stay until the exit function
 * frees them.
 */
#include "engine/base/symbol.h"

#include <cstring>
#include <mutex>

#include "engine/base/heap.h"

namespace {

// Constant-initialised, so intern works from the very first static initialiser on, whatever
// the order of static construction across units.
std::mutex symtabMutex;  // guards buckets and every entry's next link
dbSymbolTableEntry* buckets[dbSymbolTable::bucketCount];
bool symtabConstructed;

struct SymtabModule {
  SymtabModule() { dbSymtabModuleInit(); }
  ~SymtabModule() { dbSymtabModuleExit(); }
};
SymtabModule symtabModule;

}  // namespace

dbSymbolTableEntry::~dbSymbolTableEntry() {
  if (ownsName) dbHeapFree(const_cast<char*>(name));
}

uint32_t dbSymbolTable::hashOf(const char* text) {
  uint32_t h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    // For "ab": 97 * 31 + 98 = 3105, which intern puts in bucket 3105 % 1009 = 78.
    h = h * 31 + *p;
  }
  return h;
}

int32_t dbSymbolTable::intern(const char*& name, int32_t tag, bool copy) {
  const uint32_t hash = hashOf(name);
  dbSymbolTableEntry** bucket = &buckets[hash % bucketCount];
  std::lock_guard<std::mutex> guard(symtabMutex);
  for (dbSymbolTableEntry* e = *bucket; e != nullptr; e = e->next) {
    if (e->hash == hash && std::strcmp(e->name, name) == 0) {
      name = e->name;
      return e->tag;
    }
  }
  auto* entry = static_cast<dbSymbolTableEntry*>(dbHeapAllocate(sizeof(dbSymbolTableEntry)));
  bool owns = false;
  // Without copy the caller's own pointer becomes the canonical one, so its text must stay alive
  // and unchanged as long as the entry.
  if (copy) {
    const size_t n = std::strlen(name) + 1;
    char* text = static_cast<char*>(dbHeapAllocate(n));
    std::memcpy(text, name, n);
    name = text;
    owns = true;
  }
  new (entry) dbSymbolTableEntry{*bucket, name, hash, tag, owns};
  *bucket = entry;  // newer entries are found first
  return tag;
}

void dbSymtabModuleInit() {
  symtabConstructed = true;
}

void dbSymtabModuleExit() {
  std::lock_guard<std::mutex> guard(symtabMutex);
  if (!symtabConstructed) return;
  for (dbSymbolTableEntry*& head : buckets) {
    while (head != nullptr) {
      dbSymbolTableEntry* e = head;
      // The head moves on first, since the link is gone once the entry is freed.
      head = e->next;
      e->~dbSymbolTableEntry();
      dbHeapFree(e);
    }
  }
  symtabConstructed = false;
}
