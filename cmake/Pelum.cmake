# Build helpers shared by every folder.

# pelum_library(NAME [DEPENDS lib...]): a library of every .cpp in the calling folder (shared in
# the sanitizer and fuzz trees), linked against the libraries it lists and nothing else.
# DEPENDS is the folder's permission too: scripts/check_layers.py (the ctest "layers.check")
# fails on an include of a folder not listed, or a listed folder that is not below this one in
# PELUM_FOLDERS.
function(pelum_library name)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} ${PELUM_LIBRARY_KIND} ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPENDS} Threads::Threads)
endfunction()

# Links a test, fuzz or benchmark program against every library and the server's composition
# root. They are grouped, so that a test may reach any of them whatever the order; the archive
# files are named directly, since the targets would add their DEPENDS again after the group.
function(pelum_link_server target)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  set(archives)
  foreach(lib IN LISTS PELUM_LIBRARIES ITEMS mailserver_parts)
    list(APPEND archives $<TARGET_FILE:${lib}>)
  endforeach()
  target_link_libraries(${target} PRIVATE "-Wl,--start-group" ${archives} "-Wl,--end-group"
    crypt Threads::Threads)
  foreach(lib IN LISTS PELUM_LIBRARIES ITEMS mailserver_parts)
    add_dependencies(${target} ${lib})
  endforeach()
endfunction()
# pelum_unit_tests(FOLDER): one GoogleTest program per *Test.cpp of the calling folder, each
# linked against every subsystem library. Files named *StressTest.cpp carry the label "tsan"
# instead of "unit", so that the ThreadSanitizer build runs them too.
function(pelum_unit_tests folder)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)
  foreach(src IN LISTS sources)
    get_filename_component(base ${src} NAME_WE)
    set(target ${folder}_${base})
    add_executable(${target} ${src})
    pelum_link_server(${target})
    target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target} PRIVATE
      PELUM_SOURCE_DIR="${CMAKE_SOURCE_DIR}" PELUM_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
    # One label each: the discovery script would split a list. ctest -L takes a regular
    # expression, so "unit|tsan" selects both kinds.
    set(labels unit)
    if(base MATCHES "StressTest$")
      set(labels tsan)
    endif()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${labels}" TIMEOUT 300)
  endforeach()
endfunction()

# pelum_integration_tests(): every test_*.py of the calling folder, run by python3's unittest
# against the real programs.
function(pelum_integration_tests folder)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.py)
  foreach(src IN LISTS sources)
    get_filename_component(base ${src} NAME_WE)
    add_test(NAME ${folder}.${base}
      COMMAND ${Python3_EXECUTABLE} -m unittest -v ${base}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set(env "MAILSERVER=$<TARGET_FILE:mailserver>" "PELUM_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
      "PELUM_BUILD_DIR=${CMAKE_BINARY_DIR}" "PYTHONPATH=${CMAKE_SOURCE_DIR}/tests/pylib")
    if(TARGET mbxtransfer)
      list(APPEND env "MBXTRANSFER=$<TARGET_FILE:mbxtransfer>")
    endif()
    set_tests_properties(${folder}.${base} PROPERTIES LABELS integration TIMEOUT 600
      ENVIRONMENT "${env}")
  endforeach()
endfunction()
