# Build step (cmake -P): installs the page's packages when its lock file changed, then builds the page
# into OUT_DIR and touches STAMP.
# Inputs: WEB_DIR, OUT_DIR, STAMP, NPM.
foreach(var WEB_DIR OUT_DIR STAMP NPM)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "web_build.cmake needs -D${var}=...")
  endif()
endforeach()

# Several build trees share web/node_modules: one installer or page build at a time.
file(LOCK ${WEB_DIR}/.install.lock GUARD PROCESS TIMEOUT 900 RESULT_VARIABLE lock_result)
if(NOT lock_result STREQUAL "0")
  message(FATAL_ERROR "cannot lock ${WEB_DIR}/.install.lock: ${lock_result}")
endif()

# The installed tree is current when it was installed from this very lock file.
file(SHA256 ${WEB_DIR}/package-lock.json lock_hash)
set(installed_mark ${WEB_DIR}/node_modules/.ostrel-node-lock-sha256)
set(installed_hash "")
if(EXISTS ${installed_mark})
  file(READ ${installed_mark} installed_hash)
endif()
if(NOT installed_hash STREQUAL lock_hash)
  message(STATUS "Installing the page's packages (npm ci)")
  execute_process(COMMAND ${NPM} ci --prefer-offline --no-audit --no-fund
                  WORKING_DIRECTORY ${WEB_DIR} RESULT_VARIABLE rc TIMEOUT 900)
  if(NOT rc STREQUAL "0")
    message(FATAL_ERROR "npm ci failed in ${WEB_DIR}: ${rc}")
  endif()
  file(WRITE ${installed_mark} ${lock_hash})
endif()

execute_process(COMMAND ${NPM} run --silent build -- --logLevel warn --outDir ${OUT_DIR} --emptyOutDir
                WORKING_DIRECTORY ${WEB_DIR} RESULT_VARIABLE rc TIMEOUT 600)
if(NOT rc STREQUAL "0")
  message(FATAL_ERROR "the page build failed: ${rc}")
endif()
file(TOUCH ${STAMP})
