// The second pass of the database checker: rows and table records.
// Runs only on an image whose structure (engine/check/checker.h) is sound.
#pragma once

#include <string>
#include <vector>

#include "engine/check/checker.h"

// Appends a text for every problem found in the rows and table records of the checked state.
void dbCheckRows(const dbCheckView& view, std::vector<std::string>& problems);
