"""Reads a workbook with an independent reader and compares it cell for cell with the expected
contents (a JSON file: {"sheets": [{"name": ..., "cells": [[row, col, type, value], ...]}]},
rows and columns from 0, type "s" text, "n" number, "b" boolean).

usage: readback.py xlrd|gnumeric|libreoffice workbook.xls expected.json [work-folder]
Exit status 0 when the reader sees exactly the expected sheets and cells."""

import gzip
import json
import os
import subprocess
import sys
import xml.etree.ElementTree as ET


def read_xlrd(path):
    import io
    import xlrd
    log = io.StringIO()
    book = xlrd.open_workbook(path, logfile=log)
    if "WARNING" in log.getvalue() or "ERROR" in log.getvalue():
        raise SystemExit("xlrd complained:\n" + log.getvalue())
    sheets = []
    for sheet in book.sheets():
        cells = []
        for r in range(sheet.nrows):
            for c in range(sheet.ncols):
                cell = sheet.cell(r, c)
                if cell.ctype == xlrd.XL_CELL_EMPTY:
                    continue
                if cell.ctype == xlrd.XL_CELL_TEXT:
                    cells.append([r, c, "s", cell.value])
                elif cell.ctype == xlrd.XL_CELL_NUMBER:
                    cells.append([r, c, "n", cell.value])
                elif cell.ctype == xlrd.XL_CELL_BOOLEAN:
                    cells.append([r, c, "b", bool(cell.value)])
                else:
                    cells.append([r, c, "?", repr(cell.value)])
        sheets.append({"name": sheet.name, "cells": cells})
    return sheets


def read_gnumeric(path, work):
    out = os.path.join(work, "readback.gnumeric")
    env = dict(os.environ, HOME=work)
    done = subprocess.run(["ssconvert", "--export-type=Gnumeric_XmlIO:sax", path, out],
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=25)
    if done.returncode != 0 or not os.path.exists(out):
        raise SystemExit("ssconvert failed (%d):\n%s%s" % (done.returncode, done.stdout.decode(errors="replace"),
                                                          done.stderr.decode(errors="replace")))
    with gzip.open(out) as f:
        raw = f.read()
    # gnumeric writes carriage returns raw; keep them through the parser's line-end normalisation.
    root = ET.fromstring(raw.replace(b"\r", b"&#13;"))
    ns = {"gnm": "http://www.gnumeric.org/v10.dtd"}
    sheets = []
    for sheet in root.find("gnm:Sheets", ns).findall("gnm:Sheet", ns):
        cells = []
        for cell in sheet.find("gnm:Cells", ns).findall("gnm:Cell", ns):
            r, c = int(cell.get("Row")), int(cell.get("Col"))
            kind, text = cell.get("ValueType"), cell.text or ""
            if kind == "60":
                cells.append([r, c, "s", text])
            elif kind == "40":
                cells.append([r, c, "n", float(text)])
            elif kind == "20":
                cells.append([r, c, "b", text.upper() == "TRUE"])
            elif kind == "10":
                continue
            else:
                cells.append([r, c, "?", text])
        cells.sort()
        sheets.append({"name": sheet.find("gnm:Name", ns).text, "cells": cells})
    return sheets


