// The index paths and the parallel scan of query execution (the seams of
// engine/query/select.h): conditions answered by a hash index or a T-tree, OR chains branch by
// branch, LIKE prefixes, lookups through inverse references and dereferences, walks of a
// T-tree for ORDER BY, and the scan of a large table in parts on the database's scan threads.
//
// An index answers only what a scan would: a search value that the field's type cannot hold
// exactly (an integer outside its range, a real that a float rounds), and NaN, leave the
// condition to the scan; a real key of 0 (either sign) never goes to a hash index, whose
// byte comparison would miss -0.0.
#pragma once

// Installs the execution seams (dbInstallIndexes in engine/index/indexes.h calls it).
void dbInstallIndexExecution();
