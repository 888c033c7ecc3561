// The process-wide symbol table: interns every name the engine compares (table and field
// names, query keywords and identifiers), so that equal texts share one canonical pointer and
// are compared as pointers everywhere else.
#pragma once

#include <cstdint>

// One interned text. Invariant: name and tag never change once the entry is in the table.
struct dbSymbolTableEntry {
  dbSymbolTableEntry* next;  // next entry of the same bucket
  const char* name;          // the canonical pointer handed out for the text
  uint32_t hash;
  int32_t tag;    // 0 for a plain name, a token code for a keyword; fixed by the first interning
  bool ownsName;  // name is a copy made by intern and is freed with the entry

  ~dbSymbolTableEntry();
};

class dbSymbolTable {
 public:
  static constexpr uint32_t bucketCount = 1009;

  // Replaces name by the canonical pointer for its text and returns the text's stored tag.
  // The tag passed in is stored only when the text is new; with copy set a new text is copied
  // first, so the caller's buffer may be reused at once. Thread-safe; never fails.
  static int32_t intern(const char*& name, int32_t tag = 0, bool copy = false);

  // The hash intern uses: h = h * 31 + byte, over unsigned bytes, wrapping at 32 bits.
  static uint32_t hashOf(const char* text);

  dbSymbolTable() = delete;
};

// Static start and end of the table. Exit deletes every entry (and its owned text); names
// handed out before are invalid afterwards. Both run on their own from static initialisation
// and destruction; calling them again is harmless.
void dbSymtabModuleInit();
void dbSymtabModuleExit();
