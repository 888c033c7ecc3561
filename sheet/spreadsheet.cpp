/*
 * Presents workbooks held in memory as a tree of objects whose members are reached by name. A
 * caller turns a name into an id with idOfName and passes the id to invoke, which checks that the
 * object is still usable before call does the work. The application leads to workbooks, those to
 * sheets, and those to cell ranges, each handed out as a new small wrapper in a Variant. Wrappers
 * hold shared pointers to one AppState and BookState plus a position, so a change made through one
 * is seen through the others. Close and Quit mark the shared state, and wrappers the caller still
 * holds then fail.
 */
#include "sheet/spreadsheet.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <system_error>
#include <vector>

#include "sheet/utf.h"
#include "sheet/workbook.h"

namespace sheet {
namespace {

// Shared by the wrappers of one workbook. It outlives Close for as long as a wrapper holds it, so
// being allocated does not mean being open; the open flag tells that.
struct BookState {
  WorkbookData data;
  std::string fullName;  // the file it was opened from or saved to; empty before the first save
  std::u16string name;   // "Book1" until saved, then the file's name
  // Cleared by Close and Quit and not set again; opening the file once more makes a new BookState.
  bool open = true;
};
using BookPtr = std::shared_ptr<BookState>;

// Points to the books, while BookState has no pointer back, so the shared pointers form no cycle
// and the state goes away with its last wrapper.
struct AppState {
  bool visible = false;
  bool quit = false;
  std::vector<BookPtr> books;  // the open workbooks, in the order they were opened
  BookPtr active;              // one of books, or null
  // Counts up and is not lowered when a book closes: after Book1 is closed, the next Add still
  // makes Book2.
  int untitled = 0;            // numbers the new workbooks "Book1", "Book2", ...
};
using AppPtr = std::shared_ptr<AppState>;

[[noreturn]] void fail(AutomationErrc code, const std::string& message) {
  throw AutomationError(code, message);
}

// Works from the right so that positions further left stay valid: 1234567 has seven digits, commas
// go in at 4 and then at 1, and the result is 1,234,567. Expects a number that is not negative,
// since a sign would count as a digit.
std::string withThousands(long long n) {
  std::string digits = std::to_string(n);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
    digits.insert(static_cast<size_t>(at), ",");
  return digits;
}

// The four-iterator form of std::equal also compares lengths, so "Item" does not match "Items".
// The casts are needed because tolower is undefined for negative char values.
bool sameMember(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// An object of the model: its members are looked up by name in a fixed table; the index in the
// table is the member's dispatch id.
class Object : public Dispatch {
 public:
  // The id is the position in the table, so it holds for every object of the same class. Liveness
  // is not checked here: a name still resolves on a closed workbook, and the error comes from
  // invoke.
  DispId idOfName(std::string_view name, Lcid) override {
    const auto names = memberNames();
    for (size_t i = 0; i < names.size(); ++i) {
      if (sameMember(names[i], name)) return static_cast<DispId>(i);
    }
    fail(AutomationErrc::unknownName, "Unknown name: " + std::string(name));
  }

  // The way into every member. The id is checked first, as it indexes the name table, and
  // checkAlive runs before call, so the call overrides can use the book's data without testing for
  // a closed book themselves.
  Variant invoke(DispId id, Lcid, CallKind kind, std::span<const Variant> args) override {
    const auto names = memberNames();
    if (id < 0 || static_cast<size_t>(id) >= names.size())
      fail(AutomationErrc::unknownName, "Member not found");
    checkAlive();
    return call(id, names[static_cast<size_t>(id)], kind, args);
  }

 protected:
  // The order of the names is tied to the case labels in call. A name inserted in the middle
  // shifts the ids after it, and a name added at the end lands in the default branch until it gets
  // a case.
  virtual std::span<const std::string_view> memberNames() const = 0;
  // Reports a dead object by throwing; returning means the call may go on.
  virtual void checkAlive() const = 0;
  virtual Variant call(DispId id, std::string_view member, CallKind kind,
                       std::span<const Variant> args) = 0;

  // Rejects a put and nothing else, so a property asked for with a method kind of call is still
  // read.
  static void expectGet(std::string_view member, CallKind kind) {
    if (kind == CallKind::propertyPut)
      fail(AutomationErrc::badCall, std::string(member) + " cannot be set");
  }
  // Accepts a method call with or without a wanted result; methods that have nothing to return
  // give an empty Variant.
  static void expectMethod(std::string_view member, CallKind kind) {
    if (kind != CallKind::method && kind != CallKind::methodWithResult) {
      fail(AutomationErrc::badCall, std::string(member) + " is a method");
    }
  }
  // Both bounds are inclusive: 0 and 1 allow one optional argument.
  static void expectArgs(std::string_view member, std::span<const Variant> args, size_t least,
                         size_t most) {
    if (args.size() < least || args.size() > most) {
      fail(AutomationErrc::badCall, "Wrong number of arguments for " + std::string(member));
    }
  }
};

void checkRunning(const AppState& app) {
  if (app.quit) fail(AutomationErrc::applicationError, "The application has quit");
}

// The application is tested first, so after Quit, which also marks the books closed, the message
// speaks of the application and not of the workbook.
void checkOpen(const AppState& app, const BookState& book) {
  checkRunning(app);
  if (!book.open) fail(AutomationErrc::applicationError, "The workbook has been closed");
}

// Keeps the extension: "/tmp/a.xls" gives "a.xls". A path without a slash is taken whole.
std::u16string baseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return utf8ToUtf16(slash == std::string::npos ? path : path.substr(slash + 1));
}

// ---- Range ----------------------------------------------------------------------------------

// A block of cells of one sheet: Cells is the whole sheet, Item gives one cell.
class RangeObject final : public Object {
 public:
  // Row and column count from 0 here and are the top left cell of the range; the object model
  // counts from 1, and the conversion happens in call and item.
  RangeObject(AppPtr app, BookPtr book, size_t sheet, int row, int column, bool single)
      : app_(std::move(app)),
        book_(std::move(book)),
        sheet_(sheet),
        row_(row),
        column_(column),
        single_(single) {}

