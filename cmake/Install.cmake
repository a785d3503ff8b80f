# Install rules of the host artefacts, in three components: `python` (the
# extension module), `java` (the JNI library and its jar of declarations) and
# `service` (the standalone local service).
#
#   cmake --install build/host [--prefix P] [--component python|java|service]
#
# gives P/lib/python3.11/dist-packages/_python_ffi.cpython-*.so (for the prefix
# /usr and the user base: other folders, see below), P/lib/liborrery_java.so,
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

# Where the Python module goes under the prefix, when the scheme that matches
# the prefix should not decide (see below).
set(ORRERY_INSTALL_PYTHONDIR "" CACHE STRING
  "Install folder of the Python extension module, relative to the install prefix (or absolute); empty: the folder of the Python scheme that matches the prefix")

# orrery_install_python_module(TARGET PYTHON): installs the extension module
# TARGET (component `python`) where the interpreter PYTHON (the one found as
# Python3, whose version names the fallback folders) looks for modules under
# the prefix given at install time, which may differ from the configured one.
# Debian's python3 has one folder for the system's own packages (the
# `deb_system` scheme: /usr/lib/python3/dist-packages), searches another for
# local installs (the `posix_local` scheme: /usr/local/lib/python3.11/
# dist-packages; not /usr/local/lib/python3/dist-packages), and the user site
# under the user base (the `posix_user` scheme: ~/.local/lib/python3.11/
# site-packages). The prefix /usr gets the first folder, the user base
# (PYTHONUSERBASE, or ~/.local, as the interpreter says at install time) the
# user site, and any other prefix the local folder (which python3 searches by
# itself only under /usr/local; elsewhere it needs PYTHONPATH).
# ORRERY_INSTALL_PYTHONDIR, when set, is the folder under every prefix.
function(orrery_install_python_module target python)
  if(NOT ORRERY_INSTALL_PYTHONDIR STREQUAL "")
    set(pick "set(_orrery_python_dir \"${ORRERY_INSTALL_PYTHONDIR}\")")
  else()
    # An interpreter without Debian's schemes (built elsewhere, or patched)
    # must not stop a configuration that may never install: the folders
    # Debian's python3 names stand in for its answer.
    execute_process(COMMAND ${python} -c [=[
import os, sysconfig
folders = []
for scheme in ("deb_system", "posix_local", "posix_user"):
    paths = sysconfig.get_paths(scheme)
    folders += [paths["data"], os.path.relpath(paths["platlib"], paths["data"])]
print(";".join(folders))
]=] OUTPUT_VARIABLE folders ERROR_VARIABLE error RESULT_VARIABLE failed
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
    list(LENGTH folders count)
    set(version "python${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}")
    if(failed OR NOT count EQUAL 6)
      # The reason: the last line of a traceback, or why it did not run.
      string(REGEX REPLACE ".*\n" "" reason "${error}")
      if(reason STREQUAL "")
        set(reason "${failed}")
      endif()
      set(folders /usr lib/python3/dist-packages /usr/local lib/${version}/dist-packages
        "" lib/${version}/site-packages)
      message(WARNING "${python} does not name Debian's module folders (${reason}). "
        "The Python module installs to lib/python3/dist-packages under the prefix /usr, "
        "lib/${version}/site-packages under the user base and "
        "lib/${version}/dist-packages under any other prefix; "
        "-DORRERY_INSTALL_PYTHONDIR=<folder under the prefix> chooses another.")
    endif()
    list(GET folders 0 system_prefix)
    list(GET folders 1 system_dir)
    list(GET folders 3 local_dir)
    list(GET folders 5 user_dir)
    set(pick "
      cmake_path(SET _orrery_prefix NORMALIZE \"\${CMAKE_INSTALL_PREFIX}/\")
      execute_process(COMMAND \"${python}\" -c \"import site; print(site.getuserbase())\"
        OUTPUT_VARIABLE _orrery_user_base RESULT_VARIABLE _orrery_failed
        OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(_orrery_failed OR _orrery_user_base STREQUAL \"\")
        message(STATUS \"${python} names no user base: the prefix is not taken for one\")
        set(_orrery_user_base \"\")
      else()
        cmake_path(SET _orrery_user_base NORMALIZE \"\${_orrery_user_base}/\")
      endif()
      if(_orrery_prefix STREQUAL \"${system_prefix}/\")
        set(_orrery_python_dir \"${system_dir}\")
      elseif(_orrery_prefix STREQUAL _orrery_user_base)
        set(_orrery_python_dir \"${user_dir}\")
      else()
        set(_orrery_python_dir \"${local_dir}\")
      endif()")
  endif()
  string(APPEND pick "
    cmake_path(APPEND CMAKE_INSTALL_PREFIX \"\${_orrery_python_dir}\" OUTPUT_VARIABLE _orrery_python_dir)
    file(INSTALL DESTINATION \"\${_orrery_python_dir}\" TYPE MODULE
      FILES \"$<TARGET_FILE:${target}>\")")
  orrery_split_debug_code(split "\${_orrery_python_dir}/$<TARGET_FILE_NAME:${target}>")
  install(CODE "${pick}${split}" COMPONENT python)
endfunction()
