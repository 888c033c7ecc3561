/*
 * Turns a compiled expression tree, or a whole compiled query, into text. The recursive walk in
 * dump does the main work: it visits a node before its children and appends to one string that
 * dbDumpExpr creates and passes down by reference. dbDumpQuery starts from the dump of the
 * condition tree and then walks the query's linked lists to add the clauses that are present.
 * Opcode names come from a constant table indexed by the opcode itself, so that table and the
 * dbvmCode enum have to change together. The nodes and the query are only read, and nothing is
 * kept from one call to the next.
 */
#include "engine/query/exprdump.h"

#include <charconv>
#include <cstdio>

#include "engine/query/expr.h"
#include "engine/query/query.h"
#include "engine/schema/class.h"

namespace {

// The position in this table is the opcode, so the order must be that of dbvmCode: entry 91 is
// "eq.int" because dbvmEqInt is 91. The array bound makes the compiler reject an extra entry, but
// a missing one leaves a null pointer at the end and two swapped names go unnoticed. An opcode
// inserted in the enum needs its name at the same place here.
const char* const opcodeNames[dbvmOpcodeCount] = {"load.bool",
                                                  "load.int1",
                                                  "load.int2",
                                                  "load.int4",
                                                  "load.int8",
                                                  "load.real4",
                                                  "load.real8",
                                                  "load.string",
                                                  "load.ref",
                                                  "load.array",
                                                  "call.bool",
                                                  "call.int1",
                                                  "call.int2",
                                                  "call.int4",
                                                  "call.int8",
                                                  "call.real4",
                                                  "call.real8",
                                                  "call.string",
                                                  "call.ref",
                                                  "load.raw",
                                                  "self.bool",
                                                  "self.int1",
                                                  "self.int2",
                                                  "self.int4",
                                                  "self.int8",
                                                  "self.real4",
                                                  "self.real8",
                                                  "self.string",
                                                  "self.ref",
                                                  "self.array",
                                                  "selfcall.bool",
                                                  "selfcall.int1",
                                                  "selfcall.int2",
                                                  "selfcall.int4",
                                                  "selfcall.int8",
                                                  "selfcall.real4",
                                                  "selfcall.real8",
                                                  "selfcall.string",
                                                  "selfcall.ref",
                                                  "self.raw",
                                                  "in.bool",
                                                  "in.int1",
                                                  "in.int2",
                                                  "in.int4",
                                                  "in.int8",
                                                  "in.real4",
                                                  "in.real8",
                                                  "in.string",
                                                  "in.ref",
                                                  "in.substring",
                                                  "length",
                                                  "strlen",
                                                  "at",
                                                  "charat",
                                                  "param.bool",
                                                  "param.int1",
                                                  "param.int2",
                                                  "param.int4",
                                                  "param.int8",
                                                  "param.real4",
                                                  "param.real8",
                                                  "param.string",
                                                  "param.stringptr",
                                                  "param.ref",
                                                  "param.refarray",
                                                  "param.refarrayptr",
                                                  "param.raw",
                                                  "param.invalid",
                                                  "true",
                                                  "false",
                                                  "current",
                                                  "first",
                                                  "last",
                                                  "null",
                                                  "int",
                                                  "real",
                                                  "string",
                                                  "or",
                                                  "and",
                                                  "not",
                                                  "isnull",
                                                  "neg.int",
                                                  "add.int",
                                                  "sub.int",
                                                  "mul.int",
                                                  "div.int",
                                                  "and.int",
                                                  "or.int",
                                                  "not.int",
                                                  "abs.int",
                                                  "pow.int",
                                                  "eq.int",
                                                  "ne.int",
                                                  "gt.int",
                                                  "ge.int",
                                                  "lt.int",
                                                  "le.int",
                                                  "between.int",
                                                  "neg.real",
                                                  "add.real",
                                                  "sub.real",
                                                  "mul.real",
                                                  "div.real",
                                                  "abs.real",
                                                  "pow.real",
                                                  "pow.realint",
                                                  "eq.raw",
                                                  "ne.raw",
                                                  "gt.raw",
                                                  "ge.raw",
                                                  "lt.raw",
                                                  "le.raw",
                                                  "between.raw",
                                                  "eq.real",
                                                  "ne.real",
                                                  "gt.real",
                                                  "ge.real",
                                                  "lt.real",
                                                  "le.real",
                                                  "between.real",
                                                  "eq.bool",
                                                  "ne.bool",
                                                  "eq.ref",
                                                  "ne.ref",
                                                  "eq.string",
                                                  "ne.string",
                                                  "gt.string",
                                                  "ge.string",
                                                  "lt.string",
                                                  "le.string",
                                                  "between.string",
                                                  "like",
                                                  "like.escape",
                                                  "upper",
                                                  "lower",
                                                  "int2ref",
                                                  "int2real",
                                                  "real2int",
                                                  "int2string",
                                                  "real2string",
                                                  "concat",
                                                  "deref",
                                                  "exists",
                                                  "var",
                                                  "list",
                                                  "func.int2bool",
                                                  "func.real2bool",
                                                  "func.string2bool",
                                                  "func.int2int",
                                                  "func.real2int",
                                                  "func.string2int",
                                                  "func.int2real",
                                                  "func.real2real",
                                                  "func.string2real",
                                                  "func.int2string",
                                                  "func.real2string",
                                                  "func.string2string",
                                                  "func1.bool",
                                                  "func1.int",
                                                  "func1.real",
                                                  "func1.string",
                                                  "func2.bool",
                                                  "func2.int",
                                                  "func2.real",
                                                  "func2.string",
                                                  "func3.bool",
                                                  "func3.int",
                                                  "func3.real",
                                                  "func3.string",
                                                  "void"};

// Prefers the qualified name and falls back to the plain one when no qualified name is set. The
// null test has to come first because both names are read through the pointer; the FOLLOW BY loop
// passes its field without a test of its own.
const char* fieldName(const dbFieldDescriptor* fd) {
  if (fd == nullptr) return "?";
  return fd->qualifiedName != nullptr ? fd->qualifiedName : fd->name;
}

// Wraps the text in single quotes and doubles each quote inside it, so that the end of the
// constant stays recognisable: it's becomes 'it''s'. The loop stops at the zero byte, so the text
// must be non-null and terminated; an empty text gives ''.
std::string quoted(const char* text) {
  std::string s = "'";
  for (const char* p = text; *p != '\0'; p++) {
    if (*p == '\'') s += '\'';
    s += *p;
  }
  return s + "'";
}

// Without a format argument to_chars writes the shortest digits that read back as the same double,
// whatever the locale: 0.5 gives 0.5 and 1.0 gives just 1. The longest such text has 24
// characters, so 32 bytes are enough.
std::string realText(double value) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  // to_chars writes no terminating zero, so the string is built from the range between buffer and
  // end.
  return ec == std::errc() ? std::string(buffer, end) : "?";
}