 protected:
  std::span<const std::string_view> memberNames() const override {
    static constexpr std::array<std::string_view, 4> names{"Item", "Value", "Row", "Column"};
    return names;
  }
  void checkAlive() const override { checkOpen(*app_, *book_); }

  Variant call(DispId id, std::string_view member, CallKind kind,
               std::span<const Variant> args) override {
    switch (id) {
      case 0: return item(member, kind, args);
      case 1: return value(member, kind, args);
      // The whole-sheet range starts at 0, 0 and so reports row 1 and column 1.
      case 2: expectGet(member, kind); return Variant(row_ + 1);
      default: expectGet(member, kind); return Variant(column_ + 1);
    }
  }

 private:
  // Positions are relative to this range's own top left cell. From the cell in row 5 (row_ is 4),
  // Item(1, 1) is that same cell, Item(2, 1) the one below it and Item(0, 1) the one above.
  Variant item(std::string_view member, CallKind kind, std::span<const Variant> args) {
    expectGet(member, kind);
    expectArgs(member, args, 2, 2);
    // Widened before adding, so an extreme argument cannot overflow int and slip past the limit
    // checks.
    const long long row = static_cast<long long>(row_) + args[0].toInt() - 1;
    const long long column = static_cast<long long>(column_) + args[1].toInt() - 1;
    // Tested apart from the lower bound so that the error can name the limit. Row 65,537 asked of
    // Cells gives 65536 here, and adding 1 restores the caller's number for the message.
    if (row >= kMaxRows) {
      fail(AutomationErrc::limitExceeded, "Row " + withThousands(row + 1) +
                                              " is beyond the last row of a sheet (" +
                                              withThousands(kMaxRows) + ")");
    }
    if (column >= kMaxColumns) {
      fail(AutomationErrc::limitExceeded, "Column " + withThousands(column + 1) +
                                              " is beyond the last column of a sheet (" +
                                              withThousands(kMaxColumns) + ")");
    }
    // Tests the resulting position and not the argument, so 0 is refused on the whole sheet but
    // can be valid relative to a cell further down. After both checks the casts to int below lose
    // nothing.
    if (row < 0 || column < 0)
      fail(AutomationErrc::outOfRange, "Rows and columns are counted from 1");
    // Creates only a reference; the sheet gets no entry for the cell until a value is put.
    return Variant(std::make_shared<RangeObject>(app_, book_, sheet_, static_cast<int>(row),
                                                 static_cast<int>(column), true));
  }

