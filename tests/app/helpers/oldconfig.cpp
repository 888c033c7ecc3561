// Writes "Sondrel.orv" in the folder given as a program with an older Config would have: two
// more fields after the five of today (an integer and a text), a settings row and two surveys.
#include <unistd.h>

#include <cstdio>

#include "engine/schema/class.h"
#include "engine/schema/rows.h"
#include "engine/storage/database.h"

class Config {
 public:
  int32_t id;
  int32_t port;
  bool autoStart;
  const char* start;
  const char* end;
  int32_t theme;
  const char* operatorName;
  DB_TABLE_CLASS();
};
DB_DESCRIBE(Config, DB_FIELD(id), DB_FIELD(port), DB_FIELD(autoStart), DB_FIELD(start),
            DB_FIELD(end), DB_FIELD(theme), DB_FIELD(operatorName));
DB_TABLE(Config);

class Survey {
 public:
  int32_t id;
  const char* name;
  const char* value;
  DB_TABLE_CLASS();
};
DB_DESCRIBE(Survey, DB_FIELD(id), DB_FIELD(name), DB_FIELD(value));
DB_TABLE(Survey);

int main(int argc, char** argv) {
  if (argc != 2 || ::chdir(argv[1]) != 0) {
    std::fprintf(stderr, "usage: app_oldconfig folder\n");
    return 2;
  }
  dbDatabase db(dbReadWrite, 1048576, 4194304, 65536, 1);
  if (!db.open("Sondrel", "Sondrel.orv")) return 1;
  const std::string end = std::string(argv[1]) + "/end.htm";
  Config config{2, 8123, false, "", end.c_str(), 7, "the operator"};
  dbInsert(config);
  Survey yes{1, "q", "yes"}, no{2, "q", "no"};
  dbInsert(yes);
  dbInsert(no);
  db.commit();
  db.close();
  return 0;
}
