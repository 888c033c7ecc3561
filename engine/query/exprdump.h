// Readable one-line dumps of compiled trees and queries, for tests and diagnostics.
#pragma once

#include <string>

class dbExprNode;
class dbCompiledQuery;

// S-expression of a tree, e.g. "(eq.int (self.int4 id) (param.int4))". Constants print
// their value, field loads the field's qualified name, parameters only their kind.
std::string dbDumpExpr(const dbExprNode* expr);

// The condition followed by " start from ...", " follow by ..." and " order by ..." parts,
// e.g. "void order by name asc, value asc"; "<not compiled>" without a tree.
std::string dbDumpQuery(const dbCompiledQuery& query);

// Mnemonic of an opcode, e.g. "eq.int"; "?" beyond the last opcode.
const char* dbOpcodeName(int opcode);
