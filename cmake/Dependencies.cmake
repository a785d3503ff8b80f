find_package(Threads REQUIRED)
find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS json url)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)  # headers only, see orrery_spdlog
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)

# fmt's implementation compiled once, from the installed headers, into a static
# position-independent archive of our own (cmake/fmt_library.cc): the libraries
# carry no runtime dependency on the shared libfmt, and no translation unit
# compiles fmt's implementation again (with FMT_HEADER_ONLY each one did, which
# under the sanitizers cost about 9 s of compiler time per file).
add_library(orrery_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt_library.cc)
target_include_directories(orrery_fmt SYSTEM PUBLIC
  $<TARGET_PROPERTY:fmt::fmt-header-only,INTERFACE_INCLUDE_DIRECTORIES>)

# spdlog header-only, over the same fmt (Debian's spdlog targets would pull in
# the shared libfmt).
add_library(orrery_spdlog INTERFACE)
target_compile_definitions(orrery_spdlog INTERFACE SPDLOG_FMT_EXTERNAL SPDLOG_HEADER_ONLY)
target_link_libraries(orrery_spdlog INTERFACE orrery_fmt Threads::Threads)

# jemalloc for the byte buffers: the je_-prefixed static PIC build that
# scripts/install-deps.sh makes (never the system's libjemalloc, which would
# replace the host's malloc).
find_library(ORRERY_JEMALLOC_LIBRARY NAMES jemalloc_pic PATHS /opt/orrery/jemalloc/lib
  NO_DEFAULT_PATH REQUIRED)
find_path(ORRERY_JEMALLOC_INCLUDE_DIR jemalloc/jemalloc.h PATHS /opt/orrery/jemalloc/include
  NO_DEFAULT_PATH REQUIRED)
add_library(orrery_jemalloc STATIC IMPORTED)
set_target_properties(orrery_jemalloc PROPERTIES
  IMPORTED_LOCATION ${ORRERY_JEMALLOC_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${ORRERY_JEMALLOC_INCLUDE_DIR}
  INTERFACE_LINK_LIBRARIES "Threads::Threads;${CMAKE_DL_LIBS};m")
