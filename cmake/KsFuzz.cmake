# ks_fuzz_target(NAME SOURCES ... [FUZZ_SOURCES ...] [LIBS ...] [FUZZ_LIBS ...]
#                [INCLUDES ...] [CORPUS dir...])
#
# One fuzz target, built two ways from the same LLVMFuzzerTestOneInput:
# - NAME_replay, with the tests: the target with fuzz/replay/replay_main.cpp,
#   which runs every file of the corpus folders through it once. It is an
#   ordinary ctest ("fuzz_replay.NAME"), so a regression of a crash found once
#   fails in the default and asan presets without clang.
# - NAME, with -DKS_BUILD_FUZZ=ON and clang: the libFuzzer program, with
#   FUZZ_SOURCES compiled in and FUZZ_LIBS (default: LIBS) linked. Every library
#   of this tree among FUZZ_LIBS (and the libraries it links in turn: static,
#   object and shared) is replaced by a copy built with the coverage and
#   sanitizer instrumentation (NAME_fuzz, see ks_fuzz_library), so libFuzzer
#   sees the code under test and not only the harness; system libraries are
#   linked as they are.
# SOURCES are compiled into both; the replay links LIBS (the production
# libraries, so it runs the code that ships).
#
# The libFuzzer build lists its programs in fuzz/targets.txt of the build tree,
# one line per target: the program's path, a tab, and its corpus folders
# separated by ";". scripts/fuzz.sh runs every program of that list, so a target
# declared here takes part in CI without further edits; the custom target
# ks_fuzz_all builds them all.

set(KS_FUZZ_REPLAY_MAIN ${CMAKE_CURRENT_LIST_DIR}/../fuzz/replay/replay_main.cpp)
set(KS_FUZZ_ENABLED OFF)
if(KS_BUILD_FUZZ)
  if(CMAKE_CXX_COMPILER_ID MATCHES Clang)
    set(KS_FUZZ_ENABLED ON)
    set(KS_FUZZ_LIST ${CMAKE_BINARY_DIR}/fuzz/targets.txt)
    file(WRITE ${KS_FUZZ_LIST} "")
    add_custom_target(ks_fuzz_all)
  else()
    message(WARNING "KS_BUILD_FUZZ needs clang (CC=clang CXX=clang++): no libFuzzer targets are built")
  endif()
endif()
# Undefined behaviour is not recoverable, as in the asan preset: its first
# report ends the program like a crash, so libFuzzer keeps the input and the
# run fails (scripts/fuzz.sh also sets UBSAN_OPTIONS=halt_on_error=1 for any
# check compiled elsewhere).
set(KS_FUZZ_INSTRUMENT -fsanitize=fuzzer-no-link,address,undefined
  -fno-sanitize-recover=undefined -gline-tables-only)

# ks_fuzz_library(OUT LIB): the name to link in the libFuzzer build for LIB.
# A static, object or shared library of this tree gets an instrumented copy
# LIB_fuzz of the same kind (made once: the same sources, include folders,
# definitions and options, linking the copies of its own libraries); anything
# else is returned as it is. A shared copy keeps the library's file name and
# lies in fuzz/lib/ of the build tree, where the fuzz programs look first: a
# module that a program loads and that needs the same library (one platform
# per process) is given the instrumented copy already loaded.
function(ks_fuzz_library out lib)
  set(${out} ${lib} PARENT_SCOPE)
  if(NOT TARGET ${lib})
    if(lib MATCHES "::")
      message(FATAL_ERROR "${lib}, linked by a library under fuzzing, is not visible from "
        "fuzz/: add its find_package() to fuzz/CMakeLists.txt")
    endif()
    return()
  endif()
  get_target_property(imported ${lib} IMPORTED)
  get_target_property(type ${lib} TYPE)
  if(imported OR NOT type MATCHES "^(STATIC|OBJECT|SHARED)_LIBRARY$")
    return()
  endif()
  get_target_property(aliased ${lib} ALIASED_TARGET)
  if(aliased)
    ks_fuzz_library(copy ${aliased})
    set(${out} ${copy} PARENT_SCOPE)
    return()
  endif()
  set(copy ${lib}_fuzz)
  set(${out} ${copy} PARENT_SCOPE)
  if(TARGET ${copy})
    return()
  endif()
  get_target_property(dir ${lib} SOURCE_DIR)
  get_target_property(sources ${lib} SOURCES)
  set(abs_sources)
  foreach(s IN LISTS sources)
    if(IS_ABSOLUTE ${s} OR s MATCHES "^\\$<")
      list(APPEND abs_sources ${s})
    else()
      list(APPEND abs_sources ${dir}/${s})
    endif()
  endforeach()
  string(REGEX REPLACE "_LIBRARY$" "" kind ${type})
  add_library(${copy} ${kind} EXCLUDE_FROM_ALL ${abs_sources})
  if(kind STREQUAL "SHARED")
    get_target_property(visibility ${lib} CXX_VISIBILITY_PRESET)
    if(visibility)
      set_property(TARGET ${copy} PROPERTY CXX_VISIBILITY_PRESET ${visibility})
    endif()
    set_target_properties(${copy} PROPERTIES OUTPUT_NAME ${lib}
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz/lib)
  endif()
  foreach(prop INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES COMPILE_DEFINITIONS
               INTERFACE_COMPILE_DEFINITIONS COMPILE_OPTIONS INTERFACE_COMPILE_OPTIONS
               COMPILE_FEATURES INTERFACE_COMPILE_FEATURES)
    get_target_property(value ${lib} ${prop})
    if(value)
      set_property(TARGET ${copy} PROPERTY ${prop} "${value}")
    endif()
  endforeach()
  target_compile_options(${copy} PRIVATE ${KS_FUZZ_INSTRUMENT})
  get_target_property(deps ${lib} LINK_LIBRARIES)
  if(deps)
    set(copies)
    foreach(d IN LISTS deps)
      if(d MATCHES "^::@")  # directory markers of a cross-folder target_link_libraries
        continue()
      endif()
      ks_fuzz_library(dc ${d})
      list(APPEND copies ${dc})
    endforeach()
    target_link_libraries(${copy} PUBLIC ${copies})
  endif()