  Variant value(std::string_view member, CallKind kind, std::span<const Variant> args) {
    // Comes before the kind is looked at, so the range from Cells can be neither read nor written
    // as a whole.
    if (!single_)
      fail(AutomationErrc::applicationError, "Value of a range of many cells is not supported");
    // The index stays valid because nothing here adds or removes sheets once a book is in the
    // list.
    SheetData& sheet = book_->data.sheets[sheet_];
    // Every kind other than a put is treated as a read.
    if (kind != CallKind::propertyPut) {
      expectArgs(member, args, 0, 0);
      return valueOf(sheet.find(row_, column_));
    }
    expectArgs(member, args, 1, 1);
    store(sheet, args[0]);
    return Variant();
  }

  // A null pointer means the sheet has no entry for the cell and reads as an empty Variant. The
  // last line relies on bool being the one alternative left; a new kind of CellValue needs its own
  // test above it.
  static Variant valueOf(const CellValue* cell) {
    if (!cell) return Variant();
    if (const auto* text = std::get_if<std::u16string>(cell)) return Variant(*text);
    if (const auto* number = std::get_if<double>(cell)) return Variant(*number);
    return Variant(std::get<bool>(*cell));
  }

  // Integers are kept as double, so a 7 put into a cell reads back as a real 7.0. Putting an empty
  // Variant removes the cell.
  void store(SheetData& sheet, const Variant& value) const {
    switch (value.type()) {
      case Variant::Type::empty: sheet.erase(row_, column_); break;
      case Variant::Type::boolean: sheet.set(row_, column_, value.toBool()); break;
      case Variant::Type::integer:
      case Variant::Type::real: sheet.set(row_, column_, value.toDouble()); break;
      case Variant::Type::string: {
        const std::u16string& text = value.toString();
        // Checked before set, which would throw std::length_error instead; this way the caller
        // gets limitExceeded with both numbers. The length counts UTF-16 units, so a character
        // outside the basic plane counts twice.
        if (text.size() > kMaxCellChars) {
          fail(AutomationErrc::limitExceeded,
               "Text of " + withThousands(static_cast<long long>(text.size())) +
                   " characters is longer than a cell holds (" + withThousands(kMaxCellChars) +
                   ")");
        }
        // SheetData::set turns empty text into an erase, so a cell given an empty string reads
        // back as an empty Variant.
        sheet.set(row_, column_, text);
        break;
      }
      case Variant::Type::object:
        fail(AutomationErrc::typeMismatch, "A cell cannot hold an object");
    }
  }

  AppPtr app_;
  BookPtr book_;
  size_t sheet_;
  int row_;
  int column_;
  bool single_;
};

// ---- Worksheet ------------------------------------------------------------------------------

class WorksheetObject final : public Object {
 public:
  WorksheetObject(AppPtr app, BookPtr book, size_t sheet)
      : app_(std::move(app)), book_(std::move(book)), sheet_(sheet) {}

 protected:
  std::span<const std::string_view> memberNames() const override {
    static constexpr std::array<std::string_view, 4> names{"Name", "Index", "Activate", "Cells"};
    return names;
  }
  void checkAlive() const override { checkOpen(*app_, *book_); }

