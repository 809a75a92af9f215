# Build time, build type and git position, fixed when the project is configured.
# Outside a git checkout the git fields read "unknown".
string(TIMESTAMP QM_BUILD_TIME "%Y%m%d %H:%M:%S UTC" UTC)
set(QM_GIT_BRANCH "unknown")
set(QM_GIT_COMMIT "unknown")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --abbrev-ref HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE _branch
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc1)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE _commit
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc2)
  if(_rc1 EQUAL 0 AND _branch)
    set(QM_GIT_BRANCH "${_branch}")
  endif()
  if(_rc2 EQUAL 0 AND _commit)
    set(QM_GIT_COMMIT "${_commit}")
  endif()
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/BuildInfo.h.in ${PROJECT_BINARY_DIR}/src/utils/BuildInfo.h @ONLY)
