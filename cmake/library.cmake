# The installed library: librs232c, a static archive and a shared library made of the object
# files of the driver, the transport, the message link and the default machine with all that
# stands behind it, so that a program of one's own links one library and runs on the emulated
# PC wired as RS232C_LINE says, as the project's programs do. Also its public headers (under
# rs232c/), its CMake package, its pkg-config file and the Debian package of the whole install.
include(CMakePackageConfigHelpers)

# The project's own libraries reached from `roots` through their link libraries and the object
# libraries their sources take in, in `out`; what lies outside the project (the thread library)
# in `out_external`.
function(rs_collect_libraries out out_external)
  set(found "")
  set(external "")
  set(queue ${ARGN})
  while(queue)
    list(POP_FRONT queue item)
    if(item MATCHES "^\\$<LINK_ONLY:(.+)>$")
      set(item "${CMAKE_MATCH_1}")
    endif()
    if(NOT TARGET "${item}")
      list(APPEND external "${item}")
      continue()
    endif()
    get_target_property(imported "${item}" IMPORTED)
    get_target_property(type "${item}" TYPE)
    if(imported OR NOT type MATCHES "^(STATIC|OBJECT)_LIBRARY$")
      list(APPEND external "${item}")
      continue()
    endif()
    if("${item}" IN_LIST found)
      continue()
    endif()
    list(APPEND found "${item}")
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES SOURCES)
      get_target_property(values "${item}" ${property})
      if(NOT values)
        continue()
      endif()
      foreach(value IN LISTS values)
        if(value MATCHES "^\\$<TARGET_OBJECTS:([^>]+)>$")
          list(APPEND queue "${CMAKE_MATCH_1}")
        elseif(NOT property STREQUAL "SOURCES")
          list(APPEND queue "${value}")
        endif()
      endforeach()
    endforeach()
  endwhile()
  list(REMOVE_DUPLICATES external)
  set(${out} "${found}" PARENT_SCOPE)
  set(${out_external} "${external}" PARENT_SCOPE)
endfunction()

rs_collect_libraries(rs_library_parts rs_library_external serial comm link platform_default)
set(rs_library_objects "")
foreach(part IN LISTS rs_library_parts)
  list(APPEND rs_library_objects "$<TARGET_OBJECTS:${part}>")
endforeach()

# The public headers, as the library's folders hold them but with their includes of one another
# named as installed: "platform/platform.h" becomes "rs232c/platform.h". Any other include of a
# project header would not resolve once installed, so it stops the configuration.
set(rs_public_headers serial/serial.h comm/comm.h comm/transfer.h link/link.h platform/platform.h)
set(rs_header_dir "${PROJECT_BINARY_DIR}/include/rs232c")
foreach(header IN LISTS rs_public_headers)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${header}")
  file(READ "${PROJECT_SOURCE_DIR}/${header}" text)
  foreach(public IN LISTS rs_public_headers)
    get_filename_component(name "${public}" NAME)
    string(REPLACE "#include \"${public}\"" "#include \"rs232c/${name}\"" text "${text}")
  endforeach()
  string(REGEX REPLACE "#include \"rs232c/[^\"]+\"" "" others "${text}")
  if(others MATCHES "#include \"[^\"]+\"")
    message(FATAL_ERROR "${header}: ${CMAKE_MATCH_0} is not a public header")
  endif()
  get_filename_component(name "${header}" NAME)
  file(WRITE "${rs_header_dir}/${name}" "${text}")