  Variant call(DispId id, std::string_view member, CallKind kind,
               std::span<const Variant> args) override {
    switch (id) {
      case 0: expectGet(member, kind); return Variant(book_->data.sheets[sheet_].name);
      case 1: expectGet(member, kind); return Variant(static_cast<int>(sheet_) + 1);
      case 2:
        expectMethod(member, kind);
        expectArgs(member, args, 0, 0);
        // Changes the active sheet inside this workbook and leaves the application's active
        // workbook as it is. The choice is written to the file on the next save.
        book_->data.activeSheet = sheet_;
        return Variant();
      default:
        expectGet(member, kind);
        expectArgs(member, args, 0, 0);
        // Starting at 0, 0 makes Item(row, column) count from the sheet's first cell; false marks
        // the range as many cells, which blocks Value.
        return Variant(std::make_shared<RangeObject>(app_, book_, sheet_, 0, 0, false));
    }
  }

 private:
  AppPtr app_;
  BookPtr book_;
  size_t sheet_;
};

// Serves both Sheets.Item(n) and Workbook.Sheets(n). With three sheets, 1 to 3 are accepted and
// become indexes 0 to 2.
Variant sheetObject(const AppPtr& app, const BookPtr& book, const Variant& index) {
  const int n = index.toInt();
  if (n < 1 || static_cast<size_t>(n) > book->data.sheets.size()) {
    fail(AutomationErrc::outOfRange, "Subscript out of range: sheet " + std::to_string(n));
  }
  return Variant(std::make_shared<WorksheetObject>(app, book, static_cast<size_t>(n - 1)));
}

class SheetsObject final : public Object {
 public:
  SheetsObject(AppPtr app, BookPtr book) : app_(std::move(app)), book_(std::move(book)) {}

 protected:
  std::span<const std::string_view> memberNames() const override {
    static constexpr std::array<std::string_view, 2> names{"Count", "Item"};
    return names;
  }
  void checkAlive() const override { checkOpen(*app_, *book_); }

  Variant call(DispId id, std::string_view member, CallKind kind,
               std::span<const Variant> args) override {
    // Both members are properties, so one check covers them before the id is looked at.
    expectGet(member, kind);
    if (id == 0) {
      expectArgs(member, args, 0, 0);
      return Variant(static_cast<int>(book_->data.sheets.size()));
    }
    expectArgs(member, args, 1, 1);
    return sheetObject(app_, book_, args[0]);
  }

 private:
  AppPtr app_;
  BookPtr book_;
};

// ---- Workbook -------------------------------------------------------------------------------

void saveBook(BookState& book, const std::string& path) {
  // A system error becomes fileError for the caller; other exceptions pass through unchanged.
  try {
    writeWorkbookFile(path, book.data);
  } catch (const std::system_error& e) {
    fail(AutomationErrc::fileError, e.what());
  }
  // Reached only after the file is written, so a failed SaveAs leaves the old path and name in
  // place. Save passes book.fullName itself as path; assigning a string to itself keeps it intact,
  // and path can still be read on the next line.
  book.fullName = path;
  book.name = baseName(path);
}

class WorkbookObject final : public Object {
 public:
  WorkbookObject(AppPtr app, BookPtr book) : app_(std::move(app)), book_(std::move(book)) {}

 protected:
  std::span<const std::string_view> memberNames() const override {
    // "Sheets" and "Worksheets" have ids 3 and 4, which share one branch in call.
    static constexpr std::array<std::string_view, 10> names{
        "Name",        "FullName", "Path", "Sheets", "Worksheets",
        "ActiveSheet", "Activate", "Save", "SaveAs", "Close"};
    return names;
  }
  void checkAlive() const override { checkOpen(*app_, *book_); }

