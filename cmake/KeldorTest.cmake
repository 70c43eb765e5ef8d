# keldor_add_tests(LIBS lib...): one GoogleTest program per *_test.cc file of
# the calling directory's tests/ folder (or the directory itself), each test
# registered with CTest. Tests run with KELDOR_BIN pointing at the build's
# programs and KELDOR_SOURCE at the source tree.
function(keldor_add_tests)
  if(NOT KELDOR_TESTS)
    return()
  endif()
  cmake_parse_arguments(KT "" "DIR" "LIBS" ${ARGN})
  if(NOT KT_DIR)
    set(KT_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${KT_DIR}/*_test.cc)
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    get_filename_component(comp ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    set(target ${comp}_${name})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${KT_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
    target_compile_definitions(${target} PRIVATE
      KELDOR_BIN="${CMAKE_BINARY_DIR}/bin" KELDOR_LIB="${CMAKE_BINARY_DIR}/lib"
      KELDOR_SOURCE="${CMAKE_SOURCE_DIR}")
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "KELDOR_BIN=${CMAKE_BINARY_DIR}/bin;KELDOR_LIB=${CMAKE_BINARY_DIR}/lib")
  endforeach()
endfunction()
include(GoogleTest OPTIONAL)
