# The scripted tunnel plug-in of the test support library.
target_sources(vant_testsupport PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/support/fake_tunnel.h ${CMAKE_CURRENT_SOURCE_DIR}/support/fake_tunnel.cpp)
target_link_libraries(vant_testsupport PUBLIC vant_services)
