// The stored formats of the two indexes: the hash index (a header, bucket pages, one chain
// item per row) and the T-tree (a header and balanced pages of row ids). All are internal
// objects of the object index (kinds of engine/storage/layout.h), changed copy-on-write like
// every other object; keys are never copied into them but read from the rows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/storage/layout.h"

static_assert(dbTtreeKind == 2 && dbTtreeNodeKind == 3 && dbHashTableKind == 4 &&
              dbHashItemKind == 5 && dbPageKind == 1);

// ---- hash index ----

// The header, kind 4; its id is the field's hashTable.
struct dbHashHeader {
  uint32_t size;       // buckets: 16383, 32767, 65535, ... (2^k - 1)
  uint32_t used;       // buckets whose chain is not empty
  uint32_t firstPage;  // id of the first bucket page; the others follow it id by id
};

// One row in a chain, kind 5. Rows of one key share a chain.
struct dbHashChainItem {
  uint32_t next;  // next item of the chain, 0 at the end
  uint32_t row;   // the indexed row
  uint32_t hash;  // the full hash of its key
};

// Bucket b is word b % 1024 of page firstPage + b / 1024 (pages of kind 1); it holds the
// first chain item of the bucket, 0 when empty. size + 1 words for size buckets, the last one
// never used.
constexpr uint32_t dbHashBucketsPerPage = dbPageSize / sizeof(uint32_t);  // 1024
constexpr uint32_t dbHashInitialSize = 16383;

constexpr uint32_t dbHashPageCount(uint32_t size) {
  return (size + 1) / dbHashBucketsPerPage;
}

static_assert(sizeof(dbHashHeader) == 12 &&
              sizeof(dbHashHeader) == dbInternalObjectSize[dbHashTableKind]);
static_assert(offsetof(dbHashHeader, size) == 0);
static_assert(offsetof(dbHashHeader, used) == 4);
static_assert(offsetof(dbHashHeader, firstPage) == 8);
static_assert(sizeof(dbHashChainItem) == 12 &&
              sizeof(dbHashChainItem) == dbInternalObjectSize[dbHashItemKind]);
static_assert(offsetof(dbHashChainItem, next) == 0);
static_assert(offsetof(dbHashChainItem, row) == 4);
static_assert(offsetof(dbHashChainItem, hash) == 8);
static_assert(dbHashBucketsPerPage == 1024 && dbHashPageCount(dbHashInitialSize) == 16);

// ---- T-tree ----

// The header, kind 2; its id is the field's tTree.
struct dbTTreeHeader {
  uint32_t root;  // the root page, 0 for an empty tree
};

constexpr uint32_t dbTTreePageItems = 125;

// One page, kind 3: a node of an AVL tree holding up to 125 row ids in key order (equal keys
// in the order of their row ids). Every key of the left subtree is below the page's first,
// every key of the right subtree above its last.
struct dbTTreePage {
  uint32_t left;   // root page of the left subtree, 0 for none
  uint32_t right;  // root page of the right subtree, 0 for none
  int8_t balance;  // height of the right subtree minus that of the left: -1, 0 or +1
  uint8_t unused;
  uint16_t itemCount;               // 1 to 125
  uint32_t item[dbTTreePageItems];  // the first itemCount are the page's rows in order
};

static_assert(sizeof(dbTTreeHeader) == 4 &&
              sizeof(dbTTreeHeader) == dbInternalObjectSize[dbTtreeKind]);
static_assert(offsetof(dbTTreeHeader, root) == 0);
static_assert(sizeof(dbTTreePage) == 512 &&
              sizeof(dbTTreePage) == dbInternalObjectSize[dbTtreeNodeKind]);
static_assert(offsetof(dbTTreePage, left) == 0);
static_assert(offsetof(dbTTreePage, right) == 4);
static_assert(offsetof(dbTTreePage, balance) == 8);
static_assert(offsetof(dbTTreePage, itemCount) == 10);
static_assert(offsetof(dbTTreePage, item) == 12);
