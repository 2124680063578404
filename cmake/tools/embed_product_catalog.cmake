# Writes web/product-catalog.json as a byte array header, run with `cmake -P` at build time
# (cmake/product_catalog.cmake, and the fuzz build).
#
#   -DINPUT=file     the catalogue
#   -DOUTPUT=file    the header; rewritten only when its text changes

file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
  "// Generated from web/product-catalog.json by cmake/tools/embed_product_catalog.cmake. Do not edit.\n"
  "#pragma once\n\n#include <cstddef>\n\n"
  "namespace tolva::generated {\n\n"
  "inline constexpr unsigned char kProductCatalogBytes[] = {\n    ${bytes}\n};\n"
  "inline constexpr std::size_t kProductCatalogSize = ${byte_count};\n\n"
  "}  // namespace tolva::generated\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
