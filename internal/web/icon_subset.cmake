# Writes the icon stylesheet of the pages: the Remix Icon font face (woff2
# only, beside the stylesheet) and the rules of only those icons whose class
# ("ri-...") the pages name, taken from the package's full stylesheet.
#
#   cmake -DICONS_CSS=<remixicon.css> -DSOURCES=<a.html|b.js> -DOUTPUT=<file.css> -P icon_subset.cmake
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" SOURCES "${SOURCES}")
file(READ "${ICONS_CSS}" css)
string(REGEX MATCH "Remix Icon v[0-9.]+" release "${css}")

set(names "")
foreach(source IN LISTS SOURCES)
  file(READ "${source}" text)
  string(REGEX MATCHALL "ri-[a-z0-9]+(-[a-z0-9]+)*" found "${text}")
  list(APPEND names ${found})
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)

set(rules "")
foreach(name IN LISTS names)
  string(REGEX MATCH "\\.${name}:before { content: \"[^\"]+\"; }" rule "${css}")
  if(rule STREQUAL "")
    message(FATAL_ERROR "The pages use the icon \"${name}\", which ${release} does not have")
  endif()
  string(APPEND rules "${rule}\n")
endforeach()

set(out "/* ${release} (Apache License 2.0): the icons the pages use. Generated at build time. */\n")
string(APPEND out "@font-face {\n  font-family: \"remixicon\";\n")
string(APPEND out "  src: url(\"remixicon.woff2\") format(\"woff2\");\n  font-display: block;\n}\n\n")
string(APPEND out "[class^=\"ri-\"], [class*=\" ri-\"] {\n  font-family: \"remixicon\" !important;\n")
string(APPEND out "  font-style: normal;\n  -webkit-font-smoothing: antialiased;\n")
string(APPEND out "  -moz-osx-font-smoothing: grayscale;\n}\n\n${rules}")
# The whole text is one placeholder, so nothing in it is substituted; the file
# is rewritten only when the text changed, so its dependants rebuild only then.
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "@out@" @ONLY)