endforeach()
file(GLOB rs_dos_headers CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/include/rs232c/*.h")
# A DOS program includes <dos.h> and <conio.h>: rs232c/dos/ holds those names, each taking in
# its rs232c/ header, for the front of that program's include path.
set(rs_dos_names "")
foreach(header IN LISTS rs_dos_headers)
  get_filename_component(name "${header}" NAME)
  file(CONFIGURE OUTPUT "${rs_header_dir}/dos/${name}"
    CONTENT "/* <${name}> of a DOS program: rs232c/${name}. */\n#include \"rs232c/${name}\"\n")
  list(APPEND rs_dos_names "${rs_header_dir}/dos/${name}")
endforeach()

# The shared library exports what the public headers declare (their functions and their extern
# data) and nothing of the machine behind them, under one version node.
set(rs_exports "")
foreach(header IN LISTS rs_public_headers)
  file(STRINGS "${PROJECT_SOURCE_DIR}/${header}" declarations REGEX "^[A-Za-z]")
  foreach(declaration IN LISTS declarations)
    if(declaration MATCHES "^(static|typedef|enum) " OR declaration MATCHES "\"")
      continue()
    endif()
    if(declaration MATCHES "^extern [^(]*[ *]([a-z_0-9]+)(\\[[^]]*\\])?;$")
      list(APPEND rs_exports "${CMAKE_MATCH_1}")
    elseif(declaration MATCHES "^[^(]*[ *]([a-z_0-9]+)\\(")
      list(APPEND rs_exports "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endforeach()
list(JOIN rs_exports ";\n    " rs_export_list)
file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/rs232c.map" CONTENT
  "RS232C_${PROJECT_VERSION_MAJOR} {\n  global:\n    ${rs_export_list};\n  local:\n    *;\n};\n")

add_library(rs232c_static STATIC ${rs_library_objects})
add_library(rs232c_shared SHARED ${rs_library_objects})
set_target_properties(rs232c_static PROPERTIES OUTPUT_NAME rs232c EXPORT_NAME rs232c_static
  LINKER_LANGUAGE CXX)
set_target_properties(rs232c_shared PROPERTIES OUTPUT_NAME rs232c EXPORT_NAME rs232c_shared
  LINKER_LANGUAGE CXX VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
foreach(library rs232c_static rs232c_shared)
  target_include_directories(${library} INTERFACE
    "$<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include;${PROJECT_SOURCE_DIR}/include>"
    "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
endforeach()
target_link_libraries(rs232c_shared PRIVATE ${rs_library_external})
target_link_options(rs232c_shared PRIVATE "LINKER:--version-script=${PROJECT_BINARY_DIR}/rs232c.map")
set_target_properties(rs232c_shared PROPERTIES LINK_DEPENDS "${PROJECT_BINARY_DIR}/rs232c.map")
# A program in C links the archive with the C linker, so the C++ runtime is named.
target_link_libraries(rs232c_static INTERFACE ${rs_library_external} stdc++ m)
# The archive keeps the machine code alone: a program linked with it is not optimised again at
# its link, so its flags (a -Werror among them) meet none of the library's code.
if(CMAKE_INTERPROCEDURAL_OPTIMIZATION AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_custom_command(TARGET rs232c_static POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --remove-section=.gnu.lto_* --remove-section=.gnu.debuglto_*
            $<TARGET_FILE:rs232c_static>
    COMMAND ${CMAKE_RANLIB} $<TARGET_FILE:rs232c_static>
    VERBATIM)
endif()

install(TARGETS rs232c_static rs232c_shared EXPORT rs232cTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${rs_header_dir}/serial.h ${rs_header_dir}/comm.h ${rs_header_dir}/transfer.h
  ${rs_header_dir}/link.h ${rs_header_dir}/platform.h ${rs_dos_headers}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/rs232c)
install(FILES ${rs_dos_names} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/rs232c/dos)

set(rs_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/rs232c)
install(EXPORT rs232cTargets NAMESPACE rs232c:: DESTINATION ${rs_cmake_dir})
configure_package_config_file(cmake/rs232cConfig.cmake.in
  "${PROJECT_BINARY_DIR}/rs232cConfig.cmake" INSTALL_DESTINATION ${rs_cmake_dir})
write_basic_package_version_file("${PROJECT_BINARY_DIR}/rs232cConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/rs232cConfig.cmake"
  "${PROJECT_BINARY_DIR}/rs232cConfigVersion.cmake" DESTINATION ${rs_cmake_dir})

# The pkg-config file finds its prefix from where it lies, so an installed tree can be moved.
set(rs_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH rs_pc_to_prefix "/prefix/${rs_pc_dir}" "/prefix")
string(REGEX REPLACE "/$" "" rs_pc_to_prefix "${rs_pc_to_prefix}")
configure_file(cmake/rs232c.pc.in "${PROJECT_BINARY_DIR}/rs232c.pc" @ONLY)
configure_file(cmake/rs232c-dos.pc.in "${PROJECT_BINARY_DIR}/rs232c-dos.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/rs232c.pc" "${PROJECT_BINARY_DIR}/rs232c-dos.pc"
  DESTINATION ${rs_pc_dir})

install(FILES man/rs232c.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
install(FILES man/rs232c.7 DESTINATION ${CMAKE_INSTALL_MANDIR}/man7)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rs232c)
set(CPACK_PACKAGE_VENDOR "The rs232c project")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "RS-232C driver library, transport, file transfer and message link on an emulated PC")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The rs232c project")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# As Debian ships them: without the debugging symbols of the build.
set(CPACK_STRIP_FILES ON)
include(CPack)
