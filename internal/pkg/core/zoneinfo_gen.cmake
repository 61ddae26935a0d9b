# Packs the system's IANA zone files (TZif only) into the program:
#   cmake -DZONEINFO_DIR=/usr/share/zoneinfo -DOUTPUT=.../zoneinfo_data.cpp -P zoneinfo_gen.cmake
# The generated source pulls each file in with the assembler's .incbin (fast
# to compile) and lists the zone names, sorted, with their data.
cmake_minimum_required(VERSION 3.25)
if(NOT IS_DIRECTORY "${ZONEINFO_DIR}")
  message(FATAL_ERROR "no zone data at ${ZONEINFO_DIR} (install the tzdata package)")
endif()

file(GLOB_RECURSE files RELATIVE "${ZONEINFO_DIR}" LIST_DIRECTORIES false "${ZONEINFO_DIR}/*")
list(SORT files)

set(version "")
if(EXISTS "${ZONEINFO_DIR}/tzdata.zi")
  file(STRINGS "${ZONEINFO_DIR}/tzdata.zi" first_line LIMIT_COUNT 1)
  if(first_line MATCHES "^# version ([0-9A-Za-z]+)")
    set(version "${CMAKE_MATCH_1}")
  endif()
endif()

set(asm "")
set(decls "")
set(table "")
set(count 0)
set(blobs 0)
foreach(name IN LISTS files)
  # The "posix/" and "right/" trees repeat the zones (the latter with leap
  # seconds, which cctz does not take); "localtime" is the machine's own.
  if(name MATCHES "^(posix|right)/" OR name STREQUAL "localtime" OR name MATCHES "[\"\\\\]")
    continue()
  endif()
  set(path "${ZONEINFO_DIR}/${name}")
  if(IS_DIRECTORY "${path}")
    continue()
  endif()
  file(REAL_PATH "${path}" real)
  if(NOT EXISTS "${real}")
    continue()
  endif()
  file(READ "${real}" magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "545a6966")  # "TZif"
    continue()
  endif()
  # Links (UTC -> Etc/UTC, PRC -> Asia/Shanghai) share one copy of the data.
  string(MD5 key "${real}")
  if(NOT DEFINED blob_${key})
    set(blob_${key} ${blobs})
    string(APPEND asm "  \".globl velkor_tz_${blobs}, velkor_tz_${blobs}_end\\n\"\n")
    string(APPEND asm "  \".hidden velkor_tz_${blobs}, velkor_tz_${blobs}_end\\n\"\n")
    string(APPEND asm "  \"velkor_tz_${blobs}:\\n\"\n")
    string(APPEND asm "  \".incbin \\\"${real}\\\"\\n\"\n")
    string(APPEND asm "  \"velkor_tz_${blobs}_end:\\n\"\n")
    string(APPEND decls "extern const unsigned char velkor_tz_${blobs}[], velkor_tz_${blobs}_end[];\n")
    math(EXPR blobs "${blobs} + 1")
  endif()
  set(b ${blob_${key}})
  string(APPEND table "    {\"${name}\", velkor_tz_${b}, velkor_tz_${b}_end},\n")
  math(EXPR count "${count} + 1")
endforeach()

if(count EQUAL 0)
  message(FATAL_ERROR "no TZif files found under ${ZONEINFO_DIR}")
endif()

set(text "// Generated from ${ZONEINFO_DIR} at build time; do not edit.
#include \"internal/pkg/core/zoneinfo_source.hpp\"

// NOLINTBEGIN
asm(\".pushsection .rodata\\n\"
${asm}  \".popsection\\n\");

extern \"C\" {
${decls}}
// NOLINTEND

namespace velkor::core::zoneinfo_internal {

const char kDataVersion[] = \"${version}\";

const BuiltinZone kZones[] = {
${table}};

const std::size_t kZoneCount = sizeof kZones / sizeof kZones[0];

}  // namespace velkor::core::zoneinfo_internal
")

# The whole text is one placeholder, so nothing in it is substituted; the file
# is rewritten only when the text changed, so its dependants rebuild only then.
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "@text@" @ONLY)
message(STATUS "zone data ${version}: ${count} zones, ${blobs} distinct files")
