# Helper programs of the application's tests.
add_executable(app_oldconfig ${CMAKE_CURRENT_SOURCE_DIR}/helpers/oldconfig.cpp)
target_link_libraries(app_oldconfig PRIVATE engine)
