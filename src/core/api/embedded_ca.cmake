# Embeds the development CA certificate (VANT_EXTRA_CA_FILE, PEM) into the backend client,
# so that a development build can trust a backend signed by it. Empty in other builds.
set(VANT_EXTRA_CA_PEM "")
if(VANT_EXTRA_CA_FILE)
  file(READ "${VANT_EXTRA_CA_FILE}" VANT_EXTRA_CA_PEM)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VANT_EXTRA_CA_FILE}")
endif()
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/generated/vant/extra_ca.h
  CONTENT "#pragma once\n// Generated: the development CA embedded into this build (empty when none).\nnamespace vant::generated {\ninline constexpr char extraCaPem[] = R\"pem(@VANT_EXTRA_CA_PEM@)pem\";\n}\n"
  @ONLY)
