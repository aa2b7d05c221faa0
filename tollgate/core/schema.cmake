# The files of schema/ compiled into tollgate_core (regenerated when one
# changes).
set(_schema_dir ${PROJECT_SOURCE_DIR}/schema)
file(GLOB _schema_files CONFIGURE_DEPENDS ${_schema_dir}/*.sql ${_schema_dir}/monthly/*.sql)
set(_schema_cpp ${CMAKE_CURRENT_BINARY_DIR}/schema_files.cpp)
add_custom_command(
  OUTPUT ${_schema_cpp}
  COMMAND ${CMAKE_COMMAND} -DSCHEMA_DIR=${_schema_dir} -DOUT=${_schema_cpp}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/embed_schema.cmake
  DEPENDS ${_schema_files} ${CMAKE_CURRENT_SOURCE_DIR}/embed_schema.cmake
  COMMENT "Compiling in schema/"
  VERBATIM)
target_sources(tollgate_core PRIVATE ${_schema_cpp})

