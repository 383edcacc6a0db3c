# fl_layer(<name> [DEPS <layer>...] [LIBS <target>...])
#
# Declares the protocol layer webrtc/<name>: a static library `webrtc_<name>` (alias
# `webrtc::<name>`) from every .cpp under src/, and a test executable `<name>_tests` from
# every .cpp under tests/. Sources are globbed so that adding a file needs no CMake edit.
# Headers are included by their path below webrtc/, e.g. #include "util/src/buffer.hpp".
#
# Unity builds (FERRYLINK_UNITY, on by default): all .cpp files of a target (the library, the
# tests) are compiled as one translation unit, so what one file declares at namespace scope is
# seen by the files after it. Two files of one target must not define the same name in the same
# namespace, anonymous namespaces included: give a file-local helper a name of its own (the
# per-file loggers are `<file>_log()`), or wrap a test file's contents in a namespace named after
# the file (`namespace vnet_test { namespace { ... } }`), which hides its helpers from the others.
# `using namespace` at file scope reaches the files after it too. A clash is a compile error,
# never a silent change; only where a file cannot be fixed, mark it with the source property
# SKIP_UNITY_BUILD_INCLUSION so that it is compiled alone.
function(fl_layer name)
  cmake_parse_arguments(ARG "" "" "DEPS;LIBS;TEST_LIBS" ${ARGN})
  set(lib webrtc_${name})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${lib} STATIC ${srcs})
  add_library(webrtc::${name} ALIAS ${lib})
  target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR}/webrtc)
  foreach(dep IN LISTS ARG_DEPS)
    target_link_libraries(${lib} PUBLIC webrtc::${dep})
  endforeach()
  target_link_libraries(${lib} PUBLIC ${ARG_LIBS})
  fl_use_pch(${lib})

  if(FERRYLINK_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(tests)
      add_executable(${name}_tests ${tests})
      target_link_libraries(${name}_tests PRIVATE ${lib} webrtc::testkit ${ARG_TEST_LIBS} GTest::gmock GTest::gtest_main)
      fl_use_pch(${name}_tests)
      target_compile_definitions(${name}_tests PRIVATE
        FL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" FL_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests")
      # The listing of the cases that CTest asks for first starts a sanitized executable of
      # 100 MB: several seconds on a busy machine, past the module's default limit of 5 s (which
      # then fails the whole run).
      gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_PREFIX "${name}."
        PROPERTIES TIMEOUT 300 LABELS ${name})
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${PROJECT_SOURCE_DIR}/cmake/TestCosts.cmake)
    endif()
  endif()

  # Fuzz targets (fuzz/*_fuzz.cpp, one LLVMFuzzerTestOneInput each): the test build replays each
  # one's seed corpus (fuzz/corpus/<target>/) under the sanitizers. They may use the test kit's
  # core (virtual time, the in-memory link) to drive connections.
  if(FERRYLINK_FUZZ AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
    file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
    foreach(src IN LISTS fuzzers)
      get_filename_component(target ${src} NAME_WE)
      add_executable(${target} ${src})
      target_link_libraries(${target} PRIVATE ${lib} webrtc::testkit_core)
      target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    endforeach()
  elseif(FERRYLINK_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
    file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
    foreach(src IN LISTS fuzzers)
      get_filename_component(target ${src} NAME_WE)
      add_executable(${target}_replay ${src} ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
      target_link_libraries(${target}_replay PRIVATE ${lib} webrtc::testkit_core)
      fl_use_pch(${target}_replay)
      add_test(NAME ${name}.fuzz.${target} COMMAND ${target}_replay ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${target})
      set_tests_properties(${name}.fuzz.${target} PROPERTIES TIMEOUT 300 LABELS ${name})
    endforeach()
  endif()
endfunction()

