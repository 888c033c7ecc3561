# The failpoint variant of the engine: the same sources built with ORV_FAILPOINTS, so that
# dbFailpoint(...) steps can kill the process. Only crash tests link it; the normal engine
# library has the failpoints compiled out.
#
# Every engine test program whose source is tests/engine/*crash*_test.cpp links
# engine_failpoints in place of engine (with a failpoint copy of the engine test support).
file(GLOB_RECURSE _orv_engine_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
add_library(engine_failpoints STATIC ${_orv_engine_sources})
target_include_directories(engine_failpoints PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_definitions(engine_failpoints PUBLIC ORV_FAILPOINTS=1)
target_link_libraries(engine_failpoints PUBLIC Threads::Threads)

function(_orv_link_crash_tests_with_failpoints)
  set(dir ${PROJECT_SOURCE_DIR}/tests/engine)
  if(NOT EXISTS ${dir}/CMakeLists.txt)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  list(FILTER targets INCLUDE REGEX "^engine_.*crash.*_test$")
  if(NOT targets)
    return()
  endif()
  set(support "")
  if(TARGET engine_test_support)
    get_target_property(support_sources engine_test_support SOURCES)
    add_library(engine_test_support_failpoints STATIC ${support_sources})
    target_include_directories(engine_test_support_failpoints PUBLIC ${PROJECT_SOURCE_DIR} ${dir})
    target_link_libraries(engine_test_support_failpoints PUBLIC engine_failpoints GTest::gtest GTest::gmock)
    target_compile_definitions(engine_test_support_failpoints PUBLIC
      ORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ORV_BINARY_DIR="${PROJECT_BINARY_DIR}")
    set(support engine_test_support_failpoints)
  endif()
  foreach(target ${targets})
    get_target_property(libs ${target} LINK_LIBRARIES)
    list(TRANSFORM libs REPLACE "^engine$" "engine_failpoints")
    if(support)
      list(TRANSFORM libs REPLACE "^engine_test_support$" "${support}")
    endif()
    set_target_properties(${target} PROPERTIES LINK_LIBRARIES "${libs}")
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _orv_link_crash_tests_with_failpoints)
