# Writes a C++ source that holds the bytes of files as static arrays, with a
# table of their paths, for the read-only file tree built into the program.
#
#   cmake -DOUTPUT=<file.cpp> -DFILES=<tree/path=/abs/path|...> -P embed_files.cmake
#
# Each entry of FILES names a path in the tree (slash-separated, relative to
# its root) and the file that holds its bytes; entries are joined by "|".
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" FILES "${FILES}")
set(content "// Generated at build time from the web front's files.\n")
string(APPEND content "#include \"internal/web/public_content.hpp\"\n\n")
string(APPEND content "namespace velkor::web::internal {\nnamespace {\n")
set(table "")
set(index 0)
foreach(entry IN LISTS FILES)
  string(FIND "${entry}" "=" eq)
  string(SUBSTRING "${entry}" 0 ${eq} name)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${entry}" ${from} -1 source)
  if(NOT EXISTS "${source}")
    message(FATAL_ERROR "${source} is missing (for ${name} of the built-in files)")
  endif()
  file(READ "${source}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND content "const unsigned char kFile${index}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"${name}\", reinterpret_cast<const char*>(kFile${index}), ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND content "}  // namespace\n\n")
string(APPEND content "const EmbeddedFile kEmbeddedFiles[] = {\n${table}    {nullptr, nullptr, 0}};\n")
string(APPEND content "}  // namespace velkor::web::internal\n")
# The whole text is one placeholder, so nothing in it is substituted; the file
# is rewritten only when the text changed, so its dependants rebuild only then.
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "@content@" @ONLY)
