// The structural checker of a database file.
//
// Checks one state of a mapped database image: the header and both roots, every object slot
// (inside the file, aligned, of a known kind), that no two objects overlap, that the
// allocation bitmap marks exactly the allocated space, and that the free-id list is well
// formed. It reads only inside the image, so a file of any content gives a list of problems,
// never a crash. When the structure is sound, the second pass of engine/check/rowcheck.h checks
// rows and tables, and the pass of engine/check/indexcheck.h the indexes, on the same view.
//
// A file marked as changed (its dirty word is 1) needs recovery: a process has it open, or it
// was left by a crash, and the next first open restores its last commit. Its committed state
// is checked as recovery will find it: the working root is validated only when the working
// state or the mirrored roots are asked for, and the next link of a table's last row, which a
// transaction writes in place and recovery cuts back, may name any id.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/storage/layout.h"

struct dbCheckOptions {
  // Check the working state (root[1 - committedRoot]) of a transaction in progress: space of
  // committed objects that the transaction superseded still counts as allocated. By default
  // the committed state is checked.
  bool workingState = false;
  // Between transactions (after a commit, a rollback or a recovery) the two roots describe
  // the same state: also check that the roots mirror each other and that the working index
  // equals the committed one in its used slots.
  bool betweenTransactions = false;
  // Check the hash indexes and T-trees of the tables against their rows, and that every
  // object of an index kind belongs to one index (engine/check/indexcheck.h). Tests of the
  // layers below the indexes, which make stand-in index objects, turn it off.
  bool indexes = true;
};

// The image as the structural pass found it; valid only when that pass found no problem.
// Passes that follow use it to reach objects by id.
struct dbCheckView {
  const char* base = nullptr;
  uint64_t length = 0;
  const dbFileHeader* header = nullptr;
  uint32_t root = 0;                // the root whose state was checked
  const uint32_t* index = nullptr;  // its object index
  uint32_t usedIdCount = 0;
  // The committed state of a file that needs recovery is checked: the next links of the
  // tables' last rows are cut back by recovery and not looked at.
  bool lastRowLinksCutByRecovery = false;

  uint32_t slot(uint32_t id) const { return index[id]; }
  bool isObject(uint32_t id) const { return id < usedIdCount && !dbSlotIsFree(index[id]); }
  bool isRow(uint32_t id) const { return isObject(id) && dbSlotKind(index[id]) == dbRowKind; }
  // Address of the object with this id. Requires: isObject(id).
  const char* object(uint32_t id) const { return base + dbSlotPosition(index[id]); }
  // Size of the object in bytes (a row's size word, or the size of its kind).
  uint32_t objectSize(uint32_t id) const;
};

// Checks the image of a whole file (base, length). Returns the problems found, empty when
// the image is sound.
std::vector<std::string> dbCheckImage(const char* base, uint64_t length,
                                      const dbCheckOptions& options = {});

// Whether the image is of a laid-out file marked as changed, which the next open recovers.
bool dbImageNeedsRecovery(const char* base, uint64_t length);

// Maps the file read-only and checks it; a file that cannot be mapped is one problem. With
// needsRecovery, also tells whether the file needs recovery (false when it cannot be mapped).
std::vector<std::string> dbCheckFile(const std::string& path, const dbCheckOptions& options = {},
                                     bool* needsRecovery = nullptr);
