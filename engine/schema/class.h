// Table and field descriptors: how an application record class is laid out in memory and in
// the stored rows of the database file, and the declaration form for record classes.
//
// A table class declares its fields once, one line per member:
//
//   class Survey {
//    public:
//     int32_t id;
//     const char* name;
//     const char* value;
//     DB_TABLE_CLASS();
//   };
//   DB_DESCRIBE(Survey,
//     DB_FIELD(id),
//     DB_FIELD(name),
//     DB_FIELD(value));
//   DB_TABLE(Survey);   // defines the static descriptor Survey::dbDescriptor, table "Survey"
//
// A structure type used as a member or array element declares DB_STRUCT_CLASS() and is
// described the same way with DB_DESCRIBE. The field's type code follows from the member's
// C++ type (bool, int8_t/char, int16_t, int32_t, int64_t, float, double, const char*,
// dbReference<T>, dbAnyReference (a reference to no particular table), dbArray<T>, a
// described structure); DB_RAW marks raw bytes. Memory offsets
// and sizes come from the compiler; the stored layout follows the engine's rules.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <type_traits>

#include "engine/base/fatal.h"
#include "engine/base/heap.h"
#include "engine/schema/reference.h"
#include "engine/storage/layout.h"

class dbDatabase;
class dbTableDescriptor;
class dbFieldDescriptor;

// Type codes of fields: the type and memoryType of a descriptor and the stored dbField type.
enum dbFieldType : int32_t {
  tpBool = 0,
  tpInt1 = 1,
  tpInt2 = 2,
  tpInt4 = 3,
  tpInt8 = 4,
  tpReal4 = 5,
  tpReal8 = 6,
  tpString = 7,
  tpReference = 8,
  tpArray = 9,
  tpMethodBool = 10,  // method fields: the result type + 10, up to 18
  tpMethodReference = 18,
  tpStructure = 19,
  tpRaw = 20,
  tpAbsent = 22,  // only as oldType: the stored layout being converted lacks the field
};

// The database of a descriptor that is a template, cloned for each database that opens it.
#define DETACHED_TABLE (reinterpret_cast<dbDatabase*>(intptr_t(-1)))

// Ends the program with "Assertion failed: text" when cond is false (engine/base/fatal.h).
#define dbDescriptorAssert(cond, text) \
  ((cond) ? void(0) : dbAssertionFailed(text, __FILE__, __LINE__))

// ---------------------------------------------------------------------------------------
// Arrays in application records: the element count, the address of the elements and one word
// of the array's own (the capacity it owns; 0 while it is bound to elements it does not own,
// such as the stored elements of a row).
class dbAnyArray {
 public:
  uint32_t length() const { return nElems; }
  const void* base() const { return data; }

 protected:
  friend class dbFieldDescriptor;  // packing reads the elements and rebases their address

  uint32_t nElems = 0;
  void* data = nullptr;
  uint32_t allocated = 0;
};

template <class T>
class dbArray : public dbAnyArray {
 public:
  dbArray() = default;
  dbArray(const T* elements, uint32_t n) { assign(elements, n); }
  dbArray(std::initializer_list<T> list) { assign(list.begin(), uint32_t(list.size())); }
  dbArray(const dbArray& other) : dbAnyArray() { assign(other.get(), other.nElems); }
  dbArray& operator=(const dbArray& other) {
    if (this != &other) {
      dbArray copy(other);
      swap(copy);
    }
    return *this;
  }
  ~dbArray() { release(); }

  const T* get() const { return static_cast<const T*>(data); }
  const T& operator[](uint32_t i) const { return get()[i]; }
  // Makes the array own its elements (copying bound ones) and gives writable access.
  T& at(uint32_t i) {
    own();
    return static_cast<T*>(data)[i];
  }
  void append(const T& value) {
    reserve(nElems + 1);
    new (static_cast<T*>(data) + nElems) T(value);
    nElems += 1;
  }
  // Resizes to n elements; new elements are value-initialised.
  void resize(uint32_t n) {
    reserve(n);
    T* e = static_cast<T*>(data);
    for (uint32_t i = n; i < nElems; i++) e[i].~T();
    for (uint32_t i = nElems; i < n; i++) new (e + i) T();
    nElems = n;
  }
  void clear() { resize(0); }

  // The array binder of a dbArray<T> field: with stored elements (only when their stored
  // layout equals T's) the array refers to them; without, it owns n default elements that
  // unpacking then fills.
  static void bind(void* arrayObject, uint8_t* stored, uint32_t n) {
    auto* a = static_cast<dbArray*>(arrayObject);
    a->release();
    if (stored != nullptr) {
      a->data = stored;
      a->nElems = n;
    } else {
      a->resize(n);
    }
  }

