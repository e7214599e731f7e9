# vant_https_testserver: a raw HTTP/1.1-over-TLS server for tests (support/https_server.h),
# with a test CA and a server certificate for 127.0.0.1/localhost made by openssl at build
# time. The CA's private key is deleted once the server certificate is signed.
find_program(VANT_OPENSSL_EXECUTABLE openssl REQUIRED)
set(VANT_TEST_CERT_DIR ${CMAKE_CURRENT_BINARY_DIR}/certs)
file(MAKE_DIRECTORY ${VANT_TEST_CERT_DIR})
file(WRITE ${VANT_TEST_CERT_DIR}/ca.cnf
  "[req]\nprompt=no\ndistinguished_name=dn\nx509_extensions=ext\n[dn]\nCN=VANT Test CA\n"
  "[ext]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
  "subjectKeyIdentifier=hash\n")
file(WRITE ${VANT_TEST_CERT_DIR}/server.cnf
  "[req]\nprompt=no\ndistinguished_name=dn\n[dn]\nCN=127.0.0.1\n"
  "[ext]\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
  "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n"
  "authorityKeyIdentifier=keyid\n")
set(_vant_ec -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
add_custom_command(
  OUTPUT ${VANT_TEST_CERT_DIR}/ca.pem ${VANT_TEST_CERT_DIR}/server.pem ${VANT_TEST_CERT_DIR}/server.key
  COMMAND ${VANT_OPENSSL_EXECUTABLE} req -x509 -config ca.cnf ${_vant_ec} -keyout ca.key -out ca.pem -days 3650
  COMMAND ${VANT_OPENSSL_EXECUTABLE} req -new -config server.cnf ${_vant_ec} -keyout server.key -out server.csr
  COMMAND ${VANT_OPENSSL_EXECUTABLE} x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 2
          -days 825 -sha256 -extfile server.cnf -extensions ext -out server.pem
  COMMAND ${CMAKE_COMMAND} -E rm -f ca.key server.csr
  WORKING_DIRECTORY ${VANT_TEST_CERT_DIR}
  DEPENDS ${VANT_TEST_CERT_DIR}/ca.cnf ${VANT_TEST_CERT_DIR}/server.cnf
  COMMENT "Generating the test CA and server certificate"
  VERBATIM)
add_custom_target(vant_test_certs DEPENDS
  ${VANT_TEST_CERT_DIR}/ca.pem ${VANT_TEST_CERT_DIR}/server.pem ${VANT_TEST_CERT_DIR}/server.key)

add_library(vant_https_testserver STATIC support/https_server.h support/https_server.cpp)
add_dependencies(vant_https_testserver vant_test_certs)
target_include_directories(vant_https_testserver PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(vant_https_testserver PRIVATE VANT_TEST_CERT_DIR="${VANT_TEST_CERT_DIR}")
target_link_libraries(vant_https_testserver PUBLIC Qt6::Core Qt6::Network PRIVATE vant_warnings)
