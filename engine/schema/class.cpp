/*
 * Builds the run-time description of a record class and compares it with the stored definition.
 * Describers fill field descriptors, which are joined into rings. The table constructor gets the
 * top ring from describe, and layout walks it recursively, assigning stored offsets, qualified
 * names and index lists while threading the data fields onto fieldList. Comparing, matching and
 * writing stored definitions all walk that list. Methods stand at the end of their ring and stay
 * off fieldList, so the destructors free them separately.
 */
#include "engine/schema/class.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/base/symbol.h"
#include "engine/base/words.h"
#include "engine/schema/tablerecord.h"

// Constant-initialised, so static table descriptors in other translation units can link themselves
// in whatever order static construction runs.
dbTableDescriptor* dbTableDescriptor::descriptorListHead = nullptr;

namespace {

// Bytes compare as unsigned values from the lowest address, so a little-endian 256 held in a raw
// field sorts before 1.
int compareBytes(const void* a, const void* b, size_t size) {
  return std::memcmp(a, b, size);
}

char* copyText(const char* a, const char* b = "") {
  const size_t na = std::strlen(a), nb = std::strlen(b);
  char* text = static_cast<char*>(dbHeapAllocate(na + nb + 1));
  std::memcpy(text, a, na);
  std::memcpy(text + na, b, nb + 1);
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Field descriptors

dbFieldDescriptor::dbFieldDescriptor(const char* fieldName)
    : next(this),
      prev(this),
      name(fieldName),
      type(tpStructure),
      memoryType(tpStructure),
      indexKind(0),
      storedOffset(0),
      memoryOffset(0),
      storedSize(0),
      memorySize(0),
      alignment(1),
      memoryAlignment(1),
      comparator(&compareBytes),
      attr(SameLayout) {
  dbSymbolTable::intern(name);
}

// Stored size and alignment start as the memory size, which suits bool, integer and real fields.
// The describers of strings, references, arrays and raw fields replace the alignment, and layout
// computes it for structures.
dbFieldDescriptor::dbFieldDescriptor(const char* fieldName, size_t offset, size_t size,
                                     int32_t kind, const char* inverseName,
                                     dbFieldDescriptor* componentRing)
    : next(this),
      prev(this),
      name(fieldName),
      inverseFieldName(inverseName),
      type(tpStructure),
      memoryType(tpStructure),
      indexKind(kind),
      storedOffset(0),
      memoryOffset(offset),
      components(componentRing),
      storedSize(uint32_t(size)),
      memorySize(size),
      alignment(uint32_t(size)),
      memoryAlignment(size != 0 ? size : 1),
      comparator(&compareBytes),
      attr(0) {
  // Lookups compare name pointers instead of text, so the name has to pass through the symbol
  // table before anyone searches for it.
  dbSymbolTable::intern(name);
  if (inverseFieldName != nullptr) dbSymbolTable::intern(inverseFieldName);
}

// Deletes what only this descriptor owns; data members of structures and array elements are
// on the table's fieldList and go with it.
dbFieldDescriptor::~dbFieldDescriptor() {
  // A method field's type was raised by 10, so it matches neither branch. That matters because
  // layout points its components at the ring it belongs to, which it does not own.
  if (type == tpString) {
    delete components;
  } else if (type == tpStructure && components != nullptr) {
    dbFieldDescriptor* last = components->prev;
    while (last != components && last->method != nullptr) {
      dbFieldDescriptor* before = last->prev;
      delete last;
      last = before;
    }
  }
  delete method;
  dbHeapFree(qualifiedName);
}

dbFieldDescriptor* dbFieldDescriptor::findComponent(const char* internedName) const {
  dbFieldDescriptor* fd = components;
  if (fd == nullptr) return nullptr;
  do {
    if (fd->name == internedName) return fd;
    fd = fd->next;
  } while (fd != components);
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// Describers

namespace {
void setType(dbFieldDescriptor* fd, int32_t type) {
  fd->type = type;
  fd->memoryType = type;
}
}  // namespace

void dbDescribeBoolField(dbFieldDescriptor* fd) {
  setType(fd, tpBool);
}
void dbDescribeInt1Field(dbFieldDescriptor* fd) {
  setType(fd, tpInt1);
}
void dbDescribeInt2Field(dbFieldDescriptor* fd) {
  setType(fd, tpInt2);
}
void dbDescribeInt4Field(dbFieldDescriptor* fd) {
  setType(fd, tpInt4);
}
void dbDescribeInt8Field(dbFieldDescriptor* fd) {
  setType(fd, tpInt8);
}
void dbDescribeReal4Field(dbFieldDescriptor* fd) {
  setType(fd, tpReal4);
}
void dbDescribeReal8Field(dbFieldDescriptor* fd) {
  setType(fd, tpReal8);
}

void dbDescribeStringField(dbFieldDescriptor* fd) {
  setType(fd, tpString);
  fd->storedSize = 8;
  fd->alignment = 4;
  // Layout does not descend into strings, so this descriptor never reaches fieldList and the
  // string field's destructor has to delete it.
  auto* chars = new dbFieldDescriptor("[]");
  setType(chars, tpInt1);
  chars->storedSize = 1;
  chars->memorySize = 1;
  chars->alignment = 1;
  fd->components = chars;
}

void dbDescribeReferenceField(dbFieldDescriptor* fd, dbTableDescriptor* refTable) {
  setType(fd, tpReference);
  fd->storedSize = 4;
  fd->alignment = 4;
  fd->refTable = refTable;
}

void dbDescribeArrayField(dbFieldDescriptor* fd, dbFieldDescriptor* element,
                          dbFieldDescriptor::ArrayBinder binder) {
  setType(fd, tpArray);
  fd->storedSize = 8;
  fd->alignment = 4;
  fd->components = element;
  fd->arrayBinder = binder;
}

void dbDescribeStructField(dbFieldDescriptor* fd, dbFieldDescriptor* members) {
  setType(fd, tpStructure);
  fd->components = members;
}

// Alignment 1 packs raw bytes directly after the preceding field, so a comparator can receive
// addresses of any alignment. The comparator is never left null, because row comparison calls it
// without a test.
void dbDescribeRawField(dbFieldDescriptor* fd, dbFieldDescriptor::Comparator comparator) {
  setType(fd, tpRaw);
  fd->alignment = 1;
  fd->comparator = comparator != nullptr ? comparator : &compareBytes;
}

// Runs after the describer of the result type, whose type code it shifts; arrays, raw fields and
// structures cannot be method results.
void dbDescribeMethodField(dbFieldDescriptor* fd, dbAnyMethodTrampoline* method) {
  dbDescriptorAssert(fd->type <= tpReference, "fd->type <= dbField::tpReference");
  if (fd->type == tpString) {  // a method's text has no stored characters to describe
    // Has to happen before the type changes: afterwards the destructor no longer sees a string,
    // and layout overwrites components.
    delete fd->components;
    fd->components = nullptr;
  }
  fd->type += 10;
  fd->memoryType += 10;
  fd->method = method;
}

// Splices two whole rings in constant time, keeping their order: a, b and c, d become a, b, c, d.
// Both arguments must be ring heads, since the tail is taken from head->prev.
dbFieldDescriptor* dbAppendFieldDescriptor(dbFieldDescriptor* a, dbFieldDescriptor* b) {
  if (a == nullptr) return b;
  if (b == nullptr) return a;
  dbFieldDescriptor* lastA = a->prev;
  dbFieldDescriptor* lastB = b->prev;
  lastA->next = b;
  b->prev = lastA;
  lastB->next = a;
  a->prev = lastB;
  return a;
}

dbFieldDescriptor* dbFieldRing(std::initializer_list<dbFieldDescriptor*> fields) {
  dbFieldDescriptor* ring = nullptr;
  for (dbFieldDescriptor* fd : fields) ring = dbAppendFieldDescriptor(ring, fd);
  return ring;
}

// ---------------------------------------------------------------------------------------
// Table descriptors

dbTableDescriptor::dbTableDescriptor(const char* tableName, dbDatabase* database,
                                     size_t declaredSize, DescribeFunc describeFunc,
                                     dbTableDescriptor* source)
    : name(tableName),
      db(database),
      boundAtConstruction(database != nullptr),
      cloneSource(source),
      describe(describeFunc) {
  if (cloneSource == nullptr) {
    nextDescriptor = descriptorListHead;
    descriptorListHead = this;
  }
  dbInstallSchemaSeams();
  dbSymbolTable::intern(name);
  fieldRing = describe();
  int32_t attr = dbFieldDescriptor::SameLayout;
  if (fieldRing != nullptr) {
    layout(fieldRing, "", sizeof(dbRowHeader),
           dbFieldDescriptor::HashIndexed | dbFieldDescriptor::TreeIndexed, attr);
  }
  memorySize = memoryExtent(fieldRing);
  // Only the end of the last described field is checked. With an int64 at 0 and an int32 at 8 the
  // extent is 12, rounded to 16, so a forgotten int32 at 12 goes unnoticed, while one at 16 makes
  // the class 24 bytes and gives the warning.
  if (memorySize < declaredSize) {
    std::fprintf(stderr, "Warning: may be not all fields of the class '%s' were described\n", name);
  }
  *fieldListTail = nullptr;
}

// The memory size as laid out: the end of the last data field, rounded up to the largest
// member alignment (as the compiler pads the record).
size_t dbTableDescriptor::memoryExtent(dbFieldDescriptor* ring) const {
  if (ring == nullptr) return 0;
  size_t end = 0, align = 1;
  dbFieldDescriptor* fd = ring;
  do {
    if (fd->method != nullptr) break;
    end = std::max(end, fd->memoryOffset + fd->memorySize);
    align = std::max(align, fd->memoryAlignment);
    fd = fd->next;
  } while (fd != ring);
  return size_t(dbRoundUp(end, align));
}

// Places one ring's data fields from fixedSize on and returns their largest stored alignment.
// memoryBase is added to memory offsets to make them comparable with stored offsets. attr works in
// both directions: it brings in ComponentOfArray and carries back whether the ring has varying
// parts and still matches its memory layout.
uint32_t dbTableDescriptor::layout(dbFieldDescriptor* ring, const char* prefix, size_t memoryBase,
                                   int32_t indexMask, int32_t& attr) {
  uint32_t result = 1;
  dbFieldDescriptor* fd = ring;
  do {
    if (fd->method != nullptr) {
      dbDescriptorAssert(fd != ring, "Not empty record");
      for (dbFieldDescriptor* m = fd; m != ring; m = m->next) {
        dbDescriptorAssert(m->method != nullptr, "Methods should be specified after variables");
        m->storedOffset = ring->storedOffset;
        m->components = ring;
        m->ownerTable = this;
        m->qualifiedName = *prefix != 0 ? copyText(prefix, m->name) : copyText(m->name);
        // All data fields of the ring are placed by now, so attr is final for it. This is why
        // methods must come last: the fast form is chosen only when stored and memory layout
        // agree.
        if (attr & dbFieldDescriptor::SameLayout) m->method = m->method->makeFast();
      }
      break;
    }
    if (*prefix != 0) {
      // Nested names grow from the prefix: member x of the structures in array tags becomes
      // tags[].x when the element is named []. Only fields without a prefix count as columns.
      fd->qualifiedName = copyText(prefix, fd->name);
    } else {
      fd->qualifiedName = copyText(fd->name);
      nColumns += 1;
    }
    fd->ownerTable = this;
    // The owner bit is not an index bit: it survives every mask.
    fd->indexKind &= indexMask | dbFieldDescriptor::OwnerReference;
    fd->attr = (attr & dbFieldDescriptor::ComponentOfArray) | dbFieldDescriptor::SameLayout;
    if (fd->inverseFieldName != nullptr) {
      dbDescriptorAssert(!(fd->attr & dbFieldDescriptor::ComponentOfArray) &&
                             (fd->type == tpReference ||
                              (fd->type == tpArray && fd->components->type == tpReference)),
                         "!(attr & dbFieldDescriptor::ComponentOfArray) && (field->type == "
                         "dbField::tpReference || (field->type == dbField::tpArray && "
                         "field->components->type==dbField::tpReference))");
      fd->nextInverseField = inverseRefFields;
      inverseRefFields = fd;
    }
    *fieldListTail = fd;
    fieldListTail = &fd->nextInTable;
    // The number equals the position in fieldList, a parent before its members; stored field
    // entries use the same order.
    fd->fieldNumber = fieldCount++;

    switch (fd->type) {
      case tpString:
        attr = (attr | dbFieldDescriptor::HasVaryingParts) & ~dbFieldDescriptor::SameLayout;
        break;
      case tpArray: {
        // Element offsets count from the start of an element, so the running size is set aside and
        // restored afterwards.
        const uint32_t savedFixedSize = fixedSize;
        fixedSize = 0;
        attr = (attr | dbFieldDescriptor::HasVaryingParts) & ~dbFieldDescriptor::SameLayout;
        // Set after the inverse check, so an array of references can still have an inverse. An
        // index requested on the array itself fails the assertion further down.
        fd->attr |= dbFieldDescriptor::ComponentOfArray;
        layout(fd->components, fd->qualifiedName, 0, 0, fd->attr);
        // Equal member offsets are not enough: elements lie back to back, so a different size
        // would shift every element after the first.
        if (fd->components->storedSize != fd->components->memorySize) {
          fd->attr &= ~dbFieldDescriptor::SameLayout;
        }
        fixedSize = savedFixedSize;
        break;
      }
      case tpStructure: {
        char* memberPrefix = copyText(fd->qualifiedName, ".");
        const uint32_t s = fixedSize;
        // The structure's own index bits serve as the mask: a member asking for hash and tree
        // inside a structure marked hash only gets the hash index. Array elements get mask 0 above
        // and hence no index.
        const uint32_t a = layout(fd->components, memberPrefix, memoryBase + fd->memoryOffset,
                                  fd->indexKind, fd->attr);
        dbHeapFree(memberPrefix);
        fd->alignment = a;
        fd->storedOffset = fd->components->storedOffset;
        attr |= fd->attr & dbFieldDescriptor::HasVaryingParts;
        if (!(fd->attr & dbFieldDescriptor::SameLayout)) attr &= ~dbFieldDescriptor::SameLayout;
        // For an array element s is 0, so this is the stride: an int64 and an int32 take 12 bytes,
        // rounded up to 16.
        fd->storedSize = uint32_t(dbRoundUp(fixedSize - s, a));
        break;
      }
      default: break;
    }
    result = std::max(result, fd->alignment);
    // Members of a structure have already advanced fixedSize, and its tail padding is not
    // reserved. An int32 following such a 12-byte structure is stored at 12 but lies at 16 in
    // memory, which clears SameLayout.
    if (fd->type != tpStructure) {
      fixedSize = uint32_t(dbRoundUp(fixedSize, fd->alignment));
      fd->storedOffset = fixedSize;
      fixedSize += fd->storedSize;
      if (memoryBase + fd->memoryOffset != fd->storedOffset) attr &= ~dbFieldDescriptor::SameLayout;
      if (fd->indexKind & (dbFieldDescriptor::HashIndexed | dbFieldDescriptor::TreeIndexed)) {
        dbDescriptorAssert(!(fd->attr & dbFieldDescriptor::ComponentOfArray),
                           "!(field->attr & dbFieldDescriptor::ComponentOfArray)");
        if (fd->indexKind & dbFieldDescriptor::HashIndexed) {
          fd->nextHashField = hashFields;
          hashFields = fd;
        }
        if (fd->indexKind & dbFieldDescriptor::TreeIndexed) {
          fd->nextTreeField = treeFields;
          treeFields = fd;
        }
      }
    }
    fd = fd->next;
  } while (fd != ring);
  return result;
}

dbTableDescriptor::~dbTableDescriptor() {
  if (cloneSource == nullptr) {
    for (dbTableDescriptor** link = &descriptorListHead; *link != nullptr;
         link = &(*link)->nextDescriptor) {
      if (*link == this) {
        *link = nextDescriptor;
        break;
      }
    }
  }
  if (fieldRing != nullptr) {
    dbFieldDescriptor* last = fieldRing->prev;
    while (last != fieldRing && last->method != nullptr) {
      dbFieldDescriptor* before = last->prev;
      delete last;
      last = before;
    }
  }
  // A structure precedes its members here, so its destructor can still walk the component ring to
  // find its methods.
  for (dbFieldDescriptor* fd = fieldList; fd != nullptr;) {
    dbFieldDescriptor* following = fd->nextInTable;
    delete fd;
    fd = following;
  }
}

// Running describe again gives the clone descriptors of its own. Passing memorySize as the
// declared size keeps the incomplete-class warning from repeating, and passing this keeps the
// clone off the global list. The caller owns the result.
dbTableDescriptor* dbTableDescriptor::clone() {
  return new dbTableDescriptor(name, DETACHED_TABLE, memorySize, describe, this);
}

dbDatabase* dbTableDescriptor::getDatabase() const {
  dbDescriptorAssert(db != DETACHED_TABLE, "db != DETACHED_TABLE");
  return db;
}

dbFieldDescriptor* dbTableDescriptor::findField(const char* internedName) const {
  dbFieldDescriptor* fd = fieldRing;
  if (fd == nullptr) return nullptr;
  // Methods are in the ring too and can be found; members of nested structures cannot.
  do {
    if (fd->name == internedName) return fd;
    fd = fd->next;
  } while (fd != fieldRing);
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// Stored definitions

namespace {

bool textEquals(dbStoredText stored, const char* text) {
  return std::strcmp(stored.text(), text != nullptr ? text : "") == 0;
}

}  // namespace

bool dbTableDescriptor::equalsStored(const uint8_t* record) {
  dbStoredTable r(const_cast<uint8_t*>(record));
  // Equal counts keep the index i below within the stored entries.
  if (r.nColumns() != uint32_t(nColumns) || r.fieldCount() != uint32_t(fieldCount) ||
      r.fixedSize() != fixedSize) {
    return false;
  }
  uint32_t i = 0;
  for (dbFieldDescriptor* fd = fieldList; fd != nullptr; fd = fd->nextInTable, i++) {
    dbStoredField f = r.field(i);
    if (!textEquals(f.name(), fd->qualifiedName) ||
        !textEquals(f.tableName(), fd->refTable != nullptr ? fd->refTable->name : nullptr) ||
        !textEquals(f.inverse(), fd->inverseFieldName) || f.offset() != fd->storedOffset ||
        f.type() != uint32_t(fd->type) || f.size() != fd->storedSize) {
      return false;
    }
    // Index ids are adopted during the comparison, so after a false result the fields before the
    // mismatch already hold the stored ids.
    fd->tTree = f.tTree();
    fd->hashTable = f.hashTable();
  }
  return true;
}

bool dbTableDescriptor::matchStoredFields(uint8_t* record, bool removalAllowed) {
  dbStoredTable r(record);
  const uint32_t storedCount = r.fieldCount();
  // An added field makes the result false even when all stored fields match.
  bool result = storedCount == uint32_t(fieldCount);
  uint32_t matches = 0;
  for (dbFieldDescriptor* fd = fieldList; fd != nullptr; fd = fd->nextInTable) {
    fd->oldType = tpAbsent;
    for (uint32_t i = 0; i < storedCount; i++) {
      dbStoredField f = r.field(i);
      if (!textEquals(f.name(), fd->qualifiedName)) continue;
      const int32_t storedType = int32_t(f.type());
      // Bool, integer and real types convert among each other, strings only to strings, and
      // references only when the target table has the same name. Arrays and later types must keep
      // their type.
      const bool convertible =
          (fd->type == tpReference && storedType == tpReference &&
           textEquals(f.tableName(), fd->refTable != nullptr ? fd->refTable->name : nullptr)) ||
          (fd->type <= tpReal8 && storedType <= tpReal8 && storedType >= 0) ||
          (fd->type == tpString && storedType == tpString) ||
          (fd->type >= tpArray && fd->type == storedType);
      dbDescriptorAssert(convertible, "field can be converted to new format");
      fd->oldType = storedType;
      fd->oldOffset = f.offset();
      fd->oldSize = f.size();
      // A size that alone changes is a change of layout too: a raw field, or an array
      // element (whose size is the stride of the stored elements).
      if (storedType != fd->type || f.offset() != fd->storedOffset || f.size() != fd->storedSize)
        result = false;
      fd->hashTable = 0;
      fd->tTree = 0;
      matches += 1;
      // An index survives only if the field type is unchanged and the class still asks for it. Its
      // id moves out of the stored entry, so an id left there belongs to an index no field took
      // over.
      if (storedType == fd->type) {
        if ((fd->indexKind & dbFieldDescriptor::HashIndexed) && f.hashTable() != 0) {
          fd->hashTable = f.hashTable();
          f.setHashTable(0);
        }
        if ((fd->indexKind & dbFieldDescriptor::TreeIndexed) && f.tTree() != 0) {
          fd->tTree = f.tTree();
          f.setTTree(0);
        }
      }
      break;
    }
  }
  if (!removalAllowed) {
    // Stored a, b, c against a class with a and c gives 2 matches for 3 fields, which fails here.
    dbDescriptorAssert(matches == storedCount, "field can be removed only from empty table");
  }
  return result;
}

size_t dbTableDescriptor::storedSchemaSize() const {
  size_t size = std::strlen(name) + 1;
  for (dbFieldDescriptor* fd = fieldList; fd != nullptr; fd = fd->nextInTable) {
    // The 3 covers the terminators of field name, table name and inverse, as absent names are
    // stored as empty texts. Only text is counted; the fixed table part and the field entries come
    // on top.
    size += std::strlen(fd->qualifiedName) + 3;
    if (fd->inverseFieldName != nullptr) size += std::strlen(fd->inverseFieldName);
    if (fd->refTable != nullptr) size += std::strlen(fd->refTable->name);
  }
  return size;
}

void dbTableDescriptor::storeSchema(uint8_t* record) const {
  dbStoredTable r(record);
  const uint32_t fieldsOffs = dbStoredTable::fieldsOffset;
  // Texts follow the last field entry, and each setter returns the position for the next one.
  // Changing which texts are written means changing storedSchemaSize as well.
  uint32_t textPos = fieldsOffs + dbStoredField::entrySize * uint32_t(fieldCount);
  textPos = r.setName(textPos, name);
  r.setFields(uint32_t(fieldCount), fieldsOffs);
  // The record describes an empty table: writing over one that has rows loses its count and row
  // chain.
  r.setNRows(0);
  r.setNColumns(uint32_t(nColumns));
  r.setFixedSize(fixedSize);
  r.setFirstRow(0);
  r.setLastRow(0);
  uint32_t i = 0;
  for (dbFieldDescriptor* fd = fieldList; fd != nullptr; fd = fd->nextInTable, i++) {
    dbStoredField f = r.field(i);
    textPos = f.setName(textPos, fd->qualifiedName);
    textPos = f.setTableName(textPos, fd->refTable != nullptr ? fd->refTable->name : "");
    textPos = f.setInverse(textPos, fd->inverseFieldName != nullptr ? fd->inverseFieldName : "");
    f.setType(uint32_t(fd->type));
    f.setOffset(fd->storedOffset);
    f.setSize(fd->storedSize);
    f.setHashTable(fd->hashTable);
    f.setTTree(fd->tTree);
  }
}

// A stored index id makes the field indexed that way, also when the class no longer asks for
// it; the field then joins the index list too, so that every row change keeps the index exact.
