# Units: the libraries of the program, one per folder, defined lowest first
# (a unit links only units defined before it; tests/layering_check runs the
# check, cmake/layering_check.cmake).
#
# TAVO_LIBRARY_KIND is STATIC, or SHARED with TAVO_SHARED_UNITS (the test
# build: each test program then links the units instead of carrying a copy
# of the whole tree). Libraries made by hand use it too:
#   add_library(<name> ${TAVO_LIBRARY_KIND} ...)
if(TAVO_SHARED_UNITS)
  set(TAVO_LIBRARY_KIND SHARED)
  # A shared unit names every unit it uses: nothing is left for the program
  # to supply.
  string(APPEND CMAKE_SHARED_LINKER_FLAGS " -Wl,--no-undefined")
else()
  set(TAVO_LIBRARY_KIND STATIC)
endif()

# tavo_add_unit(<name> [SOURCES <files...>] [DEPS <targets...>]
#               [PRIVATE_DEPS <targets...>])
# One library per folder; sources are the folder's .cpp files unless SOURCES
# names them. DEPS are linked publicly (their headers show in ours),
# PRIVATE_DEPS only by our .cpp files. Both count as the unit's declared links.
function(tavo_add_unit name)
  cmake_parse_arguments(U "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(U_SOURCES)
    set(_srcs ${U_SOURCES})
  else()
    file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(${name} ${TAVO_LIBRARY_KIND} ${_srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${TAVO_WARNINGS})
  target_link_libraries(${name} PUBLIC ${U_DEPS})
  if(U_PRIVATE_DEPS)
    target_link_libraries(${name} PRIVATE ${U_PRIVATE_DEPS})
  endif()
endfunction()

# The manifest of the units for the layering check, written once every
# folder is read: each library of the source tree outside tests/ and bench/,
# in the order of definition (folders in add_subdirectory order), with its
# folder, its declared links to other units and its sources.
#   unit <name>
#   dir <absolute folder>
#   dep <unit>        (one line per declared link to a unit)
#   src <absolute file>
set(TAVO_UNIT_MANIFEST ${CMAKE_BINARY_DIR}/units.manifest)

function(_tavo_collect_libraries dir out)
  # Sub-folders first: a folder's own targets (such as the utils interface
  # over its sub-units) come after those they gather.
  set(_libs)
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_sub ${_subdirs})
    _tavo_collect_libraries(${_sub} _sub_libs)
    list(APPEND _libs ${_sub_libs})
  endforeach()
  file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${dir})
  if(NOT _rel MATCHES "^(tests|bench)(/|$)")
    get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_t ${_targets})
      get_target_property(_type ${_t} TYPE)
      if(_type MATCHES "^(STATIC|SHARED|OBJECT|MODULE|INTERFACE)_LIBRARY$")
        list(APPEND _libs ${_t})
      endif()
    endforeach()
  endif()
  set(${out} ${_libs} PARENT_SCOPE)
endfunction()

function(tavo_write_unit_manifest)
  _tavo_collect_libraries(${PROJECT_SOURCE_DIR} _units)
  set(_text "")
  foreach(_u ${_units})
    get_target_property(_dir ${_u} SOURCE_DIR)
    get_target_property(_type ${_u} TYPE)
    string(APPEND _text "unit ${_u}\ndir ${_dir}\n")
    if(_type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(_links ${_u} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(_links ${_u} LINK_LIBRARIES)
    endif()
    foreach(_l IN LISTS _links)
      # Links added from another folder come as ::@(dir) <name> ::@.
      if(_l IN_LIST _units AND NOT _l STREQUAL _u)
        string(APPEND _text "dep ${_l}\n")
      endif()
    endforeach()
    get_target_property(_srcs ${_u} SOURCES)
    foreach(_s IN LISTS _srcs)
      if(_s MATCHES "^\\$<" OR NOT _s)
        continue()
      endif()
      get_filename_component(_abs ${_s} ABSOLUTE BASE_DIR ${_dir})
      string(APPEND _text "src ${_abs}\n")
    endforeach()
  endforeach()
  file(WRITE ${TAVO_UNIT_MANIFEST} "${_text}")
endfunction()

cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL tavo_write_unit_manifest)

# tavo_add_tests(DEPS <targets...>)
# Every *_test.cpp of the calling folder becomes its own test program, so
# ctest -j runs them in parallel. Files named *_db_test.cpp need the private
# MariaDB server and get the fixture and its facts file.
function(tavo_add_tests)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" _prefix "${_rel}")
  foreach(_src ${_tests})
    get_filename_component(_base ${_src} NAME_WE)
    set(_exe "${_prefix}_${_base}")
    add_executable(${_exe} ${_src})
    target_compile_options(${_exe} PRIVATE ${TAVO_WARNINGS})
    target_link_libraries(${_exe} PRIVATE test_support ${T_DEPS})
    _tavo_add_program_test(${_exe} ${_exe})
    if(_base MATCHES "_db_test$")
      set_tests_properties(${_exe} PROPERTIES FIXTURES_REQUIRED mariadb)
      set_property(TEST ${_exe} APPEND PROPERTY ENVIRONMENT "TAVO_DB_FACTS=${TAVO_DB_FACTS}")
    endif()
  endforeach()
endfunction()

# The test <name> that runs the program <exe>; under TSAN, through the
# wrapper: reports go to files (those of programs the test starts too) and
# are shown by the wrapper, which fails the test when there is one.
function(_tavo_add_program_test name exe)
  if(TSAN)
    add_test(NAME ${name}
      COMMAND bash ${PROJECT_SOURCE_DIR}/tests/support/tsan_run.sh
              ${CMAKE_BINARY_DIR}/tsan-reports/${name} $<TARGET_FILE:${exe}>
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/tsan-reports)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
      "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")
  else()
    add_test(NAME ${name} COMMAND ${exe} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  # Servers a test starts of its own sync no commit (see mariadb.sh).
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "TAVO_MARIADBD_LAZY_COMMIT=1")
endfunction()

