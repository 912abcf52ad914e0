# Build identity injected into the version report. Reproducible: when the source
# is a Git checkout, the commit and its committer time are used, never the clock.
set(KRV_VERSION_TEXT "${PROJECT_VERSION}" CACHE STRING "Version text reported by krv version")
execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} rev-parse HEAD
  OUTPUT_VARIABLE KRV_GIT_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_rc)
if(git_rc EQUAL 0 AND KRV_GIT_COMMIT MATCHES "^[0-9a-f]+$")
  execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} show -s --format=%cI HEAD
    OUTPUT_VARIABLE KRV_BUILD_TIME OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
else()
  set(KRV_GIT_COMMIT "0000000000000000000000000000000000000000")
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    string(TIMESTAMP KRV_BUILD_TIME "%Y-%m-%dT%H:%M:%SZ" UTC)
  else()
    set(KRV_BUILD_TIME "1970-01-01T00:00:00Z")
  endif()
endif()
# Re-run configuration when HEAD moves so the identity stays true.
if(EXISTS ${PROJECT_SOURCE_DIR}/.git/HEAD)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/.git/HEAD)
  file(READ ${PROJECT_SOURCE_DIR}/.git/HEAD krv_head)
  if(krv_head MATCHES "^ref: ([^\n]+)")
    if(EXISTS ${PROJECT_SOURCE_DIR}/.git/${CMAKE_MATCH_1})
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/.git/${CMAKE_MATCH_1})
    endif()
  endif()
endif()
