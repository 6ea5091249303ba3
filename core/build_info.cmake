# Writes the executable's build record as a C++ source file.
#   cmake -DOUT=<file> -DSOURCE_DIR=<repo> -DGIT=<git> -DDEPS=name=version|... -P build_info.cmake
# The file is replaced only when its content changes, so an unchanged tree
# rebuilds nothing.

function(cxx_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

set(_settings "")
if(GIT AND EXISTS "${GIT}")
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse HEAD
    OUTPUT_VARIABLE _rev RESULT_VARIABLE _rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_rc EQUAL 0 AND NOT _rev STREQUAL "")
    execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" log -1 --format=%cI
      OUTPUT_VARIABLE _time RESULT_VARIABLE _rc_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    # Untracked files count: anything in the status makes the build modified.
    execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" status --porcelain
      OUTPUT_VARIABLE _status RESULT_VARIABLE _rc_status ERROR_QUIET)
    cxx_string(_q "${_rev}")
    string(APPEND _settings "      {\"vcs\", \"git\"},\n      {\"vcs.revision\", ${_q}},\n")
    if(_rc_time EQUAL 0 AND NOT _time STREQUAL "")
      cxx_string(_q "${_time}")
      string(APPEND _settings "      {\"vcs.time\", ${_q}},\n")
    endif()
    if(_rc_status EQUAL 0)
      string(STRIP "${_status}" _status)
      if(_status STREQUAL "")
        string(APPEND _settings "      {\"vcs.modified\", \"false\"},\n")
      else()
        string(APPEND _settings "      {\"vcs.modified\", \"true\"},\n")
      endif()
    endif()
  endif()
endif()

set(_deps "")
string(REPLACE "|" ";" _dep_list "${DEPS}")
foreach(_d IN LISTS _dep_list)
  if(_d MATCHES "^([^=]+)=(.*)$")
    cxx_string(_p "${CMAKE_MATCH_1}")
    cxx_string(_v "${CMAKE_MATCH_2}")
    string(APPEND _deps "      {${_p}, ${_v}, \"\", std::nullopt},\n")
  endif()
endforeach()

set(_content "// Generated at build time by core/build_info.cmake; do not edit.
#include \"core/version.h\"

namespace orvak {

const BuildInfo* EmbeddedBuildInfo() {
  static const BuildInfo info{
    {std::string(kCoreModulePath), \"(devel)\", \"\", std::nullopt},
    {
${_deps}    },
    {
${_settings}    },
  };
  return &info;
}

}  // namespace orvak
")

file(WRITE "${OUT}.tmp" "${_content}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
