"""Prints the cells of a workbook's active sheet as xlrd reads them.

usage: xlscells.py workbook.xls

One JSON object: "sheet" (the active sheet's name), "rows" (its rows, each the list of its cell
texts up to the row's last cell, empty cells as ""), and "warnings" (what xlrd logged)."""

import io
import json
import sys

import xlrd

log = io.StringIO()
book = xlrd.open_workbook(sys.argv[1], logfile=log)
sheet = book.sheet_by_index(0)
for index in range(book.nsheets):
    if book.sheet_by_index(index).sheet_selected:
        sheet = book.sheet_by_index(index)
rows = []
for r in range(sheet.nrows):
    cells = []
    for c in range(sheet.row_len(r)):
        cell = sheet.cell(r, c)
        if cell.ctype == xlrd.XL_CELL_EMPTY:
            cells.append("")
        elif cell.ctype == xlrd.XL_CELL_TEXT:
            cells.append(cell.value)
        else:
            cells.append("<type %d: %r>" % (cell.ctype, cell.value))
    while cells and cells[-1] == "":
        cells.pop()
    rows.append(cells)
print(json.dumps({"sheet": sheet.name, "rows": rows, "warnings": log.getvalue()}))
