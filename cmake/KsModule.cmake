# Helpers shared by every folder of the build.
#
# The system ships modules in two flavours built from one source: the 64-bit
# flavour (the default, installed in lib64/) and the 32-bit flavour (compile
# definition KS_FLAVOUR_32, installed in lib/). Static libraries that modules
# carry (the foundation and the library units) are built once per flavour as
# NAME64 and NAME32, with hidden symbols so that each module keeps its own copy.

# -fno-gnu-unique (GNU only) keeps template statics local, so a module really
# unloads when it is freed.
set(KS_HIDDEN_FLAGS -fvisibility=hidden -fvisibility-inlines-hidden
  $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)

# ks_flavoured_static(NAME SOURCES ... [LIBS ...] [FLAVOURED_LIBS ...] [INCLUDES ...])
function(ks_flavoured_static name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;FLAVOURED_LIBS;INCLUDES" ${ARGN})
  foreach(flav 64 32)
    set(t ${name}${flav})
    add_library(${t} STATIC ${A_SOURCES})
    target_compile_options(${t} PRIVATE ${KS_HIDDEN_FLAGS})
    target_include_directories(${t} PUBLIC ${A_INCLUDES})
    if(flav EQUAL 32)
      target_compile_definitions(${t} PUBLIC KS_FLAVOUR_32=1)
    endif()
    target_link_libraries(${t} PUBLIC ${A_LIBS})
    foreach(fl IN LISTS A_FLAVOURED_LIBS)
      target_link_libraries(${t} PUBLIC ${fl}${flav})
    endforeach()
  endforeach()
endfunction()

# ks_module(NAME SOURCES ... EXPORTS file.map [FLAVOURS 64 32] [LIBS ...]
#           [FLAVOURED_LIBS ...] [NO_INSTALL])
# Builds NAME.so (no "lib" prefix) as target NAME in lib64/ and, when the
# 32-bit flavour is asked for, as target NAME_32 in lib/. The version script
# lists exactly the module's exports; -Bsymbolic binds the module's own
# references to its own definitions.
function(ks_module name)
  cmake_parse_arguments(A "NO_INSTALL" "EXPORTS" "SOURCES;FLAVOURS;LIBS;FLAVOURED_LIBS" ${ARGN})
  if(NOT A_FLAVOURS)
    set(A_FLAVOURS 64)
  endif()
  get_filename_component(map ${A_EXPORTS} ABSOLUTE)
  foreach(flav IN LISTS A_FLAVOURS)
    if(flav EQUAL 64)
      set(t ${name})
      set(outdir ${KS_LIB64_DIR})
      set(instdir lib64)
    else()
      set(t ${name}_32)
      set(outdir ${KS_LIB32_DIR})
      set(instdir lib)
    endif()
    add_library(${t} SHARED ${A_SOURCES})
    set_target_properties(${t} PROPERTIES
      PREFIX "" OUTPUT_NAME ${name}
      LIBRARY_OUTPUT_DIRECTORY ${outdir}
      LINK_DEPENDS ${map})
    target_compile_options(${t} PRIVATE ${KS_HIDDEN_FLAGS})
    if(flav EQUAL 32)
      target_compile_definitions(${t} PRIVATE KS_FLAVOUR_32=1)
    endif()
    target_link_options(${t} PRIVATE -Wl,--version-script=${map} -Wl,-Bsymbolic -Wl,--no-undefined)
    target_link_libraries(${t} PRIVATE ${A_LIBS})
    foreach(fl IN LISTS A_FLAVOURED_LIBS)
      target_link_libraries(${t} PRIVATE ${fl}${flav})
    endforeach()
    if(NOT A_NO_INSTALL)
      install(TARGETS ${t} LIBRARY DESTINATION ${instdir})
    endif()
  endforeach()
endfunction()

# ks_test(NAME SOURCES ... [LIBS ...] [LABELS ...] [RESOURCE_LOCK NAME] [COST SECONDS]
#         [TIMEOUT SECONDS] [FIXTURES_REQUIRED NAME])
# A GoogleTest executable whose cases are discovered when the tests run. One
# labelled slow is left out with -DKS_BUILD_SLOW_TESTS=OFF (the asan preset,
# whose pass does not run them). COST: about how many seconds its longest
# case runs, for cases that take tens of seconds. TIMEOUT: the cases' limit,
# when longer than the presets' one. FIXTURES_REQUIRED: a ctest
# fixture whose set-up test runs before every case (and its clean-up after
# the last), such as a server the cases share.
function(ks_test name)
  if(NOT KS_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "RESOURCE_LOCK;COST;TIMEOUT;FIXTURES_REQUIRED" "SOURCES;LIBS;LABELS" ${ARGN})
  if("slow" IN_LIST A_LABELS AND NOT KS_BUILD_SLOW_TESTS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  # Test code needs no optimisation (the modules under test keep theirs), and
  # line tables are enough for its stack traces: the lightest flags keep the
  # build quick.
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    target_compile_options(${name} PRIVATE -O0 -g1)
  endif()
  # Under the sanitizers the test code itself carries AddressSanitizer only:
  # its stack and heap keep their redzones around what the modules write, and
  # UndefinedBehaviorSanitizer checks the modules and libraries under test.
  # Leaving it out of the large test files shortens the asan build by a fifth.
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*undefined")
    target_compile_options(${name} PRIVATE -fno-sanitize=undefined)
  endif()
  target_compile_definitions(${name} PRIVATE
    KS_BUILD_DIR="${CMAKE_BINARY_DIR}" KS_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # One variable only: a ";" inside the value would split the property list and
  # lose every later property (the labels). The source folder reaches the tests
  # through the KS_SOURCE_DIR definition above.
  set(props ENVIRONMENT "KS_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  # Tests that start heavy servers of one kind (a Galera cluster) run one at a
  # time, so their starts do not race each other for ports and processors.
  if(A_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${A_RESOURCE_LOCK}")
  endif()
  # ctest starts the costliest tests first, but knows their times only from
  # an earlier run in the same build folder. In a fresh one (a clean checkout
  # in CI) the long cases would otherwise start last, in the order they are
  # defined, and the whole pass would wait on them (the cluster cases, one
  # at a time under their lock, take minutes together).
  if(A_COST)
    list(APPEND props COST "${A_COST}")
  endif()
  if(A_FIXTURES_REQUIRED)
    list(APPEND props FIXTURES_REQUIRED "${A_FIXTURES_REQUIRED}")
  endif()
  # A limit of the cases' own, longer than the presets' 300 s, for cases whose
  # steps may each wait for minutes (the sum of those waits).
  if(A_TIMEOUT)
    list(APPEND props TIMEOUT "${A_TIMEOUT}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    PROPERTIES ${props})
endfunction()

# ks_add_subfolders(): adds every subfolder of the current folder that holds a
# CMakeLists.txt, in name order, so a new module needs no edit of its parent.
function(ks_add_subfolders)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT children)
  foreach(c IN LISTS children)
    get_filename_component(d ${c} DIRECTORY)
    add_subdirectory(${d})
  endforeach()
endfunction()
