# Build helpers shared by every folder.

# pelum_library(NAME [DEPENDS lib...]): a static library of every .cpp in the calling folder
# (ZTMain.cpp is the program's entry point and stays out). DEPENDS documents the layering; the
# libraries are linked only as one group by pelum_link_server, since a library named again after
# the group would pull in members whose references only the group resolves.
function(pelum_library name)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/ZTMain\\.cpp$")
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC Threads::Threads)
endfunction()

# Links a program against all subsystem libraries at once, so that calls between them resolve
# whatever their order.
function(pelum_link_server target)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE "-Wl,--start-group" ${PELUM_LIBRARIES} "-Wl,--end-group"
    crypt Threads::Threads)
  foreach(lib IN LISTS PELUM_LIBRARIES)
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
