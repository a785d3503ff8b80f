# Install rules of the host artefacts, in three components: `python` (the
# extension module), `java` (the JNI library and its jar of declarations) and
# `service` (the standalone local service).
#
#   cmake --install build/host [--prefix P] [--component python|java|service]
#
# gives P/lib/python3.11/dist-packages/_python_ffi.cpython-*.so (for the prefix
# /usr: P/lib/python3/dist-packages, see below), P/lib/liborrery_java.so,
# P/share/java/orrery-java.jar and P/bin/orrery-local-service. A component
# needs only its own targets built. Each installed program and library is
# stripped, and its debug information (line tables: the host and release
# presets compile with -g1) goes to P/lib/debug/.build-id/NN/REST.debug, where
# a debugger looks it up by the file's build id (Debian's layout; for a prefix
# other than /usr, point the debugger's debug-file-directory at P/lib/debug).
# The installed file also names its debug file in a .gnu_debuglink section.

set(_orrery_split_debug_script ${CMAKE_CURRENT_LIST_DIR}/split_debug_info.cmake)

# orrery_split_debug_code(VAR FILE): sets VAR to install-time code that splits
# the debug information off the installed file FILE (a path that may use the
# install script's variables, CMAKE_INSTALL_PREFIX above all).
function(orrery_split_debug_code var file)
  set(${var} "
    include(\"${_orrery_split_debug_script}\")
    orrery_split_debug_info(\"\$ENV{DESTDIR}${file}\"
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/debug\"
      \"${CMAKE_OBJCOPY}\" \"${CMAKE_READELF}\")" PARENT_SCOPE)
endfunction()

# orrery_install_split_debug(TARGET DESTINATION COMPONENT): installs the
# program or shared library TARGET into DESTINATION (relative to the prefix)
# as part of COMPONENT, then splits its debug information off the installed
# copy.
function(orrery_install_split_debug target destination component)
  install(TARGETS ${target} DESTINATION ${destination} COMPONENT ${component})
  orrery_split_debug_code(split
    "\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>")
  install(CODE "${split}" COMPONENT ${component})
endfunction()

# orrery_install_python_module(TARGET PYTHON): installs the extension module
# TARGET (component `python`) where the interpreter PYTHON looks for modules
# under the prefix given at install time. Debian's python3 has one folder for
# the system's own packages (the `deb_system` scheme: /usr/lib/python3/
# dist-packages) and searches another for local installs (the `posix_local`
# scheme: /usr/local/lib/python3.11/dist-packages; it does not search
# /usr/local/lib/python3/dist-packages). The module goes into the first for the
# prefix /usr and into the second's folder under any other prefix (which
# python3 searches by itself only for /usr/local; elsewhere it needs
# PYTHONPATH).
function(orrery_install_python_module target python)
  execute_process(COMMAND ${python} -c [=[
import os, sysconfig
folders = []
for scheme in ("deb_system", "posix_local"):
    paths = sysconfig.get_paths(scheme)
    folders += [paths["data"], os.path.relpath(paths["platlib"], paths["data"])]
print(";".join(folders))
]=] OUTPUT_VARIABLE folders RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE)
  list(LENGTH folders count)
  if(failed OR NOT count EQUAL 4)
    message(FATAL_ERROR "${python} does not name Debian's module folders: ${folders}")
  endif()
  list(GET folders 0 system_prefix)
  list(GET folders 1 system_dir)
  list(GET folders 3 local_dir)
  set(pick "
    cmake_path(SET _orrery_prefix NORMALIZE \"\${CMAKE_INSTALL_PREFIX}/\")
    if(_orrery_prefix STREQUAL \"${system_prefix}/\")
      set(_orrery_python_dir \"${system_dir}\")
    else()
      set(_orrery_python_dir \"${local_dir}\")
    endif()
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${_orrery_python_dir}\" TYPE MODULE
      FILES \"$<TARGET_FILE:${target}>\")")
  orrery_split_debug_code(split
    "\${CMAKE_INSTALL_PREFIX}/\${_orrery_python_dir}/$<TARGET_FILE_NAME:${target}>")
  install(CODE "${pick}${split}" COMPONENT python)
endfunction()
