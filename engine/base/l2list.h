#pragma once

// A node of a doubly linked ring. A node alone links to itself; a ring has a head node
// that is no element. Links a thread's open cursors and a database's thread contexts.
// The list has no lock of its own: the owner of the ring guards it.
class dbL2List {
 public:
  dbL2List* next;
  dbL2List* prev;

  dbL2List() : next(this), prev(this) {}
  ~dbL2List() { unlink(); }

  dbL2List(const dbL2List&) = delete;
  dbL2List& operator=(const dbL2List&) = delete;

  // Inserts elem right after head. Requires: elem is a ring of one.
  static void link(dbL2List* head, dbL2List* elem) {
    elem->prev = head;
    elem->next = head->next;
    head->next->prev = elem;
    head->next = elem;
  }

  // Takes this node out of its ring and makes it a ring of one; harmless on a ring of one.
  void unlink() {
    next->prev = prev;
    prev->next = next;
    next = prev = this;
  }

  bool isEmpty() const { return next == this; }
};
