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

# spdlog and fmt header-only, so the library carries no runtime dependency on
# either (Debian's spdlog targets would pull in the shared libfmt).
add_library(orrery_spdlog INTERFACE)
target_compile_definitions(orrery_spdlog INTERFACE SPDLOG_FMT_EXTERNAL SPDLOG_HEADER_ONLY)
target_link_libraries(orrery_spdlog INTERFACE fmt::fmt-header-only Threads::Threads)
