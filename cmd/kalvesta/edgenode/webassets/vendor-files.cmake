# The npm packages' files that the edge site serves: pairs of the path in the
# staged site and the path under node_modules. Read by CMakeLists.txt (for
# the build's outputs) and by stage-assets.cmake (for the copies).
set(KV_EDGE_VENDOR_FILES
  css/bootstrap.min.css                     bootstrap/dist/css/bootstrap.min.css
  css/bootstrap-icons.min.css               bootstrap-icons/font/bootstrap-icons.min.css
  css/fonts/bootstrap-icons.woff2           bootstrap-icons/font/fonts/bootstrap-icons.woff2
  css/fonts/bootstrap-icons.woff            bootstrap-icons/font/fonts/bootstrap-icons.woff
  css/bootstrap5-toggle.min.css             bootstrap5-toggle/css/bootstrap5-toggle.min.css
  css/icheck-bootstrap.min.css              icheck-bootstrap/icheck-bootstrap.min.css
  css/fonts/roboto-latin-300-normal.woff2   @fontsource/roboto/files/roboto-latin-300-normal.woff2
  css/fonts/roboto-latin-400-normal.woff2   @fontsource/roboto/files/roboto-latin-400-normal.woff2
  css/fonts/roboto-latin-500-normal.woff2   @fontsource/roboto/files/roboto-latin-500-normal.woff2
  css/fonts/roboto-latin-700-normal.woff2   @fontsource/roboto/files/roboto-latin-700-normal.woff2
  js/bootstrap.bundle.min.js                bootstrap/dist/js/bootstrap.bundle.min.js
  js/bootstrap5-toggle.ecmas.min.js         bootstrap5-toggle/js/bootstrap5-toggle.ecmas.min.js
  js/jquery.min.js                          jquery/dist/jquery.min.js
)
# The logo is the desktop program's mark, taken from resources/icons/.
set(KV_EDGE_LOGO_FILE images/kalvesta.svg)
