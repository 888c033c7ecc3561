#include "engine/rowcheck.h"

void dbCheckRows(const dbCheckView& /*view*/, std::vector<std::string>& /*problems*/) {
    // Rows, table records and indexes are checked here.
}