# tavo_run_alone(<test program> <gtest filter>)
# The cases of a database test program that set the shared server's global
# state (read_only, a global read lock) become a test of their own that ctest
# runs with no other test beside it; the program's test runs the rest.
function(tavo_run_alone exe filter)
  set(_alone ${exe}_alone)
  _tavo_add_program_test(${_alone} ${exe})
  set_tests_properties(${_alone} PROPERTIES RUN_SERIAL TRUE FIXTURES_REQUIRED mariadb)
  set_property(TEST ${_alone} APPEND PROPERTY ENVIRONMENT "TAVO_DB_FACTS=${TAVO_DB_FACTS}" "GTEST_FILTER=${filter}")
  set_property(TEST ${exe} APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=-${filter}")
endfunction()

# tavo_shard_tests(<test program> <n>)
# A long program whose cases mostly wait (each process starts a server of
# its own) runs as n tests, each with its share of the cases, so that
# ctest -j runs them side by side. Call it after tavo_run_alone.
function(tavo_shard_tests exe n)
  get_test_property(${exe} ENVIRONMENT _env)
  get_test_property(${exe} FIXTURES_REQUIRED _fixtures)
  set_property(TEST ${exe} APPEND PROPERTY ENVIRONMENT "GTEST_TOTAL_SHARDS=${n}" "GTEST_SHARD_INDEX=0")
  math(EXPR _last "${n} - 1")
  foreach(_i RANGE 1 ${_last})
    set(_shard ${exe}_shard${_i})
    _tavo_add_program_test(${_shard} ${exe})
    set_property(TEST ${_shard} PROPERTY ENVIRONMENT ${_env} "GTEST_TOTAL_SHARDS=${n}" "GTEST_SHARD_INDEX=${_i}")
    if(_fixtures)
      set_tests_properties(${_shard} PROPERTIES FIXTURES_REQUIRED ${_fixtures})
    endif()
  endforeach()
endfunction()

# tavo_add_compile_probe(<name> <source> CASES <n...> [DEPS <targets...>]
#                        [INCLUDES <dirs...>])
# A probe of what must not compile: <source> built once per case with
# PROBE_CASE=<n>, each by a test <name>_<n> that builds it. Case 0 is the
# allowed use and must compile; every other case must fail.
function(tavo_add_compile_probe name source)
  cmake_parse_arguments(P "" "" "CASES;DEPS;INCLUDES" ${ARGN})
  foreach(_case ${P_CASES})
    set(_t ${name}_${_case})
    add_library(${_t} OBJECT EXCLUDE_FROM_ALL ${source})
    target_compile_options(${_t} PRIVATE ${TAVO_WARNINGS})
    target_compile_definitions(${_t} PRIVATE PROBE_CASE=${_case})
    target_include_directories(${_t} PRIVATE ${P_INCLUDES})
    target_link_libraries(${_t} PRIVATE ${P_DEPS})
    add_test(NAME ${_t} COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${_t})
    set_tests_properties(${_t} PROPERTIES RESOURCE_LOCK build_tree)
    if(NOT _case EQUAL 0)
      set_tests_properties(${_t} PROPERTIES WILL_FAIL TRUE)
    endif()
  endforeach()
endfunction()
