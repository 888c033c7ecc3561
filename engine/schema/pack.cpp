// Record packing: application objects to stored rows and back, conversion of rows stored in
// an older layout, and copies of a row without one field's data.
//
// Every walk goes over one ring of field descriptors and stops at the first method field. A
// "frame" is the row, or an array element inside it: the stored offsets of a ring count from
// its frame, and so do the offs words of its strings and arrays. Varying parts are written
// in one forward pass: a string's bytes, or an array's element fixed parts followed by each
// element's own varying parts. The size functions walk exactly as their writers do, so a row
// buffer sized by them always fits.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/base/words.h"
#include "engine/schema/class.h"

namespace {

// Returns the object's own pointer, which may be null; the callers that read the text treat null
// as an empty string.
const char* textAt(const void* obj, const dbFieldDescriptor* fd) {
  const char* text;
  std::memcpy(&text, static_cast<const uint8_t*>(obj) + fd->memoryOffset, sizeof text);
  return text;
}

// Drops const so that one helper serves both the readers and unpackRecord, which rebinds the array
// it gets.
dbAnyArray* arrayAt(const void* obj, const dbFieldDescriptor* fd) {
  return reinterpret_cast<dbAnyArray*>(const_cast<uint8_t*>(static_cast<const uint8_t*>(obj)) +
                                       fd->memoryOffset);
}

// Bytes of the fixed part of a scalar type in memory and in the row.
size_t scalarSize(int32_t type) {
  switch (type) {
    case tpBool:
    case tpInt1: return 1;
    case tpInt2: return 2;
    case tpInt4:
    case tpReal4:
    case tpReference: return 4;
    case tpInt8:
    case tpReal8: return 8;
    // Strings, arrays, structures and raw fields have no scalar size; the walkers handle them in
    // cases of their own.
    default: return 0;
  }
}

// The fixed part of both types is a pair of 32-bit words: the element count (for a string its
// bytes with the terminator), then offs.
bool isVarying(const dbFieldDescriptor* fd) {
  return fd->type == tpString || fd->type == tpArray;
}

// The element of a string (its characters) or array.
const dbFieldDescriptor* elementOf(const dbFieldDescriptor* fd) {
  return fd->components;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Packing

size_t dbFieldDescriptor::packedSize(dbFieldDescriptor* ring, const void* obj, size_t n) {
  // n is the end of the row so far, counted from the current frame, and the result is the new end.
  // Fixed parts are not added here, so the caller's first n must already cover them.
  const uint8_t* o = static_cast<const uint8_t*>(obj);
  dbFieldDescriptor* fd = ring;
  do {
    if (fd->method != nullptr) break;
    switch (fd->memoryType) {
      case tpString: {
        const char* text = textAt(o, fd);
        // A null string still takes one byte, the terminator that packObject writes for it. With n
        // = 16, "abc" moves the end to 20 and null moves it to 17.
        n += text != nullptr ? std::strlen(text) + 1 : 1;
        break;
      }
      case tpArray: {
        const dbAnyArray* arr = arrayAt(o, fd);
        dbFieldDescriptor* elem = fd->components;
        // Rounded even when the array is empty, because packObject rounds there too; skipping it
        // on one side would shift all that follows.
        n = dbRoundUp(n, elem->alignment);
        const size_t start = n;
        n += size_t(arr->length()) * elem->storedSize;
        if (fd->attr & HasVaryingParts) {
          const uint8_t* elements = static_cast<const uint8_t*>(arr->base());
          for (uint32_t k = 0; k < arr->length(); k++) {
            const size_t frame = start + size_t(k) * elem->storedSize;
            // The recursion counts from the element's frame, so the end is made relative and then
            // absolute again. With start 24 and two 8-byte elements n is 40; element 0 gets 16, a
            // 3-byte string makes it 19, and n becomes 43. Element 1 has frame 32 and gets 11.
            n = frame + packedSize(elem, elements + size_t(k) * elem->memorySize, n - frame);
          }
        }
        break;
      }
      case tpStructure:
        // The object pointer moves to the structure but n does not change its base: stored offsets
        // inside a structure count from the enclosing frame, memory offsets from the structure
        // itself.
        if (fd->attr & HasVaryingParts) n = packedSize(fd->components, o + fd->memoryOffset, n);
        break;
      default: break;
    }
    fd = fd->next;
  } while (fd != ring);
  return n;
}

// p is the first free byte of the row, counted from the frame that row points at; the result is
// the next free one. It must start beyond the fixed parts, or varying data would overwrite them.
size_t dbFieldDescriptor::packObject(dbFieldDescriptor* ring, uint8_t* row, const void* obj,
                                     size_t p) {
  const uint8_t* o = static_cast<const uint8_t*>(obj);
  dbFieldDescriptor* fd = ring;
  do {
    if (fd->method != nullptr) break;
    uint8_t* dst = row + fd->storedOffset;
    switch (fd->memoryType) {
      case tpString: {
        const char* text = textAt(o, fd);
        const size_t size = text != nullptr ? std::strlen(text) + 1 : 1;
        if (text != nullptr) {
          std::memcpy(row + p, text, size);
        } else {
          // Null is stored as an empty string, so unpackRecord gives back a pointer to "" and not
          // null.
          row[p] = 0;
        }
        dbStore32(dst, uint32_t(size));
        dbStore32(dst + 4, uint32_t(p));
        p += size;
        break;
      }
      case tpArray: {
        const dbAnyArray* arr = arrayAt(o, fd);
        dbFieldDescriptor* elem = fd->components;
        const uint32_t count = arr->length();
        p = dbRoundUp(p, elem->alignment);
        dbStore32(dst, count);
        dbStore32(dst + 4, uint32_t(p));
        const size_t start = p;
        // Reserves the fixed parts of all elements first; whatever varying data the elements have
        // then goes behind the last of them.
        p += size_t(count) * elem->storedSize;
        if (count != 0) {
          const uint8_t* elements = static_cast<const uint8_t*>(arr->base());
          // With SameLayout the elements have the same bytes in memory and in the row, so one copy
          // does for all of them. Otherwise each one is packed into a frame of its own.
          if (fd->attr & SameLayout) {
            std::memcpy(row + start, elements, size_t(count) * elem->storedSize);
          } else {
            for (uint32_t k = 0; k < count; k++) {
              const size_t frame = start + size_t(k) * elem->storedSize;
              p = frame +
                  packObject(elem, row + frame, elements + size_t(k) * elem->memorySize, p - frame);
            }
          }
        }
        break;
      }
      // row is passed on unchanged because the components' stored offsets already count from this
      // frame.
      case tpStructure: p = packObject(fd->components, row, o + fd->memoryOffset, p); break;
      case tpRaw: std::memcpy(dst, o + fd->memoryOffset, fd->storedSize); break;
      default: std::memcpy(dst, o + fd->memoryOffset, scalarSize(fd->memoryType)); break;
    }
    fd = fd->next;
  } while (fd != ring);
  return p;
}

// Strings are not copied: the object ends up pointing into row, so it can be used only while the
// row stays where it is. rebasePointers corrects such pointers after a move of the mapping.
void dbFieldDescriptor::unpackRecord(dbFieldDescriptor* ring, void* obj, uint8_t* row) {
  uint8_t* o = static_cast<uint8_t*>(obj);
  dbFieldDescriptor* fd = ring;
  do {
    if (fd->method != nullptr) break;
    const uint8_t* src = row + fd->storedOffset;
    switch (fd->memoryType) {
      case tpString: {
        const char* text = reinterpret_cast<const char*>(row + dbLoad32(src + 4));
        std::memcpy(o + fd->memoryOffset, &text, sizeof text);
        break;
      }
      case tpArray: {
        dbAnyArray* arr = arrayAt(o, fd);
        dbFieldDescriptor* elem = fd->components;
        const uint32_t count = dbLoad32(src);
        uint8_t* stored = row + dbLoad32(src + 4);
        if (fd->attr & SameLayout) {
          // The binder is handed the address of the elements in the row, which needs no
          // conversion.
          fd->arrayBinder(arr, stored, count);
        } else {
          // Memory and row layouts differ here, so the binder gets no data and has to leave room
          // for count elements in arr->data; the loop fills them one by one, each with its stored
          // element as the frame.
          fd->arrayBinder(arr, nullptr, count);
          uint8_t* elements = static_cast<uint8_t*>(arr->data);
          for (uint32_t k = 0; k < count; k++) {
            unpackRecord(elem, elements + size_t(k) * elem->memorySize,
                         stored + size_t(k) * elem->storedSize);
          }
        }
        break;
      }
      case tpStructure: unpackRecord(fd->components, o + fd->memoryOffset, row); break;
      case tpRaw: std::memcpy(o + fd->memoryOffset, src, fd->storedSize); break;
      default: std::memcpy(o + fd->memoryOffset, src, scalarSize(fd->memoryType)); break;
    }
    fd = fd->next;
  } while (fd != ring);
}

namespace {

// Whether the indexed value of fd differs between the stored row and the object.
bool keyDiffers(const dbFieldDescriptor* fd, const uint8_t* row, const uint8_t* o) {
  // The row is read through the stored offset and the object through the memory offset; dbLoadAs
  // fetches both sides from plain byte addresses.
  const uint8_t* stored = row + fd->storedOffset;
  const uint8_t* mem = o + fd->memoryOffset;
  switch (fd->memoryType) {
    case tpBool:
    case tpInt1: return *stored != *mem;
    case tpInt2: return dbLoadAs<int16_t>(stored) != dbLoadAs<int16_t>(mem);
    case tpInt4:
    case tpReference: return dbLoadAs<int32_t>(stored) != dbLoadAs<int32_t>(mem);
    case tpInt8: return dbLoadAs<int64_t>(stored) != dbLoadAs<int64_t>(mem);
    // Reals are compared by value: 0.0 and -0.0 count as equal, while a NaN differs even from
    // itself and so marks the key as changed.
    case tpReal4: return dbLoadAs<float>(stored) != dbLoadAs<float>(mem);
    case tpReal8: return dbLoadAs<double>(stored) != dbLoadAs<double>(mem);
    case tpString: {
      const char* text = textAt(o, fd);
      // A null string equals a stored empty one, in line with how packObject stores null.
      return std::strcmp(reinterpret_cast<const char*>(row + dbLoad32(stored + 4)),
                         text != nullptr ? text : "") != 0;
    }
    case tpRaw: return std::memcmp(stored, mem, fd->storedSize) != 0;
    // Arrays end up here and are reported as unchanged.
    default: return false;
  }
}

}  // namespace

// Must run while row still holds the old values, before the object is packed over them. It sets
// KeyChanged in the shared descriptors and does not clear it, so marks from an earlier call remain
// until something else resets them.
void dbFieldDescriptor::markChangedKeys(dbFieldDescriptor* ring, const uint8_t* row,
                                        const void* obj) {
  const uint8_t* o = static_cast<const uint8_t*>(obj);
  dbFieldDescriptor* fd = ring;
  do {
    if (fd->method != nullptr) break;
    if (fd->indexKind & (HashIndexed | TreeIndexed)) {
      // A structure is entered only if its own indexKind has an index bit; the mark then goes on
      // the component, not on the structure.
      if (fd->memoryType == tpStructure) {
        markChangedKeys(fd->components, row, o + fd->memoryOffset);
      } else if (keyDiffers(fd, row, o)) {
        fd->attr |= KeyChanged;
      }
    }
    fd = fd->next;
  } while (fd != ring);
}

// ---------------------------------------------------------------------------------------
// Conversion from an older stored layout

namespace {

// Relies on the numeric type codes forming one unbroken run from tpBool to tpReal8.
bool isNumeric(int32_t type) {
  return type >= tpBool && type <= tpReal8;
}

// The old value as a wide integer (isReal false) or as a real (isReal true).
struct OldNumber {
  bool isReal;
  int64_t i;
  double r;
};

// Any type not listed is read as an 8-byte double, so callers must test isNumeric first.
OldNumber readOldNumber(const uint8_t* p, int32_t type) {
  switch (type) {
    // Any non-zero byte counts as true and is normalised to 1.
    case tpBool: return {false, *p != 0 ? 1 : 0, 0};
    case tpInt1: return {false, dbLoadAs<int8_t>(p), 0};
    case tpInt2: return {false, dbLoadAs<int16_t>(p), 0};
    case tpInt4: return {false, dbLoadAs<int32_t>(p), 0};
    case tpInt8: return {false, dbLoadAs<int64_t>(p), 0};
    case tpReal4: return {true, 0, dbLoadAs<float>(p)};
    default: return {true, 0, dbLoadAs<double>(p)};
  }
}

// A real truncated toward zero and saturated at the limits of Int; NaN gives 0.
template <class Int>
Int saturate(double r) {
  // NaN fails both range tests below and would reach the cast, whose result is then undefined.
  if (std::isnan(r)) return 0;
  if (r <= double(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
  // max() of int64 is not exact as a double: compare with 2^63, the first value beyond it.
  if (r >= -double(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::max();
  // r now lies strictly between the bounds tested, so the cast is defined. For int8_t, 127.9 gives
  // 127 and -3.7 gives -3, while 128.0 has already been turned into 127.
  return Int(r);
}

// Narrowing an integer wraps where narrowing a real saturates: into int8_t, the integer 300
// becomes 44 (300 - 256) but the real 300.0 becomes 127.
template <class Int>
void storeInteger(uint8_t* dst, const OldNumber& v) {
  // Integers keep their low bytes; reals are truncated toward zero and saturated.
  Int out = v.isReal ? saturate<Int>(v.r) : Int(uint64_t(v.i));
  std::memcpy(dst, &out, sizeof out);
}

void convertNumber(uint8_t* dst, int32_t type, const OldNumber& v) {
  switch (type) {
    // Tested against zero and not cut to its low byte, which would turn 256 into false. A NaN
    // counts as true.
    case tpBool: *dst = (v.isReal ? v.r != 0.0 : v.i != 0) ? 1 : 0; break;
    case tpInt1: storeInteger<int8_t>(dst, v); break;
    case tpInt2: storeInteger<int16_t>(dst, v); break;
    case tpInt4: storeInteger<int32_t>(dst, v); break;
    case tpInt8: storeInteger<int64_t>(dst, v); break;
    case tpReal4: {
      double d = v.isReal ? v.r : double(v.i);
      float f;
      // NaN comes first because it fails both comparisons below. Those keep values beyond the
      // range of float away from the cast, which is undefined for them, and turn them into
      // infinities.
      if (std::isnan(d)) {
        f = std::numeric_limits<float>::quiet_NaN();
      } else if (d > std::numeric_limits<float>::max()) {
        f = std::numeric_limits<float>::infinity();
      } else if (d < -std::numeric_limits<float>::max()) {
        f = -std::numeric_limits<float>::infinity();
      } else {
        f = float(d);
      }
      std::memcpy(dst, &f, sizeof f);
      break;
    }
    case tpReal8: {
      double d = v.isReal ? v.r : double(v.i);
      std::memcpy(dst, &d, sizeof d);
      break;
    }
  }
}

}  // namespace

// Works on fd->type, the stored type, since both sides are rows and no object is involved. n has
// the same meaning as in packedSize, measured in the new layout.
size_t dbFieldDescriptor::convertedSize(dbFieldDescriptor* ring, const uint8_t* oldRow, size_t n) {
  dbFieldDescriptor* fd = ring;
  do {
    if (fd->method != nullptr) break;
    switch (fd->type) {
      // The old size word already includes the terminator; a string the old layout lacked becomes
      // a lone terminator.
      case tpString: n += fd->oldType == tpAbsent ? 1 : dbLoad32(oldRow + fd->oldOffset); break;
      case tpArray: {
        // No rounding either: convertStoredRecord leaves p alone for an absent array.
        if (fd->oldType == tpAbsent) break;
        dbFieldDescriptor* elem = fd->components;
        // If the old elements have nothing that matches the new element type, the array becomes
        // empty. convertStoredRecord makes the same choice.
        const uint32_t count = elem->oldType == tpAbsent ? 0 : dbLoad32(oldRow + fd->oldOffset);
        const uint8_t* oldElements = oldRow + dbLoad32(oldRow + fd->oldOffset + 4);
        n = dbRoundUp(n, elem->alignment);
        const size_t start = n;
        n += size_t(count) * elem->storedSize;
        if (fd->attr & HasVaryingParts) {
          for (uint32_t k = 0; k < count; k++) {
            const size_t frame = start + size_t(k) * elem->storedSize;
            // Two strides are at work: old elements lie oldSize apart and new ones storedSize
            // apart.
            n = frame + convertedSize(elem, oldElements + size_t(k) * elem->oldSize, n - frame);
          }
        }
        break;
      }
      case tpStructure:
        if (fd->attr & HasVaryingParts) n = convertedSize(fd->components, oldRow, n);
        break;
      default: break;
    }
    fd = fd->next;
  } while (fd != ring);
  return n;
}

// Reads through oldOffset and writes through storedOffset, so the rows must be separate buffers.
// Fields with oldType tpAbsent get a zero or empty value.
size_t dbFieldDescriptor::convertStoredRecord(dbFieldDescriptor* ring, uint8_t* newRow,
                                              const uint8_t* oldRow, size_t p) {
  dbFieldDescriptor* fd = ring;
  do {
    if (fd->method != nullptr) break;
    uint8_t* dst = newRow + fd->storedOffset;
    const uint8_t* src = oldRow + fd->oldOffset;
    const bool absent = fd->oldType == tpAbsent;
    switch (fd->type) {
      case tpBool:
      case tpInt1:
      case tpInt2:
      case tpInt4:
      case tpInt8:
      case tpReal4:
      case tpReal8:
        if (isNumeric(fd->oldType)) {
          convertNumber(dst, fd->type, readOldNumber(src, fd->oldType));
        } else {
          // Covers an absent field as well as an old one that was not a number.
          std::memset(dst, 0, scalarSize(fd->type));
        }
        break;
      case tpString:
        if (absent) {
          dbStore32(dst, 1);
          dbStore32(dst + 4, uint32_t(p));
          newRow[p] = 0;
          p += 1;
        } else {
          // The size includes the terminator, so the copied text stays terminated.
          const uint32_t size = dbLoad32(src);
          dbStore32(dst, size);
          dbStore32(dst + 4, uint32_t(p));
          std::memcpy(newRow + p, oldRow + dbLoad32(src + 4), size);
          p += size;
        }
        break;
      case tpReference: dbStore32(dst, absent ? 0 : dbLoad32(src)); break;
      case tpArray: {
        dbFieldDescriptor* elem = fd->components;
        if (absent) {
          dbStore32(dst, 0);
          dbStore32(dst + 4, 0);
          break;
        }
        const uint32_t count = elem->oldType == tpAbsent ? 0 : dbLoad32(src);
        const uint8_t* oldElements = oldRow + dbLoad32(src + 4);
        p = dbRoundUp(p, elem->alignment);
        dbStore32(dst, count);
        dbStore32(dst + 4, uint32_t(p));
        const size_t start = p;
        p += size_t(count) * elem->storedSize;
        // Runs for elements without varying parts too: their fixed fields may have changed type,
        // size or position, so a block copy would not do.
        for (uint32_t k = 0; k < count; k++) {
          const size_t frame = start + size_t(k) * elem->storedSize;
          p = frame + convertStoredRecord(elem, newRow + frame,
                                          oldElements + size_t(k) * elem->oldSize, p - frame);
        }
        break;
      }
      // Called even without varying parts, unlike in convertedSize, because the fixed components
      // must be converted as well. Both rows keep their base.
      case tpStructure: p = convertStoredRecord(fd->components, newRow, oldRow, p); break;
      case tpRaw:
        // Cleared first so that a grown field has a defined tail: from 4 to 8 bytes, four are
        // copied and four stay zero. From 8 to 4, the last four are dropped.
        std::memset(dst, 0, fd->storedSize);
        if (fd->oldType == tpRaw) std::memcpy(dst, src, std::min(fd->oldSize, fd->storedSize));
        break;
      default: break;
    }
    fd = fd->next;
  } while (fd != ring);
  return p;
}

// ---------------------------------------------------------------------------------------
// Copies without one field's varying part (growing an inverse reference array)

size_t dbFieldDescriptor::sizeWithoutField(dbFieldDescriptor* ring,
                                           const dbFieldDescriptor* leftOut, const uint8_t* row,
                                           size_t& s) {
  // Two results come out of one walk: s grows to the end the copy will have, and m is the largest
  // offs in the present row among the non-empty varying fields that stay. m is 0 if there are
  // none.
  size_t m = 0;
  dbFieldDescriptor* fd = ring;
  do {
    if (fd->method != nullptr) break;
    // The field is recognised by its descriptor's address, so it is found at any depth, and inside
    // an array it is left out of each element.
    if (fd != leftOut) {
      if (isVarying(fd)) {
        const uint8_t* pair = row + fd->storedOffset;
        const uint32_t n = dbLoad32(pair), offs = dbLoad32(pair + 4);
        const dbFieldDescriptor* elem = elementOf(fd);
        // An empty field has no data at its offs, which may be 0 or just an old end position, so
        // it must not raise m.
        if (n != 0) m = std::max<size_t>(m, offs);
        s = dbRoundUp(s, elem->alignment);
        const size_t start = s;
        s += size_t(n) * elem->storedSize;
        if (fd->type == tpArray && (fd->attr & HasVaryingParts)) {
          for (uint32_t k = 0; k < n; k++) {
            const size_t frame = start + size_t(k) * elem->storedSize;
            // The element's place in the present row, while frame is its place in the copy; the
            // two part once earlier data is left out. With offs 40 and 8-byte elements, element 1
            // is at 48, and an inner offs of 12 means position 60.
            const size_t oldFrame = offs + size_t(k) * elem->storedSize;
            // s is passed by reference, so a copy relative to the frame goes in and is made
            // absolute again afterwards.
            size_t rel = s - frame;
            const size_t inner = sizeWithoutField(fd->components, leftOut, row + oldFrame, rel);
            s = frame + rel;
            // The largest offs as a position in the row, not in the element.
            if (inner != 0) m = std::max(m, oldFrame + inner);
          }
        }
      } else if (fd->type == tpStructure && (fd->attr & HasVaryingParts)) {
        // A structure shares its parent's frame, so neither s nor the result needs shifting.
        m = std::max(m, sizeWithoutField(fd->components, leftOut, row, s));
      }
    }
    fd = fd->next;
  } while (fd != ring);
  return m;
}

// Must advance p exactly as sizeWithoutField advances s, or the copy would outgrow the size
// computed for it.
size_t dbFieldDescriptor::copyRecordWithoutField(dbFieldDescriptor* ring,
                                                 const dbFieldDescriptor* leftOut, uint8_t* newRow,
                                                 const uint8_t* oldRow, size_t p) {
  dbFieldDescriptor* fd = ring;
  do {
    if (fd->method != nullptr) break;
    // The count and offs words of the field left out are not written in newRow either; filling
    // them in is up to the caller.
    if (fd != leftOut) {
      uint8_t* dst = newRow + fd->storedOffset;
      const uint8_t* src = oldRow + fd->storedOffset;
      if (isVarying(fd)) {
        // Both words are loaded before dst is written, so they hold even when dst and src are the
        // same bytes.
        const uint32_t n = dbLoad32(src), offs = dbLoad32(src + 4);
        const dbFieldDescriptor* elem = elementOf(fd);
        p = dbRoundUp(p, elem->alignment);
        dbStore32(dst, n);
        dbStore32(dst + 4, uint32_t(p));
        const size_t start = p;
        p += size_t(n) * elem->storedSize;
        if (fd->type == tpArray && (fd->attr & HasVaryingParts)) {
          for (uint32_t k = 0; k < n; k++) {
            const size_t frame = start + size_t(k) * elem->storedSize;
            // The recursion copies the elements' fixed fields as well as their varying data,
            // because the offs words inside them have to be computed anew.
            p = frame + copyRecordWithoutField(fd->components, leftOut, newRow + frame,
                                               oldRow + offs + size_t(k) * elem->storedSize,
                                               p - frame);
          }
        } else {
          // memmove allows the two ranges to overlap, as they can when both rows share a buffer.
          // Strings take this path too, with their characters as elements.
          std::memmove(newRow + start, oldRow + offs, size_t(n) * elem->storedSize);
        }
      } else if (fd->type == tpStructure && (fd->attr & HasVaryingParts)) {
        p = copyRecordWithoutField(fd->components, leftOut, newRow, oldRow, p);
      } else {
        // Also takes structures without varying parts, which hold no offs and can be moved whole.
        std::memmove(dst, src, fd->storedSize);
      }
    }
    fd = fd->next;
  } while (fd != ring);
  return p;
}

// ---------------------------------------------------------------------------------------

void dbFieldDescriptor::rebasePointers(dbFieldDescriptor* ring, void* obj, const uint8_t* oldBase,
                                       size_t oldSize, ptrdiff_t distance) {
  uint8_t* o = static_cast<uint8_t*>(obj);
  auto inOldMapping = [&](const void* a) {
    // One unsigned comparison checks both ends. With base 1000 and size 100, address 1050 gives 50
    // and is inside, 1100 gives 100 and is outside, and 990 wraps to a huge number and is outside,
    // as is null.
    return uintptr_t(a) - uintptr_t(oldBase) < oldSize;  // [oldBase, oldBase + oldSize)
  };
  dbFieldDescriptor* fd = ring;
  do {
    if (fd->method != nullptr) break;
    switch (fd->type) {
      case tpString: {
        const char* text = textAt(o, fd);
        // Text the application set itself lies outside the old mapping and keeps its address.
        if (inOldMapping(text)) {
          text += distance;
          std::memcpy(o + fd->memoryOffset, &text, sizeof text);
        }
        break;
      }
      case tpArray: {
        dbAnyArray* arr = arrayAt(o, fd);
        // Elements inside the mapping are the row's own bytes, so moving data is enough. An array
        // in other memory stays put, but its elements may hold pointers into the mapping and are
        // walked one by one.
        if (inOldMapping(arr->data)) {
          arr->data = static_cast<uint8_t*>(arr->data) + distance;
        } else if (fd->attr & HasVaryingParts) {
          dbFieldDescriptor* elem = fd->components;
          for (uint32_t k = 0; k < arr->length(); k++) {
            rebasePointers(elem, static_cast<uint8_t*>(arr->data) + size_t(k) * elem->memorySize,
                           oldBase, oldSize, distance);
          }
        }
        break;
      }
      case tpStructure:
        if (fd->attr & HasVaryingParts)
          rebasePointers(fd->components, o + fd->memoryOffset, oldBase, oldSize, distance);
        break;
      default: break;
    }
    fd = fd->next;
  } while (fd != ring);
}
