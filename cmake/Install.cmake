# Install rules of the host artefacts: the Python extension module, the JNI
# library with its jar of declarations, and the standalone local service.
#
#   cmake --install build/host --prefix P    (or build/release)
#
# gives P/lib/python3/dist-packages/_python_ffi.cpython-*.so, P/lib/liborrery_java.so,
# P/share/java/orrery-java.jar and P/bin/orrery-local-service. Each installed
# program and library is stripped, and its debug information (what the build
# made of it) goes to P/lib/debug/.build-id/NN/REST.debug, where a debugger
# looks it up by the file's build id (Debian's layout; for a prefix other than
# /usr, point the debugger's debug-file-directory at P/lib/debug). The
# installed file also names its debug file in a .gnu_debuglink section.

# Where the Python module goes under the prefix: the folder that Debian's
# /usr/bin/python3 has on its path for /usr and /usr/local.
set(ORRERY_INSTALL_PYTHONDIR "lib/python3/dist-packages" CACHE STRING
  "Install folder of the Python extension module, relative to the prefix")

set(_orrery_split_debug_script ${CMAKE_CURRENT_LIST_DIR}/split_debug_info.cmake)

# orrery_install_split_debug(TARGET DESTINATION): installs the program or
# shared library TARGET into DESTINATION (relative to the prefix), then splits
# its debug information off the installed copy.
function(orrery_install_split_debug target destination)
  install(TARGETS ${target} LIBRARY DESTINATION ${destination} RUNTIME DESTINATION ${destination})
  install(CODE "
    include(\"${_orrery_split_debug_script}\")
    orrery_split_debug_info(
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>\"
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/debug\"
      \"${CMAKE_OBJCOPY}\" \"${CMAKE_READELF}\")")
endfunction()
