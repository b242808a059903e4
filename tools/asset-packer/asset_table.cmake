# melvra_asset_table(<target> <folder> [OPTIONAL])
#
# Packs every file below <folder> into the static library <target>: each file
# as one Brotli stream under its path, each script with its SHA-256 hash. The
# library's header "<target>.h" declares
#   const melvra::fw::assets::Table& melvra::asset_tables::<target>();
# (with characters that cannot be in a name turned into "_").
#
# OPTIONAL lets <folder> be missing: the table is then empty, and a status
# line says so. Files added or removed later make the build configure again.
function(melvra_asset_table target folder)
  cmake_parse_arguments(ARG "OPTIONAL" "" "" ${ARGN})
  get_filename_component(folder "${folder}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")

  set(allow_missing "")
  if(NOT IS_DIRECTORY "${folder}")
    if(NOT ARG_OPTIONAL)
      message(FATAL_ERROR "melvra_asset_table(${target}): ${folder} is not a folder")
    endif()
    message(STATUS "Asset table ${target}: ${folder} does not exist; the table is empty")
    set(allow_missing --allow-missing)
  endif()
  file(GLOB_RECURSE files LIST_DIRECTORIES false CONFIGURE_DEPENDS "${folder}/*")

  string(MAKE_C_IDENTIFIER "${target}" function)
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  set(source "${out_dir}/${target}.cpp")
  set(header "${out_dir}/${target}.h")
  add_custom_command(OUTPUT "${source}" "${header}"
    COMMAND melvra-pack-assets ${allow_missing} "${folder}" "${source}" "${header}" "${function}"
    DEPENDS melvra-pack-assets ${files}
    COMMENT "Packing the front end in ${folder}"
    VERBATIM)
  add_library(${target} STATIC "${source}")
  target_include_directories(${target} PUBLIC "${out_dir}")
  target_link_libraries(${target} PUBLIC melvra_framework_assets)
endfunction()
