# System libraries from Debian packages (see README for the apt list).
find_package(PkgConfig REQUIRED)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
find_package(fmt REQUIRED)
find_package(absl REQUIRED)
find_package(Threads REQUIRED)
# Stackful coroutines (base/coroutine): linked statically, so the module needs no Boost at run time.
# Found by the CMake files Boost installs (which honour Boost_USE_STATIC_LIBS too), not by CMake's
# FindBoost module, which newer CMake versions no longer ship and warn about at every configure.
set(Boost_USE_STATIC_LIBS ON)
find_package(Boost 1.74 CONFIG REQUIRED COMPONENTS context)