 private:
  void swap(dbArray& other) {
    std::swap(nElems, other.nElems);
    std::swap(data, other.data);
    std::swap(allocated, other.allocated);
  }
  void assign(const T* elements, uint32_t n) {
    reserve(n);
    for (uint32_t i = 0; i < n; i++) new (static_cast<T*>(data) + i) T(elements[i]);
    nElems = n;
  }
  void own() {
    if (allocated == 0 && nElems != 0) reserve(nElems);
  }
  // Ensures owned room for n elements, keeping the present ones.
  void reserve(uint32_t n) {
    if (allocated != 0 && n <= allocated) return;
    uint32_t capacity = allocated != 0 && allocated * 2 > n ? allocated * 2 : n;
    if (capacity == 0) capacity = 1;
    T* fresh = static_cast<T*>(dbHeapAllocate(sizeof(T) * capacity));
    T* old = static_cast<T*>(data);
    for (uint32_t i = 0; i < nElems; i++) new (fresh + i) T(old[i]);
    uint32_t count = nElems;
    release();
    data = fresh;
    allocated = capacity;
    nElems = count;
  }
  void release() {
    if (allocated != 0) {
      T* e = static_cast<T*>(data);
      for (uint32_t i = 0; i < nElems; i++) e[i].~T();
      dbHeapFree(data);
    }
    data = nullptr;
    nElems = 0;
    allocated = 0;
  }
};

// ---------------------------------------------------------------------------------------
// Method fields: a method of a structure type exposed as a read-only field. The trampoline
// calls the method on an object made from the stored row.
class dbAnyMethodTrampoline {
 public:
  explicit dbAnyMethodTrampoline(dbFieldDescriptor* field) : cls(field) {}
  virtual ~dbAnyMethodTrampoline() = default;
  dbAnyMethodTrampoline(const dbAnyMethodTrampoline&) = delete;
  dbAnyMethodTrampoline& operator=(const dbAnyMethodTrampoline&) = delete;

  // Calls the method for the structure stored in row; writes the result (of the method's
  // result type) at result.
  virtual void invoke(uint8_t* row, void* result) = 0;
  // Returns the fast form, which calls the method on the stored bytes directly; deletes this.
  virtual dbAnyMethodTrampoline* makeFast() = 0;

  static void* operator new(size_t size) { return dbHeapAllocate(size); }
  static void operator delete(void* p) { dbHeapFree(p); }

  dbFieldDescriptor* cls;  // the method field
};

// ---------------------------------------------------------------------------------------
class dbFieldDescriptor {
 public:
  enum IndexKind : int32_t { HashIndexed = 1, TreeIndexed = 2, OwnerReference = 8 };
  enum Attributes : int32_t {
    ComponentOfArray = 1,  // an array field, its element, or a field inside the element
    HasVaryingParts = 2,   // contains strings or arrays
    SameLayout = 4,        // the memory layout and the stored layout agree byte for byte
    KeyChanged = 8,        // set during an update while the indexed value changes
  };
  typedef int (*Comparator)(const void* a, const void* b, size_t size);
  typedef void (*ArrayBinder)(void* arrayObject, uint8_t* storedElements, uint32_t n);

  dbFieldDescriptor* next;  // ring of the fields of one level, in describe order
  dbFieldDescriptor* prev;
  dbFieldDescriptor* nextInTable = nullptr;  // the table's fieldList, in layout order
  dbFieldDescriptor* nextHashField = nullptr;
  dbFieldDescriptor* nextTreeField = nullptr;
  dbFieldDescriptor* nextInverseField = nullptr;
  int32_t fieldNumber = 0;  // 0-based position in fieldList

  const char* name;                           // interned
  char* qualifiedName = nullptr;              // owned; what the file stores as the field's name
  dbTableDescriptor* refTable = nullptr;      // referenced table (references, arrays of them)
  dbTableDescriptor* ownerTable = nullptr;    // the table whose layout placed the field
  dbFieldDescriptor* inverseField = nullptr;  // resolved by checkInverseReferences
  const char* inverseFieldName = nullptr;     // interned, or null

  int32_t type;        // stored type code
  int32_t memoryType;  // type code in the application object
  int32_t indexKind;

