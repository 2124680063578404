# Embeds web/product-catalog.json into the program: the native offer check reads the very bytes that the
# page is served, so the two never disagree about the offers.

set(TOLVA_PRODUCT_CATALOG_SOURCE ${CMAKE_SOURCE_DIR}/web/product-catalog.json)
set(TOLVA_PRODUCT_CATALOG_HEADER ${TOLVA_GENERATED_DIR}/product_catalog_data.hpp)

if(CMAKE_SCRIPT_MODE_FILE)
  # Script mode: cmake -DINPUT=... -DOUTPUT=... -P product_catalog.cmake
  file(READ ${INPUT} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR byte_count "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
  file(WRITE ${OUTPUT}.tmp
    "// Generated from web/product-catalog.json by cmake/product_catalog.cmake. Do not edit.\n"
    "#pragma once\n\n#include <cstddef>\n\n"
    "namespace tolva::generated {\n\n"
    "inline constexpr unsigned char kProductCatalogBytes[] = {\n    ${bytes}\n};\n"
    "inline constexpr std::size_t kProductCatalogSize = ${byte_count};\n\n"
    "}  // namespace tolva::generated\n")
  file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
  file(REMOVE ${OUTPUT}.tmp)
  return()
endif()

add_custom_command(
  OUTPUT ${TOLVA_PRODUCT_CATALOG_HEADER}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${TOLVA_PRODUCT_CATALOG_SOURCE} -DOUTPUT=${TOLVA_PRODUCT_CATALOG_HEADER}
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${TOLVA_PRODUCT_CATALOG_SOURCE} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Embedding the product catalog"
  VERBATIM)
target_sources(tolva_core_setup PRIVATE ${TOLVA_PRODUCT_CATALOG_HEADER})
