# The failpoint variant of the engine: the same sources built with ORV_FAILPOINTS, so that
# dbFailpoint(...) steps can kill the process. The crash tests link it (their own CMake lines
# say so); the normal engine library has the failpoints compiled out.
file(GLOB_RECURSE _orv_engine_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
add_library(engine_failpoints STATIC ${_orv_engine_sources})
target_include_directories(engine_failpoints PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_definitions(engine_failpoints PUBLIC ORV_FAILPOINTS=1)
target_link_libraries(engine_failpoints PUBLIC Threads::Threads)
