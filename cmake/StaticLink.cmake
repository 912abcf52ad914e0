# Start-up time. krv is a short process that every command (and every
# authentication read through _auth-storage) starts afresh, so most of its cost
# is loading: mapping shared objects and relocating their tables page by page.
# The release build therefore links the libraries that are not part of the
# base system (RE2, libyaml, OpenSSL's libcrypto, the C++ runtime) from their
# static archives into a position-dependent executable, which leaves the
# dynamic loader only glibc to map and nothing to relocate. The sanitizer and
# fuzz builds, and debug builds, link dynamically.

if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT KRV_SANITIZE AND NOT KRV_FUZZ)
  set(krv_static_default ON)
else()
  set(krv_static_default OFF)
endif()
option(KRV_STATIC_LINK
  "Link RE2, libyaml, OpenSSL and the C++ runtime statically, as a position-dependent executable"
  ${krv_static_default})

if(KRV_STATIC_LINK)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  add_link_options(-static-libstdc++ -static-libgcc -no-pie)
  # Of libm, the static C++ runtime needs only the rounding-mode accessors
  # (floating-point conversions). Taken from glibc's static archive, they
  # spare every start the mapping of libm.so, which --as-needed then drops;
  # anything else from libm still comes from the shared library.
  find_library(KRV_LIBM_ARCHIVE NAMES libm.a)
  if(KRV_LIBM_ARCHIVE)
    add_link_options(LINKER:--as-needed LINKER:--undefined=fegetround LINKER:--undefined=fesetround
                     ${KRV_LIBM_ARCHIVE})
  endif()
endif()
# A build directory configured the other way keeps its OpenSSL choice cached.
foreach(var OPENSSL_CRYPTO_LIBRARY OPENSSL_SSL_LIBRARY)
  if(DEFINED CACHE{${var}})
    string(REGEX MATCH "[.]a$" archive "${${var}}")
    if((KRV_STATIC_LINK AND NOT archive) OR (NOT KRV_STATIC_LINK AND archive))
      unset(${var} CACHE)
    endif()
  endif()
endforeach()

# krv_pkg_library(PREFIX MODULE): the pkg-config MODULE as the target
# PkgConfig::PREFIX; with KRV_STATIC_LINK it links the module's static
# archives (system libraries without one, such as libm, stay shared).
function(krv_pkg_library prefix module)
  if(NOT KRV_STATIC_LINK)
    pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET ${module})
    return()
  endif()
  pkg_check_modules(${prefix} REQUIRED ${module})
  set(archives)
  foreach(lib IN LISTS ${prefix}_STATIC_LIBRARIES)
    find_library(KRV_ARCHIVE_${lib} NAMES lib${lib}.a HINTS ${${prefix}_STATIC_LIBRARY_DIRS})
    if(KRV_ARCHIVE_${lib})
      list(APPEND archives ${KRV_ARCHIVE_${lib}})
    else()
      list(APPEND archives ${lib})
    endif()
  endforeach()
  add_library(PkgConfig::${prefix} INTERFACE IMPORTED)
  target_include_directories(PkgConfig::${prefix} INTERFACE ${${prefix}_INCLUDE_DIRS})
  target_compile_options(PkgConfig::${prefix} INTERFACE ${${prefix}_CFLAGS_OTHER})
  target_link_libraries(PkgConfig::${prefix} INTERFACE ${archives} Threads::Threads)
endfunction()
