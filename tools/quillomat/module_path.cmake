# Writes the header that holds the fixed PKCS#11 module path as a C string.
# The value is escaped for C here: handed to the compiler as a macro string, a
# Windows path's backslashes would turn into escapes ("\W", "\S", "\e").
#
# include() it and call quillomat_module_path_header(VALUE FILE), or run it as
#   cmake -DVALUE=... -DFILE=... -P module_path.cmake
function(quillomat_module_path_header value file)
  string(REPLACE "\\" "\\\\" escaped "${value}")
  string(REPLACE "\"" "\\\"" escaped "${escaped}")
  string(REPLACE "\n" "\\n" escaped "${escaped}")
  string(REPLACE "\r" "\\r" escaped "${escaped}")
  string(REPLACE "\t" "\\t" escaped "${escaped}")
  set(QUILLOMAT_PKCS11_MODULE_C "${escaped}")
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/module_path.h.in ${file} @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED FILE)
  quillomat_module_path_header("${VALUE}" "${FILE}")
endif()
