// Accounts shared by several processes, each with several threads: writers move amounts
// between accounts (keeping the total), readers check the total, and one thread grows the
// file. Helpers of one source of each test program.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "database_objects.h"
#include "engine/storage/database.h"
#include "tests/common/child.h"
#include "tests/common/databasedir.h"

namespace {

using orvtest::ChildProcess;
using orvtest::ChildStatus;
using orvtest::DatabaseDir;

constexpr int accounts = 16;
constexpr int startBalance = 1000;
constexpr oid_t firstAccount = dbFirstUserId;           // accounts are the first ids
constexpr oid_t growthList = dbFirstUserId + accounts;  // ids of the big objects, in order

int balance(dbDatabase& db, oid_t id) {
  return std::stoi(orvtest::readObject(db, id));
}

void makeAccounts(const std::string& path) {
  dbDatabase db(dbReadWrite, 0x80000, 0x80000, 0);
  ASSERT_TRUE(db.open("shared", path.c_str()));
  db.beginWriteTransaction();
  for (int i = 0; i < accounts; i++) orvtest::createObject(db, std::to_string(startBalance));
  orvtest::createObject(db, "");
  db.commit();
  db.close();
}

// One thread's work: transfers between accounts and audits of the total, and, for the
// growing thread, big objects that extend the file. Returns 0, or a code saying what broke.
int runThread(dbDatabase& db, unsigned seed, int rounds, bool grows) {
  db.attach();
  std::mt19937 random(seed);
  int failure = 0;
  for (int r = 0; r < rounds && failure == 0; r++) {
    if (grows && r % 4 == 0) {
      if (!db.beginWriteTransaction()) return 12;
      oid_t big =
          orvtest::createObject(db, std::string(200 * 1024, static_cast<char>('A' + r % 26)));
      std::string list = orvtest::readObject(db, growthList);
      list.append(reinterpret_cast<const char*>(&big), sizeof big);
      orvtest::updateObject(db, growthList, list);
      db.commit();
    } else if (random() % 2 == 0) {
      if (!db.beginWriteTransaction()) return 12;
      oid_t from = firstAccount + random() % accounts, to = firstAccount + random() % accounts;
      int amount = static_cast<int>(random() % 50);
      orvtest::updateObject(db, from, std::to_string(balance(db, from) - amount));
      orvtest::updateObject(db, to, std::to_string(balance(db, to) + amount));
      db.commit();
    } else {
      if (!db.beginTransaction(dbDatabase::dbSharedLock)) return 12;
      int total = 0;
      for (int i = 0; i < accounts; i++) total += balance(db, firstAccount + i);
      if (total != accounts * startBalance) failure = 10;
      // The newest big object, which may lie in space another process has just added.
      std::string list = orvtest::readObject(db, growthList);
      if (list.size() >= sizeof(oid_t)) {
        oid_t big;
        std::memcpy(&big, list.data() + list.size() - sizeof big, sizeof big);
        std::string bytes = orvtest::readObject(db, big);
        if (bytes.size() != 200 * 1024 || bytes.find_first_not_of(bytes[0]) != std::string::npos)
          failure = 11;
      }
      db.commit();
    }
  }
  db.detach();
  return failure;
}

// A process of `threads` threads; returns the first failure of any of them.
int runProcess(const std::string& path, int index, int threads, int rounds) {
  dbDatabase db(dbReadWrite, 0x80000, 0x80000, 0);
  if (!db.open("shared", path.c_str())) return 1;
  std::vector<std::thread> workers;
  std::vector<int> results(threads, 0);
  for (int t = 0; t < threads; t++) {
    workers.emplace_back(
        [&, t] { results[t] = runThread(db, 1000u * index + t, rounds, index == 0 && t == 0); });
  }
  for (auto& w : workers) w.join();
  db.close();
  for (int r : results)
    if (r != 0) return r;
  return 0;
}

// The total over all accounts after reopening; the file is checked too.
void expectInvariant(const std::string& path) {
  EXPECT_EQ(orvtest::checkDatabaseFile(path, false), "");
  dbDatabase db(dbReadWrite, 0x80000, 0x80000, 0);
  ASSERT_TRUE(db.open("shared", path.c_str()));
  db.beginTransaction(dbDatabase::dbSharedLock);
  int total = 0;
  for (int i = 0; i < accounts; i++) total += balance(db, firstAccount + i);
  EXPECT_EQ(total, accounts * startBalance);
  db.commit();
  db.close();
  EXPECT_EQ(orvtest::checkDatabaseFile(path, true), "");
}

}  // namespace
