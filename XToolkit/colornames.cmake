# Turns the colour-name database (colornames.txt) into the constant table of
# colornames.cpp: entries sorted by name without regard to case, a shorter
# name before a longer one with the same start, and all names in one block.
# Run as: cmake -DINPUT=colornames.txt -DOUTPUT=table.cpp -P colornames.cmake
string(ASCII 1 separator) # below every character of a name, so prefixes sort first
file(STRINGS "${INPUT}" lines)
set(entries "")
foreach(line IN LISTS lines)
  if(line MATCHES "^!" OR line MATCHES "^[ \t]*$")
    continue()
  endif()
  if(NOT line MATCHES "^[ \t]*([0-9]+)[ \t]+([0-9]+)[ \t]+([0-9]+)[ \t]+(.*[^ \t])[ \t]*$")
    message(FATAL_ERROR "${INPUT}: cannot read the line '${line}'")
  endif()
  set(red ${CMAKE_MATCH_1})
  set(green ${CMAKE_MATCH_2})
  set(blue ${CMAKE_MATCH_3})
  set(name "${CMAKE_MATCH_4}")
  foreach(value ${red} ${green} ${blue})
    if(value GREATER 255)
      message(FATAL_ERROR "${INPUT}: a colour value above 255 in '${line}'")
    endif()
  endforeach()
  if(name MATCHES "[\"\\\\;]")
    message(FATAL_ERROR "${INPUT}: a name with a quote, backslash or semicolon in '${line}'")
  endif()
  list(APPEND entries "${name}${separator}${red}${separator}${green}${separator}${blue}")
endforeach()
list(SORT entries CASE INSENSITIVE)
list(LENGTH entries count)

set(block "")
set(table "")
set(offset 0)
foreach(entry IN LISTS entries)
  string(REPLACE "${separator}" ";" fields "${entry}")
  list(GET fields 0 name)
  list(GET fields 1 red)
  list(GET fields 2 green)
  list(GET fields 3 blue)
  string(APPEND block "    \"${name}\\0\"\n")
  string(APPEND table "    {${red}, ${green}, ${blue}, ${offset}},\n")
  string(LENGTH "${name}" length)
  math(EXPR offset "${offset} + ${length} + 1")
endforeach()
if(offset GREATER 65535)
  message(FATAL_ERROR "${INPUT}: the names do not fit 16-bit offsets")
endif()

file(WRITE "${OUTPUT}" "// Generated from colornames.txt by colornames.cmake; do not edit.
#include \"XToolkit/colornames.h\"

static_assert(colorNameCount == ${count}, \"the database and colorNameCount differ\");

extern const char colorNameBlock[] =
${block}    \"\";

extern const ColorNameEntry colorNameTable[colorNameCount] = {
${table}};
")
