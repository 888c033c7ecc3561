#include "gui/print.h"

#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPrinter>
#include <QPrinterInfo>
#include <algorithm>

#include "gui/pages.h"

namespace gui {

namespace {

class PlatformPrinterSystem final : public PrinterSystem {
 public:
  QStringList printerNames() const override { return QPrinterInfo::availablePrinterNames(); }

  int defaultPrinter() const override {
    QString name = QPrinterInfo::defaultPrinterName();
    return name.isEmpty() ? -1 : static_cast<int>(printerNames().indexOf(name));
  }

  bool print(const PageDocument& document, const PrintRequest& request) override {
    QStringList names = printerNames();
    QPrinterInfo info = request.printerIndex >= 0 && request.printerIndex < names.size()
                            ? QPrinterInfo::printerInfo(names[request.printerIndex])
                            : QPrinterInfo::defaultPrinter();
    if (info.isNull()) return false;
    QPrinter printer(info, QPrinter::HighResolution);
    return printPages(document, printer, request.from, request.to);
  }
};

PrinterSystem*& installed() {
  static PrinterSystem* service = nullptr;
  return service;
}

}  // namespace

PrinterSystem& printerSystem() {
  static PlatformPrinterSystem platform;
  return installed() != nullptr ? *installed() : platform;
}

PrinterSystem* install(PrinterSystem* service) {
  PrinterSystem* previous = installed();
  installed() = service;
  return previous;
}

bool clampPageRange(int pageCount, int& from, int& to) {
  from = std::max(from, 1);
  to = std::min(to, pageCount);
  return from <= to;
}

bool printPages(const PageDocument& document, QPrinter& printer, int from, int to) {
  if (!clampPageRange(document.pageCount(), from, to)) return false;
  const PrintSettings& settings = document.printSettings();
  printer.setDocName(settings.title);
  printer.setCollateCopies(settings.collate);
  printer.setDuplex(settings.duplex ? QPrinter::DuplexAuto : QPrinter::DuplexNone);
  printer.setColorMode(settings.colour ? QPrinter::Color : QPrinter::GrayScale);
  if (printer.outputFormat() == QPrinter::PdfFormat) printer.setResolution(settings.resolution);
  QSizeF paper = document.paperMm();
  QSizeF portrait(std::min(paper.width(), paper.height()), std::max(paper.width(), paper.height()));
  printer.setPageSize(QPageSize(portrait, QPageSize::Millimeter));
  printer.setPageOrientation(paper.width() > paper.height() ? QPageLayout::Landscape
                                                            : QPageLayout::Portrait);
  printer.setFullPage(true);  // the painter's origin is the paper's corner
  printer.setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter);
  QPainter painter;
  if (!painter.begin(&printer)) return false;
  double pxPerMm = printer.resolution() / 25.4;
  for (int page = from; page <= to; ++page) {
    if (page > from) printer.newPage();
    document.render(painter, page - 1, pxPerMm, false);
  }
  return painter.end();
}

bool printToPdf(const PageDocument& document, const QString& path, int from, int to) {
  QPrinter printer(QPrinter::HighResolution);
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(path);
  return printPages(document, printer, from, to);
}

}  // namespace gui