def read_libreoffice(path, work):
    """Converts the workbook with LibreOffice Calc to flat OpenDocument XML and reads its cells."""
    profile = os.path.join(work, "lo-profile")
    env = dict(os.environ, HOME=work)
    done = subprocess.run(["soffice", "--headless", "--norestore", "-env:UserInstallation=file://" + profile,
                           "--convert-to", "fods", "--outdir", work, path],
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=25)
    out = os.path.join(work, os.path.splitext(os.path.basename(path))[0] + ".fods")
    if done.returncode != 0 or not os.path.exists(out):
        raise SystemExit("soffice failed (%d):\n%s%s" % (done.returncode, done.stdout.decode(errors="replace"),
                                                         done.stderr.decode(errors="replace")))
    ns = {"table": "urn:oasis:names:tc:opendocument:xmlns:table:1.0",
          "office": "urn:oasis:names:tc:opendocument:xmlns:office:1.0",
          "text": "urn:oasis:names:tc:opendocument:xmlns:text:1.0"}
    q = lambda prefix, name: "{%s}%s" % (ns[prefix], name)

    def paragraph(p):
        parts = [p.text or ""]
        for child in p:
            if child.tag == q("text", "s"):
                parts.append(" " * int(child.get(q("text", "c"), "1")))
            elif child.tag == q("text", "tab"):
                parts.append("\t")
            elif child.tag == q("text", "line-break"):
                parts.append("\n")
            else:
                parts.append(paragraph(child))
            parts.append(child.tail or "")
        return "".join(parts)

    root = ET.parse(out).getroot()
    sheets = []
    for table in root.iter(q("table", "table")):
        cells = []
        r = 0
        for row in table.iter(q("table", "table-row")):
            rows = int(row.get(q("table", "number-rows-repeated"), "1"))
            c = 0
            for cell in row:
                if cell.tag not in (q("table", "table-cell"), q("table", "covered-table-cell")):
                    continue
                columns = int(cell.get(q("table", "number-columns-repeated"), "1"))
                kind = cell.get(q("office", "value-type"))
                if kind is not None:
                    if kind == "string":
                        value = ["s", "\n".join(paragraph(p) for p in cell.findall("text:p", ns))]
                    elif kind == "float":
                        value = ["n", float(cell.get(q("office", "value")))]
                    elif kind == "boolean":
                        value = ["b", cell.get(q("office", "boolean-value")) == "true"]
                    else:
                        value = ["?", kind]
                    for dr in range(rows):
                        for dc in range(columns):
                            cells.append([r + dr, c + dc] + value)
                c += columns
            r += rows
        cells.sort()
        sheets.append({"name": table.get(q("table", "name")), "cells": cells})
    return sheets


def describe(cell):
    r, c, t, v = cell
    if isinstance(v, str) and len(v) > 40:
        v = "%r...(%d chars)" % (v[:40], len(v))
    return "(%d,%d) %s %r" % (r, c, t, v)


def main():
    mode, path, expected_path = sys.argv[1:4]
    work = sys.argv[4] if len(sys.argv) > 4 else os.path.dirname(os.path.abspath(path))
    with open(expected_path, encoding="utf-8") as f:
        expected = json.load(f)["sheets"]
    readers = {"xlrd": lambda: read_xlrd(path), "gnumeric": lambda: read_gnumeric(path, work),
               "libreoffice": lambda: read_libreoffice(path, work)}
    got = readers[mode]()
    problems = []
    if [s["name"] for s in got] != [s["name"] for s in expected]:
        problems.append("sheet names: got %r, expected %r" % ([s["name"] for s in got], [s["name"] for s in expected]))
    for g, e in zip(got, expected):
        gcells = {(c[0], c[1]): c for c in g["cells"]}
        ecells = {(c[0], c[1]): c for c in e["cells"]}
        for key in sorted(set(gcells) | set(ecells)):
            gc, ec = gcells.get(key), ecells.get(key)
            if gc is None:
                problems.append("%s: missing %s" % (e["name"], describe(ec)))
            elif ec is None:
                problems.append("%s: unexpected %s" % (e["name"], describe(gc)))
            elif gc[2] != ec[2] or gc[3] != ec[3]:
                problems.append("%s: got %s, expected %s" % (e["name"], describe(gc), describe(ec)))
    if problems:
        print("%s: %d differences" % (mode, len(problems)))
        for p in problems[:20]:
            print("  " + p)
        sys.exit(1)
    print("%s: %d sheets, %d cells match" % (mode, len(got), sum(len(s["cells"]) for s in got)))


main()
