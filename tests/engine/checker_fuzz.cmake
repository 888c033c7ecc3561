# The database checker under libFuzzer (clang, -DORV_FUZZ=ON): checker_fuzz damages a new
# file's image and checks it; the checker must report, never crash or read outside the image.
if(ORV_FUZZ)
  set(_checker_fuzz_sources
    ${PROJECT_SOURCE_DIR}/engine/check/checker.cpp
    ${PROJECT_SOURCE_DIR}/engine/check/rowcheck.cpp
    ${PROJECT_SOURCE_DIR}/engine/storage/layout.cpp
    ${PROJECT_SOURCE_DIR}/engine/storage/file.cpp
    ${PROJECT_SOURCE_DIR}/engine/base/failpoint.cpp
    ${PROJECT_SOURCE_DIR}/engine/base/fatal.cpp)
  add_executable(checker_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/checker_fuzz.cpp ${_checker_fuzz_sources})
  target_include_directories(checker_fuzz PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(checker_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
  target_link_options(checker_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(checker_fuzz PRIVATE Threads::Threads)
endif()