// Appends the subtree under e to out and leaves what is already there untouched, which lets the
// recursion share one string. A null node prints as nil, so an absent operand still takes up its
// position among its siblings.
void dump(const dbExprNode* e, std::string& out) {
  if (e == nullptr) {
    out += "nil";
    return;
  }
  int op = e->opcode;
  const char* name = dbOpcodeName(op);
  // Leaves are finished inside this switch. In a constant the operand union holds a value instead
  // of child pointers, so each kind has to be read through its own member. The kind is printed
  // along with the value because the digits alone can be ambiguous: (int 1) and (real 1) differ
  // only in that word.
  switch (op) {
    case dbvmIntConst: out += "(int " + std::to_string(e->intValue) + ")"; return;
    case dbvmRealConst: out += "(real " + realText(e->realValue) + ")"; return;
    case dbvmStringConst: out += "(string " + quoted(e->str.text) + ")"; return;
    // These opcodes carry nothing beyond their name, so they print as a bare word without
    // parentheses, such as true or void.
    case dbvmTrue:
    case dbvmFalse:
    case dbvmCurrent:
    case dbvmFirst:
    case dbvmLast:
    case dbvmNull:
    case dbvmVoid: out += name; return;
    // For a variable aux is its slot. The same number after exists# shows which clause it belongs
    // to, as in (exists#0 ...) with (var#0) inside.
    case dbvmVariable: out += "(var#" + std::to_string(e->aux) + ")"; return;
    default: break;
  }
  out += "(";
  out += name;
  if (op == dbvmExists) out += "#" + std::to_string(e->aux);
  // Here aux is a size in bytes: of the array element for dbvmGetAt, of the raw field for the
  // comparisons 106 to 112. An element access with aux 4 starts with (at/4. The range test relies
  // on the raw comparisons staying contiguous in the enum. For other opcodes reaching this point,
  // such as field loads with their offset, aux is not printed.
  if (op == dbvmGetAt || (op >= dbvmEqBinary && op <= dbvmBetweenBinary)) {
    out += "/" + std::to_string(e->aux);
  }
  // Opcodes 0 to 39 use the ref view of the union, where the field descriptor shares storage with
  // operand[1]. They must therefore stay out of the generic loop below, which would treat a
  // descriptor as a node. The test depends on the loads and method calls being the first 40
  // opcodes.
  if (op <= dbvmLoadSelfRawBinary) {  // field loads: the field, then the base
    if (e->ref.field != nullptr) {
      out += " ";
      out += fieldName(e->ref.field);
    }
    // The operand count is checked first, so the base slot is read only for opcodes that own a
    // subtree there. A null base stands for the current record and is left out, unlike a null
    // operand in the loop below, which prints nil.
    if (e->operandCount() != 0 && e->ref.base != nullptr) {
      out += " ";
      dump(e->ref.base, out);
    }
  } else if (!e->isParameter()) {
    // Parameters never get here: their union holds a recorded address, not children, so they print
    // as their name alone and the dump does not vary with where the variables live. For the
    // remaining opcodes the count limits the loop to slots that really hold subtrees. The entry
    // pointer is not printed, so calls to two different user functions with the same signature and
    // arguments look alike.
    for (int i = 0; i < e->operandCount(); i++) {
      out += " ";
      dump(e->operand[i], out);
    }
  }
  out += ")";
}

}  // namespace

