# Flags shared by every target of the project (not by third-party code).
add_library(orrery_flags INTERFACE)
target_compile_options(orrery_flags INTERFACE
  -Wall -Wextra -Werror -Wnon-virtual-dtor -Wno-missing-field-initializers)
target_compile_definitions(orrery_flags INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_JSON_NO_LIB BOOST_URL_NO_LIB
  $<$<BOOL:${ORRERY_REQUIRE_FIPS}>:ORRERY_REQUIRE_FIPS=1>)

if(ORRERY_SANITIZE)
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_compile_options(orrery_flags INTERFACE ${_san})
  target_link_options(orrery_flags INTERFACE ${_san})
  # fmt's compiled implementation is instrumented like our own code.
  target_compile_options(orrery_fmt PRIVATE ${_san})
endif()
if(ORRERY_TSAN)
  set(_san -fsanitize=thread -fno-omit-frame-pointer)
  # Boost.Asio's handler fences trip GCC's -Wtsan (fences are invisible to
  # ThreadSanitizer; Asio's own mutexes order the handlers).
  target_compile_options(orrery_flags INTERFACE ${_san} -Wno-tsan)
  target_link_options(orrery_flags INTERFACE ${_san})
  target_compile_options(orrery_fmt PRIVATE ${_san})
endif()

# The linker: mold, else lld, else the compiler's default. The sanitizer test
# programs are hundreds of megabytes; GNU ld takes four to five times longer
# to write them. ORRERY_LINKER=default keeps the compiler's own.
set(ORRERY_LINKER "auto" CACHE STRING "Linker for -fuse-ld: auto, mold, lld, gold, bfd or default")
if(ORRERY_LINKER STREQUAL "auto")
  find_program(ORRERY_MOLD_PROGRAM ld.mold)
  find_program(ORRERY_LLD_PROGRAM ld.lld)
  if(ORRERY_MOLD_PROGRAM)
    set(_orrery_linker mold)
  elseif(ORRERY_LLD_PROGRAM)
    set(_orrery_linker lld)
  endif()
elseif(NOT ORRERY_LINKER STREQUAL "default")
  set(_orrery_linker ${ORRERY_LINKER})
endif()
if(_orrery_linker)
  add_link_options(-fuse-ld=${_orrery_linker})
  message(STATUS "Linker: ${_orrery_linker}")
endif()

# The sanitizer builds are for this tree only: their static libraries are thin
# archives, which name the object files instead of copying a gigabyte of them.
if(ORRERY_SANITIZE OR ORRERY_TSAN)
  foreach(lang C CXX)
    set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
  endforeach()
endif()
