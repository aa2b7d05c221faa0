# The files of schema/ compiled into tollgate_core (regenerated when one
# changes), and the program tollgate-schema that loads them.
set(_schema_dir ${PROJECT_SOURCE_DIR}/schema)
file(GLOB _schema_files CONFIGURE_DEPENDS ${_schema_dir}/*.sql ${_schema_dir}/monthly/*.sql)
set(_schema_cpp ${CMAKE_CURRENT_BINARY_DIR}/schema_files.cpp)
add_custom_command(
  OUTPUT ${_schema_cpp}
  COMMAND ${CMAKE_COMMAND} -DSCHEMA_DIR=${_schema_dir} -DOUT=${_schema_cpp}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/tools/embed_schema.cmake
  DEPENDS ${_schema_files} ${CMAKE_CURRENT_SOURCE_DIR}/tools/embed_schema.cmake
  COMMENT "Compiling in schema/"
  VERBATIM)
target_sources(tollgate_core PRIVATE ${_schema_cpp})

add_executable(tollgate-schema ${CMAKE_CURRENT_SOURCE_DIR}/tools/schema_main.cpp)
target_compile_options(tollgate-schema PRIVATE ${TAVO_WARNINGS})
target_link_libraries(tollgate-schema PRIVATE tollgate_core)
