# Locates the third-party libraries. The Linux build uses the system's
# packages; the Windows build (see cmake/mingw-w64.cmake) only needs the
# header-only ones and expat, which it builds from Debian's source package.
find_package(Threads REQUIRED)

if(WIN32)
  include(FernwickWindowsDeps OPTIONAL)
else()
  find_package(CURL REQUIRED)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  find_package(EXPAT REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)
  find_package(Boost 1.74 REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
endif()
