# Install rules: `cmake --install <build> --prefix /opt/tollgate` makes the
# tree the service runs in (WorkingDirectory of tollgate.service):
#   bin/tollgate, bin/tollgate-schema
#   config/app.config.json         written with a random token signing key
#   config/datasource.config.json  the connection strings to fill in
#   log.xml                        daily files under log/
#   app.res                        the project's resource file
#   webroot/, log/, state/        state/ (0700) holds the record of job runs
#                                  owed when the unit gives no state directory
#   share/tollgate/                tollgate.service and tollgate.tmpfiles.conf
#                                  (the log retention; prefix filled in), the
#                                  samples above and README.md
# Files of the tree that exist are left as they are (an upgrade keeps the
# operator's settings); share/tollgate/ is always replaced.
install(TARGETS tollgate tollgate-schema RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/log.xml ${PROJECT_SOURCE_DIR}/deploy/datasource.config.json
              ${PROJECT_SOURCE_DIR}/res/app.res ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION share/tollgate)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/app.config.json.in DESTINATION share/tollgate
        RENAME app.config.json.sample)
install(CODE "set(TOLLGATE_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")")
install(SCRIPT ${PROJECT_SOURCE_DIR}/deploy/install_tree.cmake)

# A build with shared units (the test build) installs them beside the
# program, so that an installed test build runs too.
if(TAVO_SHARED_UNITS)
  set_target_properties(tollgate tollgate-schema PROPERTIES INSTALL_RPATH "$ORIGIN/../lib/tollgate")
  function(tollgate_install_units)
    _tavo_collect_libraries(${PROJECT_SOURCE_DIR} _units)
    foreach(_u ${_units})
      get_target_property(_type ${_u} TYPE)
      if(_type STREQUAL "SHARED_LIBRARY")
        set_target_properties(${_u} PROPERTIES INSTALL_RPATH "$ORIGIN")
        install(TARGETS ${_u} LIBRARY DESTINATION lib/tollgate)
      endif()
    endforeach()
  endfunction()
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL tollgate_install_units)
endif()