  Variant call(DispId id, std::string_view member, CallKind kind,
               std::span<const Variant> args) override {
    switch (id) {
      case 0: expectGet(member, kind); return Variant(book_->name);
      case 1:
        expectGet(member, kind);
        // A book without a file shows its name instead, so FullName reads "Book1" until the first
        // save.
        return Variant::fromUtf8(book_->fullName.empty() ? utf16ToUtf8(book_->name)
                                                         : book_->fullName);
      case 2: expectGet(member, kind); return Variant::fromUtf8(folderOf(book_->fullName));
      case 3:
      case 4:
        expectGet(member, kind);
        expectArgs(member, args, 0, 1);
        if (args.empty()) return Variant(std::make_shared<SheetsObject>(app_, book_));
        return sheetObject(app_, book_, args[0]);
      case 5:
        expectGet(member, kind);
        expectArgs(member, args, 0, 0);
        // The index is taken now: the returned object stays with that sheet even if another one is
        // activated later.
        return Variant(std::make_shared<WorksheetObject>(app_, book_, book_->data.activeSheet));
      case 6:
        expectMethod(member, kind);
        expectArgs(member, args, 0, 0);
        // Leaves the order of books alone, so the numbers used by Workbooks.Item do not change.
        app_->active = book_;
        return Variant();
      case 7:
        expectMethod(member, kind);
        expectArgs(member, args, 0, 0);
        if (book_->fullName.empty())
          fail(AutomationErrc::fileError, "The workbook has no file name yet; use SaveAs");
        saveBook(*book_, book_->fullName);
        return Variant();
      case 8:
        expectMethod(member, kind);
        expectArgs(member, args, 1, 2);  // a file format argument is accepted and ignored
        if (args[0].toString().empty()) fail(AutomationErrc::fileError, "SaveAs needs a file name");
        saveBook(*book_, args[0].toUtf8());
        return Variant();
      default:
        expectMethod(member, kind);
        expectArgs(member, args, 0, 1);
        // A missing or empty argument counts as no, so Close without arguments drops unsaved
        // changes and does not raise an error about them.
        close(!args.empty() && !args[0].isEmpty() && args[0].toBool());
        return Variant();
    }
  }

 private:
  // "/a/b.xls" gives "/a". For "/b.xls" the slash is at 0 and one character is kept, so the root
  // stays "/" and does not become empty. A bare file name, or no name at all, gives an empty
  // folder.
  static std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
  }

  // Saving comes first because it can throw: the book then stays open, listed and active, and the
  // caller can try SaveAs.
  void close(bool saveChanges) {
    if (saveChanges) {
      if (book_->fullName.empty())
        fail(AutomationErrc::fileError, "The workbook has no file name yet; use SaveAs");
      saveBook(*book_, book_->fullName);
    }
    book_->open = false;
    std::erase(app_->books, book_);
    // Falls back to the book opened last among those left, not to the one that was active before.
    if (app_->active == book_) app_->active = app_->books.empty() ? nullptr : app_->books.back();
  }

  AppPtr app_;
  BookPtr book_;
};

// ---- Workbooks ------------------------------------------------------------------------------

WorkbookData newWorkbookData() {
  // A book must have at least one sheet, since encodeStream refuses to write one without any.
  WorkbookData data;
  for (const char16_t* name : {u"Sheet1", u"Sheet2", u"Sheet3"})
    data.sheets.push_back(SheetData{name, {}});
  return data;
}

class WorkbooksObject final : public Object {
 public:
  explicit WorkbooksObject(AppPtr app) : app_(std::move(app)) {}

 protected:
  std::span<const std::string_view> memberNames() const override {
    static constexpr std::array<std::string_view, 4> names{"Count", "Item", "Add", "Open"};
    return names;
  }
  // Needs just a running application, as this object belongs to no single workbook.
  void checkAlive() const override { checkRunning(*app_); }

