# The page: built from ui/ with npm, offline, whenever its sources change
# (type-check, then Vite into ui/dist), then turned by tools/embed-assets into
# the generated asset table, compiled into vorlix_shell (page_assets()).
set(VORLIX_UI_DIR ${PROJECT_SOURCE_DIR}/ui)
if(NOT EXISTS ${VORLIX_UI_DIR}/node_modules)
  message(FATAL_ERROR "ui/node_modules is missing: run scripts/install-deps (it runs npm ci in ui/)")
endif()
find_program(VORLIX_NPM npm REQUIRED)

file(GLOB_RECURSE page_sources CONFIGURE_DEPENDS ${VORLIX_UI_DIR}/src/*)
file(GLOB page_config CONFIGURE_DEPENDS ${VORLIX_UI_DIR}/*.json ${VORLIX_UI_DIR}/*.ts ${VORLIX_UI_DIR}/index.html)
set(page_stamp ${CMAKE_BINARY_DIR}/ui/dist.stamp)
# Ninja makes an output's folder itself; Make does not, and `touch` would fail.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/ui)
add_custom_command(OUTPUT ${page_stamp}
  COMMAND ${CMAKE_COMMAND} -E env npm_config_offline=true ${VORLIX_NPM} run --silent build
  COMMAND ${CMAKE_COMMAND} -E touch ${page_stamp}
  WORKING_DIRECTORY ${VORLIX_UI_DIR}
  DEPENDS ${page_sources} ${page_config}
  COMMENT "Building the page (npm run build)"
  VERBATIM)

set(page_table ${CMAKE_BINARY_DIR}/ui/page_assets.cpp)
add_custom_command(OUTPUT ${page_table}
  COMMAND embed-assets ${VORLIX_UI_DIR}/dist ${page_table}
  DEPENDS embed-assets ${page_stamp}
  COMMENT "Embedding the page's files"
  VERBATIM)
target_sources(vorlix_shell PRIVATE ${page_table})
# The page's build alone (`--target page`), without the program around it.
add_custom_target(page DEPENDS ${page_stamp})
