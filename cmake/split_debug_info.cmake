# Runs at install time (see Install.cmake).
#
# orrery_split_debug_info(FILE DEBUG_ROOT OBJCOPY READELF): moves the debug
# information of the installed ELF file FILE into
# DEBUG_ROOT/.build-id/NN/REST.debug (NN and REST: the first two and the other
# hex digits of its build id), strips FILE of everything a loader does not
# need, and links it to that file with a .gnu_debuglink section.
function(orrery_split_debug_info file debug_root objcopy readelf)
  execute_process(COMMAND ${readelf} --wide --notes --sections ${file}
    OUTPUT_VARIABLE elf RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot read ${file} with ${readelf}")
  endif()
  if(NOT elf MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${file} has no build id: it was not linked with --build-id")
  endif()
  set(debug_file ${debug_root}/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug)
  # An installed copy that is already stripped keeps the debug file made from
  # it before; splitting it again would overwrite that file with nothing.
  if(elf MATCHES "\\.gnu_debuglink")
    message(STATUS "Already split: ${file}")
    return()
  endif()
  get_filename_component(debug_dir ${debug_file} DIRECTORY)
  file(MAKE_DIRECTORY ${debug_dir})
  execute_process(COMMAND ${objcopy} --only-keep-debug ${file} ${debug_file}
    RESULT_VARIABLE failed)
  if(NOT failed)
    execute_process(COMMAND ${objcopy} --strip-unneeded --add-gnu-debuglink=${debug_file} ${file}
      RESULT_VARIABLE failed)
  endif()
  if(failed)
    message(FATAL_ERROR "cannot split the debug information of ${file}")
  endif()
  file(CHMOD ${debug_file} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  message(STATUS "Debug information: ${debug_file}")
endfunction()
