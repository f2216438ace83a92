# cmake -DFRONTEND_DIR=... -DNPM=... -P build-pages.cmake
# Builds the desktop pages, or says what is missing to build them.

if(NOT NPM)
  message(FATAL_ERROR "npm is not installed: run `sudo ./scripts/setup.sh` to install Node.js and npm")
endif()
if(NOT IS_DIRECTORY "${FRONTEND_DIR}/node_modules")
  message(FATAL_ERROR "frontend/node_modules is missing: run `sudo ./scripts/setup.sh` "
                      "to install the desktop pages' npm packages")
endif()

execute_process(COMMAND "${NPM}" run build --silent -- --logLevel warn
                WORKING_DIRECTORY "${FRONTEND_DIR}"
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "building the desktop pages failed (npm run build in ${FRONTEND_DIR})")
endif()
