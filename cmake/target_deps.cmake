# Dependencies of the target-only tree (SONIVALE_TARGET_ONLY), built with the tree's
# own compiler: nothing from the build machine's libraries is linked into target code.
#
# cJSON: Debian's source of the host's libcjson-dev version, unpacked by scripts/setup.sh.
# The engine links PkgConfig::CJSON, so the library takes that name here too.
set(SONIVALE_CJSON_SOURCE_DIR /usr/local/src/sonivale-cjson CACHE PATH
    "cJSON sources (cJSON.c, cJSON.h) for the target tree")
if(NOT EXISTS ${SONIVALE_CJSON_SOURCE_DIR}/cJSON.c)
  message(FATAL_ERROR "no cJSON sources in ${SONIVALE_CJSON_SOURCE_DIR}: run scripts/setup.sh")
endif()
set(cjson_include ${CMAKE_BINARY_DIR}/target_deps/include)
configure_file(${SONIVALE_CJSON_SOURCE_DIR}/cJSON.h ${cjson_include}/cJSON.h COPYONLY)
add_library(sonivale_cjson STATIC ${SONIVALE_CJSON_SOURCE_DIR}/cJSON.c)
target_include_directories(sonivale_cjson SYSTEM PUBLIC ${cjson_include})
target_link_libraries(sonivale_cjson PRIVATE m)
add_library(PkgConfig::CJSON ALIAS sonivale_cjson)

# GoogleTest from the sources Debian's libgtest-dev ships.
set(SONIVALE_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for the target tree")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${SONIVALE_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/target_deps/googletest EXCLUDE_FROM_ALL)
# (its CMakeLists defines the GTest::gtest and GTest::gtest_main aliases itself)
