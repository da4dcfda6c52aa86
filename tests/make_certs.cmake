# Makes the tests' own CA and two server certificates signed by it: one for
# 127.0.0.1 and localhost, and one for another name (a host-name mismatch).
# Run with -DOUT=<dir> -DOPENSSL=<openssl>.
if(EXISTS "${OUT}/other.pem")
  return()
endif()
file(MAKE_DIRECTORY "${OUT}")
function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${OUT}" RESULT_VARIABLE result
                  OUTPUT_QUIET ERROR_VARIABLE error)
  if(result)
    message(FATAL_ERROR "${ARGN}: ${error}")
  endif()
endfunction()
run(${OPENSSL} req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=telvo test CA"
    -keyout ca.key -out ca.pem)
foreach(name server other)
  if(name STREQUAL "server")
    file(WRITE "${OUT}/${name}.ext" "subjectAltName=IP:127.0.0.1,DNS:localhost\n")
  else()
    file(WRITE "${OUT}/${name}.ext" "subjectAltName=DNS:elsewhere.invalid\n")
  endif()
  run(${OPENSSL} req -newkey rsa:2048 -nodes -subj "/CN=${name}" -keyout ${name}.key
      -out ${name}.csr)
  run(${OPENSSL} x509 -req -in ${name}.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650
      -extfile ${name}.ext -out ${name}.pem)
endforeach()
