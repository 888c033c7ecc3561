/*
 * Keeps one chain item per row, hung from a paged array of buckets; items store the key's hash,
 * while the keys stay in the rows. Insert, remove and find each hash the key, turn the hash into a
 * Bucket using the header's current size, and then walk or relink that chain. The header's used
 * count has to follow every bucket that turns empty or non-empty, because insert consults it when
 * deciding to grow. Growing changes the size and the pages, so a Bucket must be computed after it.
 */
#include "engine/index/hash.h"

#include <cstring>

#include "engine/base/fatal.h"
#include "engine/index/format.h"
#include "engine/storage/database.h"

namespace {

const dbHashHeader* readHeader(dbDatabase& db, oid_t header) {
  return reinterpret_cast<const dbHashHeader*>(db.getObject(header));
}
dbHashHeader* writeHeader(dbDatabase& db, oid_t header) {
  return reinterpret_cast<dbHashHeader*>(db.getObjectForUpdate(header));
}
const dbHashChainItem* readItem(dbDatabase& db, oid_t item) {
  return reinterpret_cast<const dbHashChainItem*>(db.getObject(item));
}
dbHashChainItem* writeItem(dbDatabase& db, oid_t item) {
  return reinterpret_cast<dbHashChainItem*>(db.getObjectForUpdate(item));
}

// A bucket word: its page and its place in the page.
struct Bucket {
  oid_t page;
  std::uint32_t word;

  // With 16383 buckets, hash 20000 falls in bucket 3617, which is word 545 of page firstPage + 3.
  Bucket(const dbHashHeader& h, std::uint32_t hash)
      : page(h.firstPage + hash % h.size / dbHashBucketsPerPage),
        word(hash % h.size % dbHashBucketsPerPage) {}
  oid_t head(dbDatabase& db) const {
    return reinterpret_cast<const std::uint32_t*>(db.getObject(page))[word];
  }
  void setHead(dbDatabase& db, oid_t item) const {
    reinterpret_cast<std::uint32_t*>(db.getObjectForUpdate(page))[word] = item;
  }
};

std::uint32_t hashOfRow(dbDatabase& db, oid_t row, const dbIndexKeyField& field) {
  const char* r = db.rowAddress(row);
  return dbHashKeyBytes(field.keyOf(r), field.keyLengthOf(r));
}

// A bucket array of size buckets, all empty; returns its first page id.
oid_t allocateBuckets(dbDatabase& db, std::uint32_t size) {
  // The run includes the spare last word, which must be zero too, since grow and freeChains scan
  // whole pages.
  const std::uint32_t pages = dbHashPageCount(size);
  const oid_t first = db.allocatePageRun(pages);
  // The pages are new and lie one behind the other.
  std::memset(db.getObjectForUpdate(first), 0, std::size_t(pages) * dbPageSize);
  return first;
}

// Moves every item into a bucket array twice as large, page by page of the old one, each
// chain from its head to the heads of the new buckets; the old pages are freed.
void grow(dbDatabase& db, oid_t header) {
  // A copy, because the loop below needs the old size and pages until the header is overwritten at
  // the end.
  const dbHashHeader old = *readHeader(db, header);
  dbHashHeader fresh = {(old.size + 1) * 2 - 1, 0, 0};
  fresh.firstPage = allocateBuckets(db, fresh.size);
  // The new pages are private to the transaction and lie one behind the other.
  auto* buckets = reinterpret_cast<std::uint32_t*>(db.getObject(fresh.firstPage));
  for (std::uint32_t p = 0; p < dbHashPageCount(old.size); p++) {
    const oid_t page = old.firstPage + p;
    for (std::uint32_t w = 0; w < dbHashBucketsPerPage; w++) {
      oid_t item = reinterpret_cast<const std::uint32_t*>(db.getObject(page))[w];
      while (item != 0) {
        // Copied before relinking, so that it.next still leads along the old chain after the
        // item's own next has changed.
        const dbHashChainItem it = *readItem(db, item);
        // The stored hash spares reading the row. The sizes are not powers of two, so a chain can
        // scatter widely: going from 16383 to 32767 buckets, hash 20000 moves from 3617 to 20000,
        // but hash 40000 from 7234 to 7233.
        const std::uint32_t b = it.hash % fresh.size;
        if (buckets[b] == 0) fresh.used += 1;
        // An item whose link is already right is not written, for example the last of an old chain
        // entering an empty bucket (0 in both).
        if (it.next != buckets[b]) writeItem(db, item)->next = buckets[b];
        buckets[b] = item;
        item = it.next;
      }
    }
    db.freeInternalObject(page);
  }
  *writeHeader(db, header) = fresh;
}

// Frees every chain item of the index's buckets; with zeroBuckets the changed pages are
// cleared (copy-on-write), else they are left as they are (they go too).
void freeChains(dbDatabase& db, const dbHashHeader& h, bool zeroBuckets) {
  for (std::uint32_t p = 0; p < dbHashPageCount(h.size); p++) {
    const oid_t page = h.firstPage + p;
    const auto* words = reinterpret_cast<const std::uint32_t*>(db.getObject(page));
    bool any = false;
    for (std::uint32_t w = 0; w < dbHashBucketsPerPage; w++) {
      for (oid_t item = words[w]; item != 0;) {
        // Read before the item is freed, as the link is lost with it.
        const oid_t next = readItem(db, item)->next;
        db.freeInternalObject(item);
        item = next;
        any = true;
      }
    }
    // A page whose buckets were all empty is already zero and is spared the copy.
    if (zeroBuckets && any) std::memset(db.getObjectForUpdate(page), 0, dbPageSize);
  }
}

}  // namespace

