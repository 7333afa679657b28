# twk_embed(target  file1 symbol1  file2 symbol2 ...)
# Makes a static library holding each file's bytes as
#   extern const unsigned char symbol[]; extern const std::size_t symbol_size;
# declared in the generated header <embedded/target.h>.
function(twk_embed target)
  set(gen_dir ${CMAKE_BINARY_DIR}/generated)
  set(header ${gen_dir}/embedded/${target}.h)
  set(sources)
  set(decls "#pragma once\n#include <cstddef>\n\n")
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args file symbol)
    set(out ${gen_dir}/embedded/${symbol}.cpp)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_SOURCE_DIR}/${file} -DOUT=${out} -DSYMBOL=${symbol}
              -P ${CMAKE_SOURCE_DIR}/cmake/embed_one.cmake
      DEPENDS ${CMAKE_SOURCE_DIR}/${file} ${CMAKE_SOURCE_DIR}/cmake/embed_one.cmake
      COMMENT "Embedding ${file}")
    list(APPEND sources ${out})
    string(APPEND decls "extern const unsigned char ${symbol}[];\nextern const std::size_t ${symbol}_size;\n")
  endwhile()
  file(CONFIGURE OUTPUT ${header} CONTENT "${decls}")
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${gen_dir})
endfunction()