  Variant call(DispId id, std::string_view member, CallKind kind,
               std::span<const Variant> args) override {
    switch (id) {
      case 0:
        expectGet(member, kind);
        expectArgs(member, args, 0, 0);
        return Variant(static_cast<int>(app_->books.size()));
      case 1: {
        expectGet(member, kind);
        expectArgs(member, args, 1, 1);
        // The number is the place in the current list, so closing the first book turns the second
        // into Item(1).
        const int n = args[0].toInt();
        if (n < 1 || static_cast<size_t>(n) > app_->books.size())
          fail(AutomationErrc::outOfRange, "Subscript out of range");
        return Variant(
            std::make_shared<WorkbookObject>(app_, app_->books[static_cast<size_t>(n - 1)]));
      }
      case 2: {
        expectMethod(member, kind);
        expectArgs(member, args, 0, 1);  // a template argument is accepted and ignored
        auto book = std::make_shared<BookState>();
        book->data = newWorkbookData();
        // The increment comes first, so numbering starts at Book1. Opened files do not use up a
        // number.
        book->name = u"Book" + utf8ToUtf16(std::to_string(++app_->untitled));
        return adopt(std::move(book));
      }
      default:
        expectMethod(member, kind);
        expectArgs(member, args, 1, 1);
        return open(args[0].toUtf8());
    }
  }

 private:
  // The common end of Add and Open: the book joins the list, becomes active and is wrapped. The
  // pointer is moved only in the last step, after both copies are taken.
  Variant adopt(BookPtr book) {
    app_->books.push_back(book);
    app_->active = book;
    return Variant(std::make_shared<WorkbookObject>(app_, std::move(book)));
  }

  // The book is adopted after reading has succeeded, so a failed open changes neither the list nor
  // the active workbook. Opening one path twice gives two separate states.
  Variant open(const std::string& path) {
    auto book = std::make_shared<BookState>();
    try {
      book->data = readWorkbookFile(path);
    } catch (const std::system_error& e) {
      fail(AutomationErrc::fileError, "'" + path + "' could not be opened: " + e.code().message());
    } catch (const FormatError& e) {
      fail(AutomationErrc::fileError,
           "'" + path + "' is not a workbook this application can open (" + e.what() + ")");
    }
    book->fullName = path;
    book->name = baseName(path);
    return adopt(std::move(book));
  }

  AppPtr app_;
};

// ---- Application ----------------------------------------------------------------------------

class ApplicationObject final : public Object {
 public:
  // Creates the state that the objects reached from here will share.
  ApplicationObject() : app_(std::make_shared<AppState>()) {}

 protected:
  std::span<const std::string_view> memberNames() const override {
    static constexpr std::array<std::string_view, 4> names{"Visible", "Workbooks", "ActiveWorkbook",
                                                           "Quit"};
    return names;
  }
  void checkAlive() const override { checkRunning(*app_); }

  Variant call(DispId id, std::string_view member, CallKind kind,
               std::span<const Variant> args) override {
    switch (id) {
      case 0:
        if (kind == CallKind::propertyPut) {
          expectArgs(member, args, 1, 1);
          app_->visible = args[0].toBool();
          return Variant();
        }
        return Variant(app_->visible);
      case 1:
        expectGet(member, kind);
        expectArgs(member, args, 0, 0);
        return Variant(std::make_shared<WorkbooksObject>(app_));
      case 2:
        expectGet(member, kind);
        // No open workbook is not an error: the caller gets an empty Variant.
        if (!app_->active) return Variant();
        return Variant(std::make_shared<WorkbookObject>(app_, app_->active));
      default:
        expectMethod(member, kind);
        expectArgs(member, args, 0, 0);
        quit();
        return Variant();
    }
  }

 private:
  // Unsaved changes of workbooks still open are dropped, as after answering no to saving them.
  void quit() {
    // Wrappers may still hold these states, so each is marked closed before the list lets go of
    // it. Setting quit makes the next invoke on any object of this application fail.
    for (const BookPtr& book : app_->books) book->open = false;
    app_->books.clear();
    app_->active = nullptr;
    app_->quit = true;
  }

  AppPtr app_;
};

}  // namespace

// Each call builds its own AppState, so two applications share neither workbooks nor the numbering
// of new ones.
DispatchPtr createSpreadsheetApplication() {
  return std::make_shared<ApplicationObject>();
}

}  // namespace sheet