  uint32_t storedOffset;  // from the row start (header included) or the array element start
  size_t memoryOffset;    // in the application object, structure or array element
  dbFieldDescriptor* components = nullptr;
  oid_t hashTable = 0;  // hash index header, 0 when none
  oid_t tTree = 0;      // T-tree header, 0 when none

  uint32_t storedSize;     // bytes of the stored fixed part
  size_t memorySize;       // bytes in the application object
  uint32_t alignment;      // alignment of the stored fixed part
  size_t memoryAlignment;  // alignment in the application object
  Comparator comparator;
  int32_t attr;

  int32_t oldType = tpAbsent;  // the field in a stored layout being converted
  uint32_t oldOffset = 0;
  uint32_t oldSize = 0;

  dbAnyMethodTrampoline* method = nullptr;  // method fields only; owned
  ArrayBinder arrayBinder = nullptr;        // array fields only

  // Component form: a component such as an array element or a string's characters.
  explicit dbFieldDescriptor(const char* name);
  // Field form: a member at memoryOffset of memorySize bytes.
  dbFieldDescriptor(const char* name, size_t memoryOffset, size_t memorySize, int32_t indexKind,
                    const char* inverseName = nullptr, dbFieldDescriptor* components = nullptr);
  ~dbFieldDescriptor();
  dbFieldDescriptor(const dbFieldDescriptor&) = delete;
  dbFieldDescriptor& operator=(const dbFieldDescriptor&) = delete;

  static void* operator new(size_t size) { return dbHeapAllocate(size); }
  static void operator delete(void* p) { dbHeapFree(p); }

  // A structure field's member named by the interned name, or null.
  dbFieldDescriptor* findComponent(const char* internedName) const;
  bool isMethod() const { return method != nullptr; }

  // Packing between application objects and stored rows. Each walks one ring (a table's
  // top-level ring or a structure's members) and recurses into structures and array
  // elements; a method field ends the walk. Rows are written at storedOffset, objects at
  // memoryOffset. See pack.cpp.

  // The size of obj as a row whose fixed part ends at start.
  static size_t packedSize(dbFieldDescriptor* ring, const void* obj, size_t start);
  // Packs obj into row with the varying part from p on; returns the end of the varying part.
  static size_t packObject(dbFieldDescriptor* ring, uint8_t* row, const void* obj, size_t p);
  // Unpacks row into obj; texts of obj then point into the row.
  static void unpackRecord(dbFieldDescriptor* ring, void* obj, uint8_t* row);
  // Sets KeyChanged on every indexed field whose value differs between row and obj.
  static void markChangedKeys(dbFieldDescriptor* ring, const uint8_t* row, const void* obj);
  // The size of a row in the old layout (oldType, oldOffset, oldSize) converted to this one.
  static size_t convertedSize(dbFieldDescriptor* ring, const uint8_t* oldRow, size_t start);
  // Converts oldRow into newRow, the varying part from p on; returns its end.
  static size_t convertStoredRecord(dbFieldDescriptor* ring, uint8_t* newRow, const uint8_t* oldRow,
                                    size_t p);
  // Row size without the varying part of the left-out field: size enters as the fixed size
  // and leaves as that size; returns the largest offs among the other varying parts.
  static size_t sizeWithoutField(dbFieldDescriptor* ring, const dbFieldDescriptor* leftOut,
                                 const uint8_t* row, size_t& size);
  // Copies oldRow to newRow without the left-out field's data, the varying part from p on.
  static size_t copyRecordWithoutField(dbFieldDescriptor* ring, const dbFieldDescriptor* leftOut,
                                       uint8_t* newRow, const uint8_t* oldRow, size_t p);
  // Moves text and array addresses of obj that point into [oldBase, oldBase + oldSize).
  static void rebasePointers(dbFieldDescriptor* ring, void* obj, const uint8_t* oldBase,
                             size_t oldSize, ptrdiff_t distance);
};

// ---------------------------------------------------------------------------------------
// Describers: set the type of a field-form descriptor.
void dbDescribeBoolField(dbFieldDescriptor* fd);
void dbDescribeInt1Field(dbFieldDescriptor* fd);
void dbDescribeInt2Field(dbFieldDescriptor* fd);
void dbDescribeInt4Field(dbFieldDescriptor* fd);
void dbDescribeInt8Field(dbFieldDescriptor* fd);
void dbDescribeReal4Field(dbFieldDescriptor* fd);
void dbDescribeReal8Field(dbFieldDescriptor* fd);
void dbDescribeStringField(dbFieldDescriptor* fd);
void dbDescribeReferenceField(dbFieldDescriptor* fd, dbTableDescriptor* refTable);
// element: a component-form descriptor already described as the element type, with the
// element's memorySize and memoryAlignment set.
void dbDescribeArrayField(dbFieldDescriptor* fd, dbFieldDescriptor* element,
                          dbFieldDescriptor::ArrayBinder binder);