endfunction()

# fuzz/support: what every target may share (ks_fuzz_env.h: its private folder,
# registry and event log).
set(KS_FUZZ_SUPPORT ${CMAKE_SOURCE_DIR}/fuzz/support)

# Where the replays keep their private folders: /dev/shm when it is a
# folder this build may write (a memory file system on Linux), else the
# default temporary folder.
if(NOT DEFINED KS_FUZZ_REPLAY_TMPDIR)
  set(KS_FUZZ_REPLAY_TMPDIR "")
  execute_process(COMMAND test -d /dev/shm -a -w /dev/shm RESULT_VARIABLE shm_unwritable)
  if(shm_unwritable EQUAL 0)
    set(KS_FUZZ_REPLAY_TMPDIR /dev/shm)
  endif()
endif()

function(ks_fuzz_target name)
  cmake_parse_arguments(A "" "" "SOURCES;FUZZ_SOURCES;LIBS;FUZZ_LIBS;INCLUDES;CORPUS" ${ARGN})
  if(NOT A_FUZZ_LIBS)
    set(A_FUZZ_LIBS ${A_LIBS})
  endif()
  set(dirs)
  foreach(d IN LISTS A_CORPUS)
    get_filename_component(abs ${d} ABSOLUTE)
    list(APPEND dirs ${abs})
  endforeach()
  if(KS_BUILD_TESTS)
    # The replay driver is compiled once for every target.
    if(NOT TARGET ks_fuzz_replay_main)
      add_library(ks_fuzz_replay_main OBJECT ${KS_FUZZ_REPLAY_MAIN})
    endif()
    add_executable(${name}_replay ${A_SOURCES} $<TARGET_OBJECTS:ks_fuzz_replay_main>)
    target_include_directories(${name}_replay PRIVATE ${A_INCLUDES} ${KS_FUZZ_SUPPORT})
    target_link_libraries(${name}_replay PRIVATE ${A_LIBS})
    set_target_properties(${name}_replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    add_test(NAME fuzz_replay.${name} COMMAND ${name}_replay ${dirs})
    set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
    # A replay writes each input to a file of its private folder, and many
    # targets replace files the safe way (a copy, fsync, rename): on a disk
    # that others keep busy the fsyncs took nearly all of a replay's time
    # (8 s of the markup target's 8.4). The private folder goes to a memory
    # file system where the machine has one: the same calls, without the wait.
    if(KS_FUZZ_REPLAY_TMPDIR)
      set_tests_properties(fuzz_replay.${name} PROPERTIES
        ENVIRONMENT "TMPDIR=${KS_FUZZ_REPLAY_TMPDIR}")
    endif()
  endif()
  if(KS_FUZZ_ENABLED)
    set(libs)
    foreach(l IN LISTS A_FUZZ_LIBS)
      ks_fuzz_library(copy ${l})
      list(APPEND libs ${copy})
    endforeach()
    add_executable(${name} ${A_SOURCES} ${A_FUZZ_SOURCES})
    target_include_directories(${name} PRIVATE ${A_INCLUDES} ${KS_FUZZ_SUPPORT})
    target_link_libraries(${name} PRIVATE ${libs})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined
      -fno-sanitize-recover=undefined -gline-tables-only)
    # The run path is written as DT_RPATH, which the loader searches before
    # LD_LIBRARY_PATH: an LD_LIBRARY_PATH that names a plain build cannot put
    # its uninstrumented platform library in place of the copy in fuzz/lib.
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined
      -Wl,--disable-new-dtags)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz
      INSTALL_RPATH "$ORIGIN/lib;$ORIGIN/../lib")
    add_dependencies(ks_fuzz_all ${name})
    string(JOIN ";" corpus ${dirs})
    file(APPEND ${KS_FUZZ_LIST} "${CMAKE_BINARY_DIR}/fuzz/${name}\t${corpus}\n")
  endif()
endfunction()
