# orv_library(name [DEPS ...]): one static library from every *.cpp of the current folder.
function(orv_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # Headers are listed too, so that a new Q_OBJECT header reaches AUTOMOC at once.
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  if(sources)
    add_library(${name} STATIC ${sources} ${headers})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

# orv_extras(): includes every *.cmake file of the current folder (variants, extra targets).
macro(orv_extras)
  file(GLOB _orv_extra_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  foreach(_orv_extra ${_orv_extra_files})
    include(${_orv_extra})
  endforeach()
endmacro()

# Test programs. One program per *_test.cpp of the current folder, linked with DEPS, the shared
# support (tests/common) and the sources of support/ (one library per folder). Its tests are
# listed one by one to CTest (a test that calls GTEST_SKIP is reported as skipped).
#
# orv_tests(prefix DEPS libs... [EXTERNAL stems...])
#   every *_test.cpp but the crash tests; the programs named in EXTERNAL (file stems) run
#   outside programs (readers, clients) and get the label "external".
# orv_crash_tests(prefix DEPS libs...)
#   every *_crash_test.cpp: tests that kill processes (at failpoints or at random); label
#   "crash". Their DEPS name the engine variant they need (engine_failpoints for failpoints).
function(orv_tests prefix)
  cmake_parse_arguments(ARG "" "" "DEPS;EXTERNAL" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(FILTER tests EXCLUDE REGEX "_crash_test\\.cpp$")
  foreach(test ${tests})
    get_filename_component(stem ${test} NAME_WE)
    set(labels "")
    if(stem IN_LIST ARG_EXTERNAL)
      set(labels external)
    endif()
    _orv_test_program(${prefix} ${test} "${ARG_DEPS}" "${labels}")
  endforeach()
endfunction()

function(orv_crash_tests prefix)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_crash_test.cpp)
  foreach(test ${tests})
    _orv_test_program(${prefix} ${test} "${ARG_DEPS}" crash)
  endforeach()
endfunction()

# The library of the folder's support/ sources (none when it has none); variant tells the one
# the crash tests link (with their own DEPS) from the others'.
function(_orv_test_support prefix variant deps result)
  set(${result} "" PARENT_SCOPE)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/support/*.cpp)
  if(NOT support)
    return()
  endif()
  set(name ${prefix}_${variant}support)
  if(NOT TARGET ${name})
    file(GLOB support_headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/support/*.h)
    add_library(${name} STATIC ${support} ${support_headers})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${deps} orv_test_support GTest::gtest)
    target_compile_definitions(${name} PUBLIC
      ORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ORV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  endif()
  set(${result} ${name} PARENT_SCOPE)
endfunction()

function(_orv_test_program prefix source deps labels)
  if(ORV_FUZZ)
    return()  # the fuzz build makes the fuzz targets only
  endif()
  get_filename_component(stem ${source} NAME_WE)
  set(target ${prefix}_${stem})
  set(variant test_)
  if(labels STREQUAL "crash")
    set(variant crash_test_)
  endif()
  _orv_test_support(${prefix} ${variant} "${deps}" support)
  add_executable(${target} ${source})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${support} ${deps} orv_test_support GTest::gtest
                        GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    ORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ORV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(properties TIMEOUT 300 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  if(labels)
    list(APPEND properties LABELS ${labels})
  endif()
  gtest_discover_tests(${target}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 120
    PROPERTIES ${properties})
endfunction()

# orv_fuzz_targets(DEPS libs...): with ORV_FUZZ, one libFuzzer program per fuzz/*_fuzz.cpp of
# the current folder, linked with DEPS (the normal libraries, built with the fuzzer's
# instrumentation in that build). Each target's seeds lie beside its source, in
# fuzz/seeds/<name> (scripts/fuzz.sh copies them into the corpus).
function(orv_fuzz_targets)
  if(NOT ORV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  foreach(source ${fuzzers})
    get_filename_component(name ${source} NAME_WE)
    add_executable(${name} ${source})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} Threads::Threads)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  endforeach()
endfunction()