// The argument is an int, so both ends are checked before the table is indexed: 169 gives void,
// while 170 and -1 give a question mark.
const char* dbOpcodeName(int opcode) {
  return opcode >= 0 && opcode < dbvmOpcodeCount ? opcodeNames[opcode] : "?";
}

// A null tree gives nil here, whereas dbDumpQuery tests for a missing tree itself and never passes
// one on.
std::string dbDumpExpr(const dbExprNode* expr) {
  std::string out;
  dump(expr, out);
  return out;
}

// A query without a tree returns at once, so its other clauses are not shown either. A query with
// no condition but a dbvmVoid tree goes on and prints void before its clauses.
std::string dbDumpQuery(const dbCompiledQuery& query) {
  if (query.tree == nullptr) return "<not compiled>";
  std::string out = dbDumpExpr(query.tree);
  // startFrom is used directly as the index, so the entries must follow the numeric values of its
  // enum, and a new start kind needs a text here.
  static const char* const starts[] = {"",          "first",           "last",
                                       "parameter", "parameter array", "parameter array pointer"};
  if (query.startFrom != dbCompiledQuery::StartFromNone) {
    out += " start from ";
    out += starts[query.startFrom];
  }
  if (query.followBy != nullptr) {
    out += " follow by ";
    for (const dbFollowByItem* f = query.followBy; f != nullptr; f = f->next) {
      out += fieldName(f->field);
      // The comma depends on a next item existing, so a single field prints without one and two
      // print as a, b.
      if (f->next != nullptr) out += ", ";
    }
  }
  if (query.orderBy != nullptr) {
    out += " order by ";
    for (const dbOrderByItem* o = query.orderBy; o != nullptr; o = o->next) {
      // A key is either a field or an expression, and expr is looked at only when field is null.
      // Sorting by an array's length in descending order could print as (length (self.array tags))
      // desc.
      out += o->field != nullptr ? fieldName(o->field) : dbDumpExpr(o->expr);
      out += o->ascending ? " asc" : " desc";
      if (o->next != nullptr) out += ", ";
    }
  }
  return out;
}
