# What a mingw-w64 cross build needs beside the toolchain file: Debian ships
# Boost as headers and sources only, so it is built here (GoogleTest likewise,
# from /usr/src/googletest, by tests/CMakeLists.txt).
#   Boost::headers  Debian's /usr/include/boost, exposed alone through a link
#                   (the rest of /usr/include is glibc's and breaks mingw)
#   Boost::json     Boost.JSON's sources compiled into a static library
#   OpenSSL         libssl.a and libcrypto.a, which scripts/build-openssl-mingw
#                   cross-builds from Debian's source package into
#                   build-win/openssl/ (OPENSSL_ROOT_DIR); FindOpenSSL, called
#                   by the top-level CMakeLists.txt, links them statically with
#                   ws2_32 and crypt32
# Every executable is linked statically: it needs only Windows' own DLLs.

file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/boost-shim)
file(CREATE_LINK /usr/include/boost ${CMAKE_BINARY_DIR}/boost-shim/boost SYMBOLIC)
add_library(boost_headers INTERFACE)
target_include_directories(boost_headers SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/boost-shim)
target_compile_definitions(boost_headers INTERFACE BOOST_ALL_NO_LIB)
# Beast and Asio put more sections into one object than COFF allows by default.
target_compile_options(boost_headers INTERFACE -Wa,-mbig-obj)
target_link_libraries(boost_headers INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS boost_headers)

add_library(boost_json STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_json.cpp)
target_link_libraries(boost_json PUBLIC boost_headers)
target_compile_definitions(boost_json PUBLIC BOOST_JSON_NO_LIB BOOST_CONTAINER_NO_LIB)
add_library(Boost::json ALIAS boost_json)

add_link_options(-static)

set(OPENSSL_ROOT_DIR ${CMAKE_BINARY_DIR}/openssl CACHE PATH
  "OpenSSL 3 built for mingw-w64 (scripts/build-openssl-mingw): include/, lib64/")
set(OPENSSL_USE_STATIC_LIBS TRUE)
if(NOT EXISTS ${OPENSSL_ROOT_DIR}/include/openssl/ssl.h)
  message(FATAL_ERROR "No OpenSSL for mingw-w64 in ${OPENSSL_ROOT_DIR}: "
    "scripts/build-openssl-mingw builds it there (scripts/build-windows runs it first)")
endif()
# The toolchain file keeps find_path and find_library inside mingw's own root;
# OpenSSL's folder becomes a root too, so that they look there (a path under a
# root is searched as it is).
list(APPEND CMAKE_FIND_ROOT_PATH ${OPENSSL_ROOT_DIR})

# -O0 objects of the WebSocket code overflow COFF's string table; -O2 builds fast.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(CMAKE_CXX_FLAGS_DEBUG "-Og -g" CACHE STRING "" FORCE)
endif()