void dbDescribeStructField(dbFieldDescriptor* fd, dbFieldDescriptor* members);
void dbDescribeRawField(dbFieldDescriptor* fd, dbFieldDescriptor::Comparator comparator = nullptr);
// fd is already described as the method's result type; it becomes a method field.
void dbDescribeMethodField(dbFieldDescriptor* fd, dbAnyMethodTrampoline* method);
// Splices ring b behind the last field of ring a; returns a.
dbFieldDescriptor* dbAppendFieldDescriptor(dbFieldDescriptor* a, dbFieldDescriptor* b);

// ---------------------------------------------------------------------------------------
class dbTableDescriptor {
 public:
  typedef dbFieldDescriptor* (*DescribeFunc)();

  // Builds and lays out the fields. db: null (the first database opened binds it), a database,
  // or DETACHED_TABLE (a template cloned per database). Without a clone source the descriptor
  // goes to the head of the global list.
  dbTableDescriptor(const char* name, dbDatabase* db, size_t declaredSize, DescribeFunc describe,
                    dbTableDescriptor* cloneSource = nullptr);
  ~dbTableDescriptor();
  dbTableDescriptor(const dbTableDescriptor&) = delete;
  dbTableDescriptor& operator=(const dbTableDescriptor&) = delete;

  // A heap copy bound to no database yet (db = DETACHED_TABLE), not on the global list.
  dbTableDescriptor* clone();
  dbDatabase* getDatabase() const;
  // The top-level field with the interned name, or null.
  dbFieldDescriptor* findField(const char* internedName) const;

  // The stored table record is a Metatable row (its address, row header included).
  // Whether record describes this table's layout; copies index ids of equal fields.
  bool equalsStored(const uint8_t* record);
  // Prepares conversion from record's layout (oldType/oldOffset/oldSize of every field) and
  // takes over the stored index ids that still fit, zeroing them in record. True when no
  // stored offset or type changes.
  bool matchStoredFields(uint8_t* record, bool removalAllowed);
  // Bytes of the names that storeSchema writes behind the dbField entries.
  size_t storedSchemaSize() const;
  // Size of the whole stored table record.
  size_t storedRecordSize() const {
    return sizeof(dbTable) + sizeof(dbField) * size_t(fieldCount) + storedSchemaSize();
  }
  // Writes the definition into record (writable, at least storedRecordSize bytes; the row
  // header is left alone).
  void storeSchema(uint8_t* record) const;
  // Resolves and checks the inverse field of every field on inverseRefFields; failures are
  // reported as error 11 of the table's database and the check goes on.
  void checkInverseReferences();

  static dbTableDescriptor* descriptorListHead;  // last constructed first; not locked

  dbTableDescriptor* nextDescriptor = nullptr;  // global list; clones are not on it
  dbTableDescriptor* nextInDatabase = nullptr;  // the database's boundTables
  const char* name;                             // interned
  oid_t tableId = 0;                            // its Metatable row, 0 while unbound
  dbFieldDescriptor* fieldRing = nullptr;
  dbFieldDescriptor* hashFields = nullptr;
  dbFieldDescriptor* treeFields = nullptr;
  dbFieldDescriptor* inverseRefFields = nullptr;
  dbFieldDescriptor* fieldList = nullptr;  // every data field at every level, layout order
  dbFieldDescriptor** fieldListTail = &fieldList;
  dbDatabase* db;
  bool boundAtConstruction;
  size_t memorySize = 0;                     // the application object as laid out
  uint32_t fixedSize = sizeof(dbRowHeader);  // stored fixed part, row header included
  int32_t fieldCount = 0;
  int32_t nColumns = 0;  // top-level data fields
  dbTableDescriptor* cloneSource;
  DescribeFunc describe;

 private:
  uint32_t layout(dbFieldDescriptor* ring, const char* prefix, size_t memoryBase, int32_t indexMask,
                  int32_t& attr);
  size_t memoryExtent(dbFieldDescriptor* ring) const;
};

// ---------------------------------------------------------------------------------------
// The typed describers behind the declaration macros.

