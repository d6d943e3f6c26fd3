# What `cmake --install` puts under the prefix: the command, the three
# shared libraries with their SONAMEs, the public headers (the exporter's,
# and the host interfaces under sutura/hostlib), a pkg-config file and a
# CMake package (find_package(Sutura) gives Sutura::sutura,
# Sutura::zdcommon and Sutura::zdcoreplayer).
include(CMakePackageConfigHelpers)

set(SUTURA_SHARED_LIBRARIES sutura zdcommon zdcoreplayer)
set_target_properties(${SUTURA_SHARED_LIBRARIES} PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})

set(SUTURA_HOST_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/sutura/hostlib)
install(TARGETS ${SUTURA_SHARED_LIBRARIES} EXPORT SuturaTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} ${SUTURA_HOST_INCLUDEDIR})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/sutura DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/include/sutura/SuturaVersion.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/sutura)
# The host interfaces include "host/..." and "platform/WinTypes.h".
install(DIRECTORY ${PROJECT_SOURCE_DIR}/host DESTINATION ${SUTURA_HOST_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_SOURCE_DIR}/platform/WinTypes.h DESTINATION ${SUTURA_HOST_INCLUDEDIR}/platform)

set(SUTURA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Sutura)
install(EXPORT SuturaTargets NAMESPACE Sutura:: DESTINATION ${SUTURA_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/SuturaConfig.cmake.in
  ${PROJECT_BINARY_DIR}/SuturaConfig.cmake INSTALL_DESTINATION ${SUTURA_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/SuturaConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/SuturaConfig.cmake ${PROJECT_BINARY_DIR}/SuturaConfigVersion.cmake
  DESTINATION ${SUTURA_CMAKE_DIR})

# pkg-config: the prefix is found from where the file lies, so that an
# install under another prefix (cmake --install --prefix) works too.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(SUTURA_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  cmake_path(ABSOLUTE_PATH CMAKE_INSTALL_LIBDIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" OUTPUT_VARIABLE SUTURA_PC_LIBDIR)
  cmake_path(ABSOLUTE_PATH CMAKE_INSTALL_INCLUDEDIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}"
             OUTPUT_VARIABLE SUTURA_PC_INCLUDEDIR)
else()
  file(RELATIVE_PATH SUTURA_PC_UP "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
  string(REGEX REPLACE "/$" "" SUTURA_PC_UP "${SUTURA_PC_UP}")
  set(SUTURA_PC_PREFIX "\${pcfiledir}/${SUTURA_PC_UP}")
  set(SUTURA_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(SUTURA_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/sutura.pc.in ${PROJECT_BINARY_DIR}/sutura.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/sutura.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
