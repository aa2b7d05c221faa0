# tavo_add_unit(<name> DEPS <targets...>)
# One static library per folder; sources are the folder's .cpp files.
function(tavo_add_unit name)
  cmake_parse_arguments(U "" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${TAVO_WARNINGS})
  target_link_libraries(${name} PUBLIC ${U_DEPS})
endfunction()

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
    add_test(NAME ${_exe} COMMAND ${_exe} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${_exe} PROPERTIES TIMEOUT 600)
    if(_base MATCHES "_db_test$")
      set_tests_properties(${_exe} PROPERTIES
        FIXTURES_REQUIRED mariadb
        ENVIRONMENT "TAVO_DB_FACTS=${TAVO_DB_FACTS}")
    endif()
  endforeach()
endfunction()
