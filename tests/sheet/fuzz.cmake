# The workbook reader under libFuzzer (clang, -DORV_FUZZ=ON): workbook_fuzz.
if(ORV_FUZZ)
  file(GLOB _sheet_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/sheet/*.cpp)
  add_executable(workbook_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/workbook_fuzz.cpp ${_sheet_sources})
  target_include_directories(workbook_fuzz PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(workbook_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(workbook_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(workbook_fuzz PRIVATE Threads::Threads)
endif()
