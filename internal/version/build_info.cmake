# Writes the build-time texts of the version record (run at every build):
#   cmake -DSOURCE_DIR=... -DOUTPUT=.../build_info.cpp -P build_info.cmake
# The file is rewritten only when its text changes, so only it is recompiled.
cmake_minimum_required(VERSION 3.25)
set(commit "")
find_program(GIT git)
if(GIT AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT} -C "${SOURCE_DIR}" rev-parse --short HEAD
    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE git_result ERROR_QUIET)
  if(NOT git_result EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
    set(commit "")
  endif()
endif()
# SOURCE_DATE_EPOCH (reproducible builds) is honoured by string(TIMESTAMP).
string(TIMESTAMP build_time "%Y-%m-%dT%H:%M:%SZ" UTC)

set(text "// Generated at build time; do not edit.
#include \"internal/version/version.hpp\"

namespace velkor::version {
const char kGitCommit[] = \"${commit}\";
const char kBuildTime[] = \"${build_time}\";
}  // namespace velkor::version
")
# The whole text is one placeholder, so nothing in it is substituted; the file
# is rewritten only when the text changed, so its dependants rebuild only then.
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "@text@" @ONLY)
