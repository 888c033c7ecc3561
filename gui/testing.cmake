# Scripted and recording fakes of the outside-world services, for the tests of every folder.
find_package(Qt6 REQUIRED COMPONENTS Test)
add_library(gui_testing STATIC ${CMAKE_CURRENT_SOURCE_DIR}/testing/fakes.cpp)
target_link_libraries(gui_testing PUBLIC gui Qt6::Test)
