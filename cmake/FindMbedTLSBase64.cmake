# SPDX-License-Identifier: Apache-2.0
# Finds mbedTLS's crypto library, which carries the Base64 encoder.
# Linux: Debian's libmbedtls-dev. Windows: the static build that
# scripts/build-mbedtls-mingw.sh makes (pass its prefix as MBEDTLS_ROOT; a cross
# build's search is otherwise confined to the MinGW root).
# Defines MbedTLSBase64_FOUND and the imported target MbedTLS::Base64.

if(MBEDTLS_ROOT)
    find_path(MBEDTLS_INCLUDE_DIR mbedtls/base64.h PATHS "${MBEDTLS_ROOT}/include"
        NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    find_library(MBEDCRYPTO_LIBRARY NAMES mbedcrypto libmbedcrypto PATHS "${MBEDTLS_ROOT}/lib"
        NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
endif()
find_path(MBEDTLS_INCLUDE_DIR mbedtls/base64.h)
find_library(MBEDCRYPTO_LIBRARY NAMES mbedcrypto libmbedcrypto)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(MbedTLSBase64
    REQUIRED_VARS MBEDCRYPTO_LIBRARY MBEDTLS_INCLUDE_DIR)

if(MbedTLSBase64_FOUND AND NOT TARGET MbedTLS::Base64)
    add_library(MbedTLS::Base64 UNKNOWN IMPORTED)
    set_target_properties(MbedTLS::Base64 PROPERTIES
        IMPORTED_LOCATION "${MBEDCRYPTO_LIBRARY}"
        INTERFACE_INCLUDE_DIRECTORIES "${MBEDTLS_INCLUDE_DIR}")
endif()
mark_as_advanced(MBEDTLS_INCLUDE_DIR MBEDCRYPTO_LIBRARY)