template <class T>
concept dbDescribedStruct = requires {
  { T::describeFields() } -> std::same_as<dbFieldDescriptor*>;
};
template <class T>
concept dbTableClass = requires {
  T::dbDescriptor;
};

template <class T>
inline dbTableDescriptor* dbTableOf() {
  return &T::dbDescriptor;
}

template <class T>
struct dbTypeDescriber;

template <>
struct dbTypeDescriber<bool> {
  static void describe(dbFieldDescriptor* fd) { dbDescribeBoolField(fd); }
};
template <>
struct dbTypeDescriber<char> {
  static void describe(dbFieldDescriptor* fd) { dbDescribeInt1Field(fd); }
};
template <>
struct dbTypeDescriber<signed char> {
  static void describe(dbFieldDescriptor* fd) { dbDescribeInt1Field(fd); }
};
template <>
struct dbTypeDescriber<int16_t> {
  static void describe(dbFieldDescriptor* fd) { dbDescribeInt2Field(fd); }
};
template <>
struct dbTypeDescriber<int32_t> {
  static void describe(dbFieldDescriptor* fd) { dbDescribeInt4Field(fd); }
};
template <>
struct dbTypeDescriber<long> {
  static_assert(sizeof(long) == 8);
  static void describe(dbFieldDescriptor* fd) { dbDescribeInt8Field(fd); }
};
template <>
struct dbTypeDescriber<long long> {
  static_assert(sizeof(long long) == 8);
  static void describe(dbFieldDescriptor* fd) { dbDescribeInt8Field(fd); }
};
template <>
struct dbTypeDescriber<float> {
  static void describe(dbFieldDescriptor* fd) { dbDescribeReal4Field(fd); }
};
template <>
struct dbTypeDescriber<double> {
  static void describe(dbFieldDescriptor* fd) { dbDescribeReal8Field(fd); }
};
template <>
struct dbTypeDescriber<const char*> {
  static void describe(dbFieldDescriptor* fd) { dbDescribeStringField(fd); }
};
template <>
struct dbTypeDescriber<char*> {
  static void describe(dbFieldDescriptor* fd) { dbDescribeStringField(fd); }
};
template <>
struct dbTypeDescriber<dbAnyReference> {
  static void describe(dbFieldDescriptor* fd) { dbDescribeReferenceField(fd, nullptr); }
};
template <class T>
struct dbTypeDescriber<dbReference<T>> {
  static void describe(dbFieldDescriptor* fd) { dbDescribeReferenceField(fd, dbTableOf<T>()); }
};
template <class T>
struct dbTypeDescriber<dbArray<T>> {
  static void describe(dbFieldDescriptor* fd);
};
template <class T>
requires dbDescribedStruct<T>
struct dbTypeDescriber<T> {
  static void describe(dbFieldDescriptor* fd) { dbDescribeStructField(fd, T::describeFields()); }
};

template <class T>
void dbTypeDescriber<dbArray<T>>::describe(dbFieldDescriptor* fd) {
  auto* element = new dbFieldDescriptor("[]");
  element->storedSize = uint32_t(sizeof(T));
  element->alignment = uint32_t(alignof(T));
  element->memorySize = sizeof(T);
  element->memoryAlignment = alignof(T);
  dbTypeDescriber<T>::describe(element);
  dbDescribeArrayField(fd, element, &dbArray<T>::bind);
}

// A field-form descriptor for a member of type T, typed by its describer.
template <class T>
dbFieldDescriptor* dbDescribeMember(const char* name, size_t offset, int32_t indexKind,
                                    const char* inverse = nullptr) {
  auto* fd = new dbFieldDescriptor(name, offset, sizeof(T), indexKind, inverse);
  fd->memoryAlignment = alignof(T);
  dbTypeDescriber<T>::describe(fd);
  return fd;
}

template <class T>
dbFieldDescriptor* dbDescribeRawMember(const char* name, size_t offset,
                                       dbFieldDescriptor::Comparator comparator) {
  auto* fd = new dbFieldDescriptor(name, offset, sizeof(T), 0);
  fd->memoryAlignment = alignof(T);
  dbDescribeRawField(fd, comparator);
  return fd;
}

template <class T, class R>
class dbMethodTrampoline : public dbAnyMethodTrampoline {
 public:
  typedef R (T::*Method)() const;
  dbMethodTrampoline(dbFieldDescriptor* field, Method m)
      : dbAnyMethodTrampoline(field), method(m) {}

  // General form: a default object of T is filled from the stored structure.
  void invoke(uint8_t* row, void* result) override {
    T obj;
    dbFieldDescriptor::unpackRecord(cls->components, &obj, row);
    *static_cast<R*>(result) = (obj.*method)();
  }
  dbAnyMethodTrampoline* makeFast() override;

