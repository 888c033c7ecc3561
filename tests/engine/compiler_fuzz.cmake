# The query compiler under libFuzzer (clang, -DORV_FUZZ=ON): compiler_fuzz.
if(ORV_FUZZ)
  add_executable(compiler_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/compiler_fuzz.cpp
    ${PROJECT_SOURCE_DIR}/engine/query/compiler.cpp ${PROJECT_SOURCE_DIR}/engine/query/expr.cpp
    ${PROJECT_SOURCE_DIR}/engine/query/query.cpp ${PROJECT_SOURCE_DIR}/engine/query/exprdump.cpp)
  target_include_directories(compiler_fuzz PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(compiler_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
  target_link_options(compiler_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(compiler_fuzz PRIVATE engine Threads::Threads)
endif()
