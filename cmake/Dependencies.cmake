# Third-party libraries, all from the distribution's packages.  Differences
# between the two Debian releases are handled here and in
# quillet/include/quillet/util/compat_*.hpp.
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
find_package(OpenSSL REQUIRED)
find_package(Boost 1.74 REQUIRED CONFIG)
find_package(TBB REQUIRED)
find_package(simdjson REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(tomlplusplus QUIET)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)

# zstd: the Debian 12 package ships no CMake config that works for static
# consumers, so go through pkg-config on both releases.
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(DEFLATE REQUIRED IMPORTED_TARGET libdeflate)
if(NOT TARGET tomlplusplus::tomlplusplus)
  pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
  add_library(tomlplusplus::tomlplusplus ALIAS PkgConfig::TOMLPP)
endif()

# CRoaring: 0.2 on Debian 12 (global Roaring class), 4.x on Debian 13.
find_package(roaring QUIET)
if(TARGET roaring::roaring)
  set(TARNWICK_ROARING roaring::roaring)
else()
  pkg_check_modules(ROARING REQUIRED IMPORTED_TARGET roaring)
  set(TARNWICK_ROARING PkgConfig::ROARING)
endif()

find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
