# libFuzzer targets (clang, -DORV_FUZZ=ON): each fuzz/<name>_fuzz.cpp becomes <name>_fuzz,
# built with the web server's sources instrumented for coverage, ASan and UBSan.
if(ORV_FUZZ)
  set(_www_fuzz_sources
    ${PROJECT_SOURCE_DIR}/www/socket.cpp
    ${PROJECT_SOURCE_DIR}/www/localsock.cpp
    ${PROJECT_SOURCE_DIR}/www/connection.cpp
    ${PROJECT_SOURCE_DIR}/www/wwwapi.cpp
    ${PROJECT_SOURCE_DIR}/www/http.cpp
    ${PROJECT_SOURCE_DIR}/www/wwwdb.cpp)
  file(GLOB _www_fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  foreach(_src ${_www_fuzzers})
    get_filename_component(_name ${_src} NAME_WE)
    add_executable(${_name} ${_src} ${_www_fuzz_sources})
    target_include_directories(${_name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_options(${_name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
    target_link_options(${_name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${_name} PRIVATE engine Threads::Threads)
  endforeach()
endif()
