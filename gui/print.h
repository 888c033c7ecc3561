// Printing of page documents: the system's printers (CUPS through Qt) behind the
// PrinterSystem seam, and PDF files.
#pragma once

#include <QString>
#include <QStringList>

#include "gui/services.h"

class QPrinter;

namespace gui {

class PageDocument;

struct PrintRequest {
  int printerIndex = -1;  // into printerNames(); -1 = the default printer
  int from = 1;           // first and last page, 1-based, inclusive
  int to = 1;
};

class PrinterSystem {
 public:
  virtual ~PrinterSystem() = default;
  // The system's printer list, in its own order.
  virtual QStringList printerNames() const = 0;
  // The position of the default printer in printerNames(), or -1 when there is none.
  virtual int defaultPrinter() const = 0;
  // Prints pages request.from to request.to of document (already clamped to its pages).
  // False when nothing could be printed.
  virtual bool print(const PageDocument& document, const PrintRequest& request) = 0;
};

// The pages that a range asks for, cut to the document: false when none is left.
bool clampPageRange(int pageCount, int& from, int& to);

// Draws pages from..to (1-based, inclusive) of document on printer, one page per sheet,
// after setting the printer's page size and settings from the document. False when the
// range holds no page or the printer cannot be started.
bool printPages(const PageDocument& document, QPrinter& printer, int from, int to);

// Writes pages from..to of document into a PDF file at path.
bool printToPdf(const PageDocument& document, const QString& path, int from, int to);

}  // namespace gui
