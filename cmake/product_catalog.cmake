# Embeds web/product-catalog.json into the program: the native offer check reads the very bytes that the
# page is served, so the two never disagree about the offers.

set(TOLVA_PRODUCT_CATALOG_SOURCE ${CMAKE_SOURCE_DIR}/web/product-catalog.json)
set(TOLVA_PRODUCT_CATALOG_HEADER ${TOLVA_GENERATED_DIR}/product_catalog_data.hpp)
set(tolva_product_catalog_tool ${CMAKE_SOURCE_DIR}/cmake/tools/embed_product_catalog.cmake)

add_custom_command(
  OUTPUT ${TOLVA_PRODUCT_CATALOG_HEADER}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${TOLVA_PRODUCT_CATALOG_SOURCE} -DOUTPUT=${TOLVA_PRODUCT_CATALOG_HEADER}
          -P ${tolva_product_catalog_tool}
  DEPENDS ${TOLVA_PRODUCT_CATALOG_SOURCE} ${tolva_product_catalog_tool}
  COMMENT "Embedding the product catalog"
  VERBATIM)
target_sources(tolva_core_setup PRIVATE ${TOLVA_PRODUCT_CATALOG_HEADER})
