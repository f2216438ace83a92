# kv_embed_folder(TARGET target DIR folder FUNCTION name [DEPENDS targets...])
#
# Builds every file below `folder` into `target`: a generated assembly file
# with one .incbin per file, and a generated C++ file that defines
# `std::span<const kv::embedded::File> kv::embedded::<name>()`, the table of
# {path relative to the folder, bytes} in path order (embedded.h). The folder
# is listed afresh on every build, so files that another target stages there
# at build time are found; the generated files carry each file's hash, so a
# changed file rebuilds them and nothing else does. A missing folder gives an
# empty table.
# The generated .S files are assembled through the C compiler (cpp first).
enable_language(ASM)
set(KV_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_folder.cmake)

function(kv_embed_folder)
  cmake_parse_arguments(E "" "TARGET;DIR;FUNCTION" "DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${E_FUNCTION})
  add_custom_target(${E_TARGET}_${E_FUNCTION}_gen
    COMMAND ${CMAKE_COMMAND} -DDIR=${E_DIR} -DOUT=${out} -DFUNCTION=${E_FUNCTION} -P ${KV_EMBED_SCRIPT}
    BYPRODUCTS ${out}.S ${out}.cpp
    COMMENT "Embedding ${E_DIR}"
    VERBATIM)
  if(E_DEPENDS)
    add_dependencies(${E_TARGET}_${E_FUNCTION}_gen ${E_DEPENDS})
  endif()
  target_sources(${E_TARGET} PRIVATE ${out}.S ${out}.cpp)
  add_dependencies(${E_TARGET} ${E_TARGET}_${E_FUNCTION}_gen)
endfunction()
