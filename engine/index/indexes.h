// The index units of the engine: the hash index (hash.h) and the T-tree (ttree.h).
#pragma once

// Makes rows and the stored schema keep hash and T-tree indexes (engine/schema/indexseam.h),
// and query execution use them and scan in parallel parts (engine/index/execution.h): from
// then on fields declared with an index get one. Call once, during single-threaded start-up,
// before a database that declares indexes is opened.
void dbInstallIndexes();