  Method method;
};

template <class T, class R>
class dbMethodFastTrampoline : public dbMethodTrampoline<T, R> {
 public:
  using dbMethodTrampoline<T, R>::dbMethodTrampoline;
  // Fast form: the stored bytes are a valid T (the structure has SameLayout).
  void invoke(uint8_t* row, void* result) override {
    const T* obj = reinterpret_cast<const T*>(row + this->cls->storedOffset);
    // A local copy: g++ 12 miscompiles ->* applied to this->member in a template.
    const typename dbMethodTrampoline<T, R>::Method m = this->method;
    *static_cast<R*>(result) = (obj->*m)();
  }
};

template <class T, class R>
dbAnyMethodTrampoline* dbMethodTrampoline<T, R>::makeFast() {
  auto* fast = new dbMethodFastTrampoline<T, R>(cls, method);
  delete this;
  return fast;
}

template <class T, class R>
dbFieldDescriptor* dbDescribeMethod(const char* name, R (T::*method)() const) {
  auto* fd = new dbFieldDescriptor(name, 0, 0, 0);
  dbTypeDescriber<R>::describe(fd);
  dbDescribeMethodField(fd, new dbMethodTrampoline<T, R>(fd, method));
  return fd;
}

// Splices the given rings into one, in order.
dbFieldDescriptor* dbFieldRing(std::initializer_list<dbFieldDescriptor*> fields);

// Installs the stored schema's seams of the storage layer (dbStorageSeams::schema), so that
// open binds the table descriptors and close unbinds them. Every descriptor's constructor
// calls it (the first call installs), so a program that declares a table always has them.
void dbInstallSchemaSeams();

// ---------------------------------------------------------------------------------------
// Declaration macros.

// Inside a table class: its describe function and its static descriptor.
#define DB_TABLE_CLASS()                      \
  static dbFieldDescriptor* describeFields(); \
  static dbTableDescriptor dbDescriptor
// Inside a structure type used in records.
#define DB_STRUCT_CLASS() static dbFieldDescriptor* describeFields()

// Defines Class::describeFields from one field line per member.
#define DB_DESCRIBE(Class, ...)                \
  dbFieldDescriptor* Class::describeFields() { \
    using dbSelf = Class;                      \
    return dbFieldRing({__VA_ARGS__});         \
  }                                            \
  static_assert(true)

// Defines the static descriptor of table class Class, named like the class, bound to the
// first database that opens it; DB_TABLE_IN names the database (or DETACHED_TABLE).
#define DB_TABLE(Class) \
  dbTableDescriptor Class::dbDescriptor(#Class, nullptr, sizeof(Class), &Class::describeFields)
#define DB_TABLE_IN(Class, database) \
  dbTableDescriptor Class::dbDescriptor(#Class, database, sizeof(Class), &Class::describeFields)

#define dbMemberType(member) std::remove_cv_t<decltype(dbSelf::member)>

// A member field; its type code follows from its C++ type.
#define DB_FIELD(member) \
  dbDescribeMember<dbMemberType(member)>(#member, offsetof(dbSelf, member), 0)
// A member with an index: kind is dbFieldDescriptor::HashIndexed and/or TreeIndexed.
#define DB_KEY(member, kind) \
  dbDescribeMember<dbMemberType(member)>(#member, offsetof(dbSelf, member), kind)
// A reference (or array of references) whose referenced rows point back through the field
// named inverse; DB_OWNER also removes a referenced row that loses its last referrer.
#define DB_RELATION(member, inverse) \
  dbDescribeMember<dbMemberType(member)>(#member, offsetof(dbSelf, member), 0, #inverse)
#define DB_OWNER(member, inverse)                                           \
  dbDescribeMember<dbMemberType(member)>(#member, offsetof(dbSelf, member), \
                                         dbFieldDescriptor::OwnerReference, #inverse)
// Raw bytes, compared with memcmp or the given comparator.
#define DB_RAW(member) \
  dbDescribeRawMember<dbMemberType(member)>(#member, offsetof(dbSelf, member), nullptr)
#define DB_RAW_CMP(member, comparator) \
  dbDescribeRawMember<dbMemberType(member)>(#member, offsetof(dbSelf, member), comparator)
// A method field of a structure: R method() const, after every data field.
#define DB_METHOD(method) dbDescribeMethod(#method, &dbSelf::method)
