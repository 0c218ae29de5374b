# Install rules: the library, its header, the project's log library and the
# files a host's build uses to find them (CMake package and pkg-config).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VESK_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/VeskSqlWebInterface)
set(VESK_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/VeskSqlWebInterface)
# The log library is not linked: a host copies it beside its executable,
# where the library looks for it.
set(VESK_INSTALL_LOGDIR ${CMAKE_INSTALL_LIBDIR}/VeskSqlWebInterface)

target_include_directories(VeskSqlWebInterface PUBLIC $<INSTALL_INTERFACE:${VESK_INSTALL_INCLUDEDIR}>)

install(TARGETS VeskSqlWebInterface EXPORT VeskSqlWebInterfaceTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS VeskQLog EXPORT VeskSqlWebInterfaceTargets
  LIBRARY DESTINATION ${VESK_INSTALL_LOGDIR})
install(FILES
  ${PROJECT_SOURCE_DIR}/VeskSqlWebInterfaceEX/vesksqlwebinterface.h
  ${PROJECT_SOURCE_DIR}/VeskSqlWebInterfaceEX/vesksqlwebinterface_global.h
  DESTINATION ${VESK_INSTALL_INCLUDEDIR})

install(EXPORT VeskSqlWebInterfaceTargets
  NAMESPACE VeskSqlWebInterface::
  DESTINATION ${VESK_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/VeskSqlWebInterfaceConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VeskSqlWebInterfaceConfig.cmake
  INSTALL_DESTINATION ${VESK_INSTALL_CMAKEDIR}
  PATH_VARS VESK_INSTALL_INCLUDEDIR VESK_INSTALL_LOGDIR)
# The version file also turns the package down for a host that has found
# another Qt major than the library's, so that find_package can go on to an
# install built against the host's Qt.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VeskSqlWebInterfaceBasicVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
file(READ ${PROJECT_BINARY_DIR}/VeskSqlWebInterfaceBasicVersion.cmake VESK_BASIC_VERSION_FILE)
configure_file(${CMAKE_CURRENT_LIST_DIR}/VeskSqlWebInterfaceConfigVersion.cmake.in
  ${PROJECT_BINARY_DIR}/VeskSqlWebInterfaceConfigVersion.cmake @ONLY)
install(FILES
  ${PROJECT_BINARY_DIR}/VeskSqlWebInterfaceConfig.cmake
  ${PROJECT_BINARY_DIR}/VeskSqlWebInterfaceConfigVersion.cmake
  DESTINATION ${VESK_INSTALL_CMAKEDIR})

# The prefix is found from the .pc file's own place, so that an install
# with "cmake --install --prefix" elsewhere still points at itself.
set(VESK_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${VESK_PC_DIR}")
  set(VESK_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH VESK_PC_UP /vesk/${VESK_PC_DIR} /vesk)
  string(REGEX REPLACE "/$" "" VESK_PC_UP "${VESK_PC_UP}")
  set(VESK_PC_PREFIX "\${pcfiledir}/${VESK_PC_UP}")
endif()
foreach(dir IN ITEMS LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(VESK_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(VESK_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/VeskSqlWebInterface.pc.in
  ${PROJECT_BINARY_DIR}/VeskSqlWebInterface.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/VeskSqlWebInterface.pc
  DESTINATION ${VESK_PC_DIR})
