# The vendor registry compiled into kv_elib: vendor_table_gen turns the IEEE
# MA-L registry from Debian's ieee-data into vendor_table.cpp in the build
# folder whenever the registry file or the tool changes. Nothing of the data
# is kept in the source tree.
set(KALVESTA_OUI_CSV "/usr/share/ieee-data/oui.csv" CACHE FILEPATH "IEEE MA-L registry (CSV) of the vendor table")
if(NOT EXISTS "${KALVESTA_OUI_CSV}")
  message(FATAL_ERROR "${KALVESTA_OUI_CSV} is missing: install ieee-data (scripts/setup.sh) "
                      "or point KALVESTA_OUI_CSV at the registry")
endif()

find_library(KV_CSV_LIBRARY csv REQUIRED)
find_path(KV_CSV_INCLUDE_DIR csv.h REQUIRED)
add_executable(vendor_table_gen ${CMAKE_CURRENT_LIST_DIR}/tools/vendor_table_gen.cpp)
target_include_directories(vendor_table_gen PRIVATE ${KV_CSV_INCLUDE_DIR})
target_link_libraries(vendor_table_gen PRIVATE ${KV_CSV_LIBRARY})
set(kv_vendor_table ${CMAKE_CURRENT_BINARY_DIR}/vendor_table.cpp)
add_custom_command(
  OUTPUT ${kv_vendor_table}
  COMMAND vendor_table_gen ${KALVESTA_OUI_CSV} ${kv_vendor_table}
  DEPENDS vendor_table_gen ${KALVESTA_OUI_CSV}
  COMMENT "Vendor table from ${KALVESTA_OUI_CSV}"
  VERBATIM)
target_sources(kv_elib PRIVATE ${kv_vendor_table})
