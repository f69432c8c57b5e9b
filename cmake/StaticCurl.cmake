# Imports the minimal static libcurl that scripts/build-curl.sh builds (HTTP and HTTPS over
# OpenSSL) as the target kestran::curl, together with the static libraries it needs, so that
# linking it into the fully static executable requires nothing else.

set(KESTRAN_DEPS_PREFIX "/opt/kestran-deps" CACHE PATH
    "Prefix holding the dependencies built by scripts/install-deps.sh")

set(_kestran_curl_prefix "${KESTRAN_DEPS_PREFIX}/curl")
# The found paths are cached; look again when the prefix changes.
if(NOT "${_kestran_curl_prefix}" STREQUAL "${_KESTRAN_CURL_SEARCHED_PREFIX}")
  unset(KESTRAN_CURL_INCLUDE_DIR CACHE)
  unset(KESTRAN_CURL_LIBRARY CACHE)
  set(_KESTRAN_CURL_SEARCHED_PREFIX "${_kestran_curl_prefix}" CACHE INTERNAL "")
endif()

find_path(KESTRAN_CURL_INCLUDE_DIR curl/curl.h
          PATHS "${_kestran_curl_prefix}/include" NO_DEFAULT_PATH)
find_library(KESTRAN_CURL_LIBRARY NAMES libcurl.a
             PATHS "${_kestran_curl_prefix}/lib" NO_DEFAULT_PATH)
if(NOT KESTRAN_CURL_INCLUDE_DIR OR NOT KESTRAN_CURL_LIBRARY)
  message(FATAL_ERROR
    "static libcurl not found under ${_kestran_curl_prefix} (need include/curl/curl.h and "
    "lib/libcurl.a). Run scripts/install-deps.sh as root to build it, or point "
    "-DKESTRAN_DEPS_PREFIX=... at the prefix it was installed to.")
endif()

# Debian's own libcurl.a and the system library search would pull in shared OpenSSL and
# zlib; ask for the archives by file name instead.
find_library(KESTRAN_LIBSSL_STATIC NAMES libssl.a)
find_library(KESTRAN_LIBCRYPTO_STATIC NAMES libcrypto.a)
find_library(KESTRAN_LIBZ_STATIC NAMES libz.a)
foreach(_lib KESTRAN_LIBSSL_STATIC KESTRAN_LIBCRYPTO_STATIC KESTRAN_LIBZ_STATIC)
  if(NOT ${_lib})
    message(FATAL_ERROR
      "${_lib}: static library not found (packages libssl-dev and zlib1g-dev); "
      "run scripts/install-deps.sh as root")
  endif()
endforeach()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

set(KESTRAN_CURL_VERSION "")
if(EXISTS "${_kestran_curl_prefix}/.kestran-curl-stamp")
  file(READ "${_kestran_curl_prefix}/.kestran-curl-stamp" _kestran_curl_stamp)
  string(REGEX MATCH "^[^ \n]+" KESTRAN_CURL_VERSION "${_kestran_curl_stamp}")
endif()

if(NOT TARGET kestran::curl)
  add_library(kestran::curl STATIC IMPORTED GLOBAL)
  # Order matters for a static link: curl before OpenSSL, libssl before libcrypto, then zlib;
  # libcrypto uses pthread and dlopen.
  set_target_properties(kestran::curl PROPERTIES
    IMPORTED_LOCATION "${KESTRAN_CURL_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${KESTRAN_CURL_INCLUDE_DIR}"
    INTERFACE_COMPILE_DEFINITIONS "CURL_STATICLIB"
    INTERFACE_LINK_LIBRARIES
      "${KESTRAN_LIBSSL_STATIC};${KESTRAN_LIBCRYPTO_STATIC};${KESTRAN_LIBZ_STATIC};Threads::Threads;${CMAKE_DL_LIBS}")
endif()

message(STATUS "kestran::curl: ${KESTRAN_CURL_LIBRARY} ${KESTRAN_CURL_VERSION}")
