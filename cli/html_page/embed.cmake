# Makes html_page.inc from the report page: report.html with report.css and report.js
# put in place, their SHA-256 hashes in its Content-Security-Policy (which then lets the
# browser run that script and that style, and nothing else), cut where the data goes.
#
#   cmake -DSOURCE_DIR=cli/html_page -DOUTPUT=html_page.inc -P embed.cmake

# Base64 of the bytes that `hex` spells, as a policy's hash source writes a digest.
function(hex_to_base64 hex out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" length)
  set(text "")
  set(at 0)
  while(at LESS length)
    math(EXPR left "${length} - ${at}")
    if(left GREATER 6)
      set(left 6)
    endif()
    string(SUBSTRING "${hex}" ${at} ${left} group)
    # Three bytes give four characters; one or two left over give two or three and "=".
    math(EXPR bytes "${left} / 2")
    math(EXPR padding "6 - ${left}")
    math(EXPR value "0x${group} << (${padding} * 4)")
    math(EXPR characters "${bytes} + 1")
    foreach(i RANGE 0 3)
      if(i LESS characters)
        math(EXPR index "(${value} >> (18 - ${i} * 6)) & 63")
        string(SUBSTRING "${alphabet}" ${index} 1 character)
        string(APPEND text "${character}")
      else()
        string(APPEND text "=")
      endif()
    endforeach()
    math(EXPR at "${at} + 6")
  endwhile()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

file(READ "${SOURCE_DIR}/report.html" page)
file(READ "${SOURCE_DIR}/report.css" style)
file(READ "${SOURCE_DIR}/report.js" script)
string(SHA256 style_hex "${style}")
string(SHA256 script_hex "${script}")
hex_to_base64("${style_hex}" style_hash)
hex_to_base64("${script_hex}" script_hash)

# Placeholders are replaced in the page's text only, never inside the style or script.
string(REPLACE "@STYLE_HASH@" "sha256-${style_hash}" page "${page}")
string(REPLACE "@SCRIPT_HASH@" "sha256-${script_hash}" page "${page}")
string(FIND "${page}" "@DATA@" data_at)
if(data_at LESS 0)
  message(FATAL_ERROR "report.html has no @DATA@")
endif()
string(SUBSTRING "${page}" 0 ${data_at} before)
math(EXPR after_at "${data_at} + 6")
string(SUBSTRING "${page}" ${after_at} -1 after)
foreach(part before after)
  string(REPLACE "@STYLE@" "${style}" ${part} "${${part}}")
  string(REPLACE "@SCRIPT@" "${script}" ${part} "${${part}}")
endforeach()

set(delimiter "quorvel_page")
foreach(part before after)
  string(FIND "${${part}}" ")${delimiter}\"" clash)
  if(NOT clash LESS 0)
    message(FATAL_ERROR "the report page holds the literal's end )${delimiter}\"")
  endif()
endforeach()
file(WRITE "${OUTPUT}.new"
  "// Made by cli/html_page/embed.cmake from cli/html_page/: not to be edited.\n"
  "constexpr std::string_view kPageBeforeData = R\"${delimiter}(${before})${delimiter}\";\n"
  "constexpr std::string_view kPageAfterData = R\"${delimiter}(${after})${delimiter}\";\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
