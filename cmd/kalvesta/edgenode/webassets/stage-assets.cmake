# cmake -DWEBASSETS_DIR=... -DLOGO_SVG=... -DOUT_DIR=... -P stage-assets.cmake
# Lays out the edge site's files in OUT_DIR: the npm packages' files named in
# vendor-files.cmake, our own files under static/, and the logo. OUT_DIR is
# made afresh so a file dropped from the site does not linger in the build.

include("${WEBASSETS_DIR}/vendor-files.cmake")
set(modules "${WEBASSETS_DIR}/node_modules")

if(NOT IS_DIRECTORY "${modules}")
  message(FATAL_ERROR "cmd/kalvesta/edgenode/webassets/node_modules is missing: run "
                      "`sudo ./scripts/setup.sh` to install the edge site's npm packages")
endif()
if("${WEBASSETS_DIR}/package-lock.json" IS_NEWER_THAN "${modules}/.package-lock.json")
  message(FATAL_ERROR "the edge site's npm packages are older than webassets/package-lock.json: "
                      "run `sudo ./scripts/setup.sh` to install them again")
endif()

file(REMOVE_RECURSE "${OUT_DIR}")

set(pairs ${KV_EDGE_VENDOR_FILES})
while(pairs)
  list(POP_FRONT pairs staged source)
  if(NOT EXISTS "${modules}/${source}")
    message(FATAL_ERROR "${modules}/${source} is missing: run `sudo ./scripts/setup.sh` "
                        "to install the edge site's npm packages again")
  endif()
  get_filename_component(folder "${OUT_DIR}/${staged}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  file(COPY_FILE "${modules}/${source}" "${OUT_DIR}/${staged}")
endwhile()

file(COPY "${WEBASSETS_DIR}/static/" DESTINATION "${OUT_DIR}")
file(MAKE_DIRECTORY "${OUT_DIR}/images")
file(COPY_FILE "${LOGO_SVG}" "${OUT_DIR}/${KV_EDGE_LOGO_FILE}")
