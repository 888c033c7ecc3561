// The program's database: the one database object, opened by the main window in the folder the
// program is started in ("Sondrel.orv"), and the engine's cursors and queries the forms and
// page handlers use.
#pragma once

#include "engine/query/cursor.h"
#include "engine/query/orvane.h"
#include "engine/query/query.h"
#include "engine/schema/rows.h"

// Read-write; a new file starts at 1 MiB with 65,536 object ids; new space comes in at least
// 4 MiB; one scan thread. Never closed by the program: the next open recovers the file from its
// last commit.
extern orvaneDatabase surveyDatabase;
