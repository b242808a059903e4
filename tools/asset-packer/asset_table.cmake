# melvra_asset_table(<target> <folder> [OPTIONAL] [BUNDLE <script>...])
#
# Packs every file below <folder> into the static library <target>: each file
# as one Brotli stream under its path, each script with its SHA-256 hash. The
# library's header "<target>.h" declares
#   const melvra::fw::assets::Table& melvra::asset_tables::<target>();
# (with characters that cannot be in a name turned into "_").
#
# OPTIONAL lets <folder> be missing: the table is then empty, and a status
# line says so. Files added or removed later make the build configure again.
#
# BUNDLE names module scripts (paths below <folder>) that pages load as their
# entry: each is packed as one file that holds every module it imports
# (esbuild), so that a page asks for one script and not for one level of
# imports after another. The imported modules stay in the table under their
# own paths as well.
function(melvra_asset_table target folder)
  cmake_parse_arguments(ARG "OPTIONAL" "" "BUNDLE" ${ARGN})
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

  # With bundles, the table is packed from a copy of <folder> in which each
  # entry is replaced by its bundle.
  set(packed "${folder}")
  set(staged "")
  if(ARG_BUNDLE AND NOT allow_missing)
    find_program(MELVRA_ESBUILD esbuild)
    if(NOT MELVRA_ESBUILD)
      message(FATAL_ERROR "melvra_asset_table(${target}): esbuild is needed to bundle the pages' scripts "
                          "(Debian package esbuild; scripts/install-deps.sh installs it)")
    endif()
    set(packed "${out_dir}/bundled")
    set(staged "${out_dir}/bundled.stamp")
    set(bundle_commands)
    foreach(entry ${ARG_BUNDLE})
      list(APPEND bundle_commands COMMAND "${MELVRA_ESBUILD}" "${folder}/${entry}" --bundle --format=esm
           --log-level=warning "--outfile=${packed}/${entry}")
    endforeach()
    add_custom_command(OUTPUT "${staged}"
      COMMAND "${CMAKE_COMMAND}" -E rm -rf "${packed}"
      COMMAND "${CMAKE_COMMAND}" -E copy_directory "${folder}" "${packed}"
      ${bundle_commands}
      COMMAND "${CMAKE_COMMAND}" -E touch "${staged}"
      DEPENDS ${files}
      COMMENT "Bundling the scripts of the front end in ${folder}"
      VERBATIM)
  endif()

  add_custom_command(OUTPUT "${source}" "${header}"
    COMMAND melvra-pack-assets ${allow_missing} "${packed}" "${source}" "${header}" "${function}"
    DEPENDS melvra-pack-assets ${files} ${staged}
    COMMENT "Packing the front end in ${folder}"
    VERBATIM)
  add_library(${target} STATIC "${source}")
  target_include_directories(${target} PUBLIC "${out_dir}")
  target_link_libraries(${target} PUBLIC melvra_framework_assets)
endfunction()
