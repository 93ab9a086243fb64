# ks_fuzz_target(NAME SOURCES ... [FUZZ_SOURCES ...] [LIBS ...] [FUZZ_LIBS ...]
#                [INCLUDES ...] [CORPUS dir...])
#
# One fuzz target, built two ways from the same LLVMFuzzerTestOneInput:
# - NAME_replay, always: the target with fuzz/replay/replay_main.cpp, which
#   runs every file of the corpus folders through it once. It is an ordinary
#   ctest ("fuzz_replay.NAME"), so a regression of a crash found once fails in
#   the default and asan presets without clang.
# - NAME, with -DKS_BUILD_FUZZ=ON and clang: the libFuzzer program, with
#   FUZZ_SOURCES (the parsers' own sources, for coverage instrumentation)
#   compiled in and FUZZ_LIBS (default: LIBS) linked.
# SOURCES are compiled into both; the replay links LIBS (the production
# libraries, so it runs the code that ships).
function(ks_fuzz_target name)
  cmake_parse_arguments(A "" "" "SOURCES;FUZZ_SOURCES;LIBS;FUZZ_LIBS;INCLUDES;CORPUS" ${ARGN})
  if(NOT A_FUZZ_LIBS)
    set(A_FUZZ_LIBS ${A_LIBS})
  endif()
  if(KS_BUILD_TESTS)
    add_executable(${name}_replay ${A_SOURCES} ${KS_FUZZ_REPLAY_MAIN})
    target_include_directories(${name}_replay PRIVATE ${A_INCLUDES})
    target_link_libraries(${name}_replay PRIVATE ${A_LIBS})
    set_target_properties(${name}_replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    set(dirs)
    foreach(d IN LISTS A_CORPUS)
      get_filename_component(abs ${d} ABSOLUTE)
      list(APPEND dirs ${abs})
    endforeach()
    add_test(NAME fuzz_replay.${name} COMMAND ${name}_replay ${dirs})
    set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  endif()
  if(KS_BUILD_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES Clang)
    add_executable(${name} ${A_SOURCES} ${A_FUZZ_SOURCES})
    target_include_directories(${name} PRIVATE ${A_INCLUDES})
    target_link_libraries(${name} PRIVATE ${A_FUZZ_LIBS})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -g)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  endif()
endfunction()
set(KS_FUZZ_REPLAY_MAIN ${CMAKE_CURRENT_LIST_DIR}/../fuzz/replay/replay_main.cpp)
