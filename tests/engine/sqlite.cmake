# The differential test of query results runs SQLite, the system library, as its oracle.
if(TARGET engine_select_sqlite_test)
  find_library(ORV_SQLITE3_LIBRARY sqlite3 REQUIRED)
  target_link_libraries(engine_select_sqlite_test PRIVATE ${ORV_SQLITE3_LIBRARY})
endif()
