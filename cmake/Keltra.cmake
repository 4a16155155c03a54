# Shared build settings and the two helpers every folder uses.

add_library(keltra_options INTERFACE)
target_compile_options(keltra_options INTERFACE -Wall -Wextra)
# Debug sections are written compressed, in the objects and in the programs and libraries: they
# are most of a debug build's size.
target_compile_options(keltra_options INTERFACE -gz)
target_link_options(keltra_options INTERFACE -gz)
if(KELTRA_WERROR)
  target_compile_options(keltra_options INTERFACE -Werror)
endif()
# GCC 12, optimising, warns of overlapping copies, overflows, out-of-bounds copies and
# uninitialised reads inside the standard library's own string, vector and ranges::copy code,
# inlined into callers that do none of them (known false positives of that release): every
# optimised build with warnings as errors would fail. The debug builds, which the tests and CI use, keep these warnings.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(keltra_options INTERFACE
    $<$<NOT:$<CONFIG:Debug>>:-Wno-restrict -Wno-stringop-overflow -Wno-stringop-overread -Wno-array-bounds
                                  -Wno-maybe-uninitialized>)
endif()
if(KELTRA_SANITIZE)
  target_compile_options(keltra_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(keltra_options INTERFACE -fsanitize=address,undefined)
endif()
if(KELTRA_FUZZ)
  # Every library is instrumented for coverage; only the fuzz targets get libFuzzer's main.
  # Undefined behaviour halts the run, so a fuzz input that meets it fails like a crash.
  target_compile_options(keltra_options INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(keltra_options INTERFACE -fsanitize=address,undefined)
  # A fuzz target serves every input from one machine, whose clock runs on from input to input:
  # the test machine's clock limit, meant for one test, does not apply (libFuzzer's own time-out
  # catches an input that hangs).
  target_compile_definitions(keltra_options INTERFACE KELTRA_FUZZ_BUILD=1)
endif()

# keltra_library(<target> [STATIC] [SUBDIRS <folders>...] [DEPS <targets>...])
# One library per folder, built from the folder's own sources (and those of the listed
# subfolders). Headers are included by their
# path from the repository root ("platform/Profile.h"), so every target sees the root.
# The libraries are shared: some thirty test programs stand on them, and linked statically each
# program would carry its own copy of the whole stack (gigabytes per build under the
# sanitizers). STATIC keeps a library static: a driver image, whose object a program links
# to have the driver present. The fuzz targets link everything statically, and so does a build
# with KELTRA_SHARED_LIBS off (the benchmarks'): its programs start without the dynamic loader
# mapping our libraries and looking up their symbols.
function(keltra_library name)
  cmake_parse_arguments(ARG "STATIC" "" "DEPS;SUBDIRS" ${ARGN})
  set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(sub ${ARG_SUBDIRS})
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${patterns})
  if(sources)
    if(ARG_STATIC OR KELTRA_FUZZ OR NOT KELTRA_SHARED_LIBS)
      add_library(${name} STATIC ${sources})
    else()
      add_library(${name} SHARED ${sources})
      # A call from one of our libraries to a function of its own goes straight to it, not
      # through the dynamic loader: nothing replaces our functions at load time, and each symbol
      # the loader looks up is a cost every start of every program pays.
      target_compile_options(${name} PRIVATE -fno-semantic-interposition)
      target_link_options(${name} PRIVATE -Wl,-Bsymbolic-functions)
    endif()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC keltra_options ${ARG_DEPS})
  else()
    # A folder that holds only headers so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE keltra_options ${ARG_DEPS})
  endif()
endfunction()

# keltra_driver_images(<target> <driver image targets>...)
# A driver image registers itself with the simulated machine from a static initialiser and
# nothing in the program calls it, so each image library is linked whole: its driver is then
# present on the machine the program runs on.
function(keltra_driver_images target)
  foreach(image ${ARGN})
    target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${image}>")
  endforeach()
endfunction()

# keltra_test(<target> LABEL <label> SOURCES <files>... [LIBS <targets>...] [PREFIX <text>])
# A GoogleTest program; every test case becomes one CTest test with the label, so the
# suite runs in parallel. Its main (tests/support/TestMain.cpp) gives each process a current
# directory of its own. PREFIX goes before each CTest name: a second program built from the same
# test sources (against another driver image) keeps names of its own.
find_package(GTest QUIET)
include(GoogleTest)
function(keltra_test name)
  cmake_parse_arguments(ARG "" "LABEL;PREFIX" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE keltra_options ${ARG_LIBS} GTest::gmock keltra_test_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    KELTRA_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data")
  gtest_discover_tests(${name}
    TEST_PREFIX "${ARG_PREFIX}"
    PROPERTIES LABELS ${ARG_LABEL}
    DISCOVERY_TIMEOUT 60)
endfunction()

# keltra_fuzz(<target> SOURCES <files>... LIBS <targets>... [CORPUS <dir>])
# A libFuzzer target; CTest runs it for a short, fixed number of runs.
set(KELTRA_FUZZ_RUNS 20000 CACHE STRING "Inputs each fuzz target tries under CTest")
function(keltra_fuzz name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE keltra_options ${ARG_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  # New inputs go to a folder of the build; the seed corpus in the source tree is only read.
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  file(MAKE_DIRECTORY ${work})
  add_test(NAME ${name}
           COMMAND ${name} -runs=${KELTRA_FUZZ_RUNS} -max_total_time=60 -max_len=16384
                   ${work} ${ARG_CORPUS})
  set_tests_properties(${name} PROPERTIES LABELS fuzz)
endfunction()
