// The index pass of the database checker: the hash indexes and T-trees of every table.
// Runs only on an image whose structure (engine/check/checker.h) is sound.
#pragma once

#include <string>
#include <vector>

#include "engine/check/checker.h"

// Appends a text for every problem found: every row of a table is in each index of the
// table exactly once and nothing else is; a hash index's chains lie in the buckets of their
// keys' hashes and its used count is the number of non-empty buckets; a T-tree's pages hold
// 1 to 125 rows in key order (equal keys by row id; the order of raw keys, whose comparator
// the file does not name, is not checked), with balances that are the heights' differences
// and at most one; and every object of an index kind (a hash header, bucket page or chain
// item, a T-tree header or page) belongs to exactly one index.
void dbCheckIndexes(const dbCheckView& view, std::vector<std::string>& problems);