// An expectation of 16383 rows already gives 32767 buckets, and 40000 gives 65535. Doubling stops
// at 2^31 - 1, beyond which size + 1 would wrap to 0 in the page count.
std::uint32_t dbHashIndex::sizeFor(std::uint32_t expectedRows) {
  std::uint32_t size = dbHashInitialSize;
  while (size <= expectedRows && size < 0x7FFFFFFF) size = (size + 1) * 2 - 1;
  return size;
}

oid_t dbHashIndex::create(dbDatabase& db, std::uint32_t expectedRows) {
  const std::uint32_t size = sizeFor(expectedRows);
  const oid_t header = db.allocateInternalObject(dbHashTableKind);
  const oid_t first = allocateBuckets(db, size);
  *reinterpret_cast<dbHashHeader*>(db.getObjectForUpdate(header)) = {size, 0, first};
  return header;
}

void dbHashIndex::insert(dbDatabase& db, oid_t header, oid_t row, const dbIndexKeyField& field,
                         std::uint32_t nRows) {
  const std::uint32_t hash = hashOfRow(db, row, field);
  const dbHashHeader* h = readHeader(db, header);
  // At 16383 buckets this takes at least 16384 rows and 256 buckets in use. An nRows of 0 is never
  // above the size, so it turns growth off.
  if (h->size < nRows && h->used > h->size / 64 && h->size < 0x7FFFFFFF) {
    grow(db, header);
    h = readHeader(db, header);
  }
  const Bucket bucket(*h, hash);
  const oid_t head = bucket.head(db);
  const oid_t item = db.allocateInternalObject(dbHashItemKind);
  *writeItem(db, item) = {head, row, hash};
  bucket.setHead(db, item);
  // Only a chain that was empty adds a used bucket; the old head was read before setHead replaced
  // it.
  if (head == 0) writeHeader(db, header)->used += 1;
}

void dbHashIndex::remove(dbDatabase& db, oid_t header, oid_t row, const dbIndexKeyField& field) {
  const std::uint32_t hash = hashOfRow(db, row, field);
  const Bucket bucket(*readHeader(db, header), hash);
  oid_t previous = 0;
  oid_t itemId = bucket.head(db);
  // Rows of equal keys share the chain, so the search goes by row id and not by hash.
  while (itemId != 0 && readItem(db, itemId)->row != row) {
    previous = itemId;
    itemId = readItem(db, itemId)->next;
  }
  dbAssert(itemId != 0);
  const oid_t next = readItem(db, itemId)->next;
  // With a predecessor the bucket stays non-empty, so used changes only when the head was the
  // chain's sole item.
  if (previous != 0) {
    writeItem(db, previous)->next = next;
  } else {
    bucket.setHead(db, next);
    if (next == 0) writeHeader(db, header)->used -= 1;
  }
  db.freeInternalObject(itemId);
}

// For every type except strings the match is decided by field.comparator, so field must carry one
// here, even though insert and remove never call it.
bool dbHashIndex::find(dbDatabase& db, oid_t header, const dbIndexKeyField& field, const void* key,
                       dbRowVisitor visit) {
  const std::uint32_t length = field.type == tpString
                                   ? std::uint32_t(std::strlen(static_cast<const char*>(key)))
                                   : field.size;
  const std::uint32_t hash = dbHashKeyBytes(key, length);
  const Bucket bucket(*readHeader(db, header), hash);
  for (oid_t item = bucket.head(db); item != 0;) {
    const dbHashChainItem* it = readItem(db, item);
    // Taken before visit runs, so the walk does not read the item again afterwards.
    const oid_t next = it->next;
    // Different keys can share a bucket; comparing full hashes first avoids reading most rows that
    // cannot match.
    if (it->hash == hash) {
      const oid_t row = it->row;
      const char* r = db.rowAddress(row);
      const bool equal =
          field.type == tpString
              ? field.keyLengthOf(r) == length && std::memcmp(field.keyOf(r), key, length) == 0
              : field.comparator(key, field.keyOf(r), field.size) == 0;
      if (equal && !visit(row)) return false;
    }
    item = next;
  }
  return true;
}

// The size is kept, so an index that has grown stays at its larger bucket count.
void dbHashIndex::clear(dbDatabase& db, oid_t header) {
  const dbHashHeader h = *readHeader(db, header);
  freeChains(db, h, true);
  if (h.used != 0) writeHeader(db, header)->used = 0;
}

void dbHashIndex::destroy(dbDatabase& db, oid_t header) {
  const dbHashHeader h = *readHeader(db, header);
  freeChains(db, h, false);
  // The bucket pages go only now, after freeChains has read the chain heads from them.
  for (std::uint32_t p = 0; p < dbHashPageCount(h.size); p++)
    db.freeInternalObject(h.firstPage + p);
  db.freeInternalObject(header);
}
