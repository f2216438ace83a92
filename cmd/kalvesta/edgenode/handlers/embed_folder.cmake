# Run by kv_embed_folder (embed.cmake) at build time:
#   cmake -DDIR=folder -DOUT=path-without-extension -DFUNCTION=name -P embed_folder.cmake
# Writes OUT.S and OUT.cpp, each only when its text changed.

function(write_if_changed path text)
  if(EXISTS ${path})
    file(READ ${path} old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE ${path} "${text}")
endfunction()

# Text inside a double-quoted assembler or C++ string.
function(quoted out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

set(files)
if(IS_DIRECTORY ${DIR})
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${DIR} ${DIR}/*)
  list(SORT files)
endif()

set(asm ".section .rodata.kv_embedded_${FUNCTION},\"a\"\n")
set(decls "")
set(rows "")
set(index 0)
foreach(rel IN LISTS files)
  set(sym kv_embedded_${FUNCTION}_${index})
  file(SHA256 ${DIR}/${rel} hash)
  quoted(asm_path "${DIR}/${rel}")
  quoted(cpp_path "${rel}")
  string(APPEND asm "/* ${hash} */\n.balign 16\n${sym}:\n.incbin ${asm_path}\n${sym}_end:\n.byte 0\n")
  string(APPEND decls "extern const char ${sym}[], ${sym}_end[];\n")
  string(APPEND rows "    {${cpp_path}, std::string_view(${sym}, static_cast<size_t>(${sym}_end - ${sym}))},\n")
  math(EXPR index "${index} + 1")
endforeach()
# The table's object file reaches the bytes by these names; hidden keeps them
# out of any exported symbol table. The stack stays non-executable.
set(globals "")
math(EXPR last "${index} - 1")
if(index GREATER 0)
  foreach(i RANGE ${last})
    string(APPEND globals ".globl kv_embedded_${FUNCTION}_${i}\n.hidden kv_embedded_${FUNCTION}_${i}\n")
    string(APPEND globals ".globl kv_embedded_${FUNCTION}_${i}_end\n.hidden kv_embedded_${FUNCTION}_${i}_end\n")
  endforeach()
endif()
string(APPEND asm ".section .note.GNU-stack,\"\",@progbits\n")
write_if_changed(${OUT}.S "${globals}${asm}")

if(index EQUAL 0)
  set(table "  return {};\n")
else()
  set(table "  static const File files[] = {\n${rows}  };\n  return files;\n")
endif()
write_if_changed(${OUT}.cpp "// Generated from ${DIR} by embed_folder.cmake.
#include \"handlers/embedded.h\"

extern \"C\" {
${decls}}

namespace kv::embedded {

std::span<const File> ${FUNCTION}() {
${table}}

}  // namespace kv::embedded
")
