# fl_layer(<name> [DEPS <layer>...] [LIBS <target>...])
#
# Declares the protocol layer webrtc/<name>: a static library `webrtc_<name>` (alias
# `webrtc::<name>`) from every .cpp under src/, and a test executable `<name>_tests` from
# every .cpp under tests/ and the replays of the fuzz targets under fuzz/ (fl_fuzz_replay).
# Sources are globbed so that adding a file needs no CMake edit.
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

  # Fuzz targets (fuzz/*_fuzz.cpp, one LLVMFuzzerTestOneInput each), each with a seed corpus in
  # fuzz/corpus/<target>/. They may use the test kit's core (virtual time, the in-memory link) to
  # drive connections. A libFuzzer build (FERRYLINK_FUZZ) makes an executable of each; the test
  # build replays each seed corpus under the sanitizers inside the layer's test executable (see
  # fl_fuzz_replay below).
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  if(FERRYLINK_FUZZ)
    foreach(src IN LISTS fuzzers)
      get_filename_component(target ${src} NAME_WE)
      add_executable(${target} ${src})
      target_link_libraries(${target} PRIVATE ${lib} webrtc::testkit_core)
      target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    endforeach()
    set(fuzzers "")
  endif()

  if(FERRYLINK_TESTS)
    set(tests "")
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    endif()
    if(tests OR fuzzers)
      add_executable(${name}_tests ${tests})
      target_link_libraries(${name}_tests PRIVATE ${lib} webrtc::testkit ${ARG_TEST_LIBS} GTest::gmock GTest::gtest_main)
      fl_use_pch(${name}_tests)
      target_compile_definitions(${name}_tests PRIVATE
        FL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" FL_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests")
      fl_fuzz_replay(${name}_tests ${fuzzers})
      # The listing of the cases that CTest asks for first starts a sanitized executable of
      # 100 MB: several seconds on a busy machine, past the module's default limit of 5 s (which
      # then fails the whole run).
      gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_PREFIX "${name}."
        PROPERTIES TIMEOUT 300 LABELS ${name})
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${PROJECT_SOURCE_DIR}/cmake/TestCosts.cmake)
    endif()
  endif()
endfunction()

# fl_fuzz_replay(<test executable> <fuzz source>...)
#
# Adds fuzz targets (fuzz/<target>.cpp, seed corpus in fuzz/corpus/<target>/) to a GoogleTest
# executable, which then has a case FuzzReplay.<target> per target (CTest: <prefix>.FuzzReplay.
# <target>) that runs the target's entry point on every file of its seed corpus and fails if the
# corpus is empty: a seed input that crashes, leaks or trips a sanitizer fails its case. Every fuzz
# target defines LLVMFuzzerTestOneInput, the name libFuzzer calls; here each source is compiled on
# its own with that name defined to <target>_one_input, so that several live in one executable.
# Call it from the directory that defines the executable; the executable must define FL_SOURCE_DIR.
function(fl_fuzz_replay tests)
  if(NOT ARGN)
    return()
  endif()
  set(decls "")
  set(cases "")
  foreach(src IN LISTS ARGN)
    get_filename_component(target ${src} NAME_WE)
    get_filename_component(dir ${src} DIRECTORY)
    file(RELATIVE_PATH corpus ${PROJECT_SOURCE_DIR} ${dir}/corpus/${target})
    set_property(SOURCE ${src} APPEND PROPERTY COMPILE_DEFINITIONS LLVMFuzzerTestOneInput=${target}_one_input)
    set_property(SOURCE ${src} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
    string(APPEND decls "extern \"C\" int ${target}_one_input(const uint8_t* data, size_t size);\n")
    string(APPEND cases "\nTEST(FuzzReplay, ${target}) {\n"
      "  EXPECT_GT(fl_fuzz_replay::replay_corpus(${target}_one_input, FL_SOURCE_DIR \"/${corpus}\"), 0u)\n"
      "      << \"no input in the seed corpus ${corpus}\";\n}\n")
  endforeach()
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/${tests}_fuzz_replay.cpp)
  # Written only when its text changes, so that a new configure does not rebuild the tests.
  file(CONFIGURE OUTPUT ${generated} @ONLY CONTENT
"// Generated by fl_fuzz_replay (cmake/Layer.cmake): replays each fuzz target's seed corpus.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include \"fuzz_replay.hpp\"

${decls}${cases}")
  target_sources(${tests} PRIVATE ${ARGN} ${generated})
  target_include_directories(${tests} PRIVATE ${PROJECT_SOURCE_DIR}/cmake)
endfunction()
