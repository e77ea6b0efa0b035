# A slaveless slave answers every ioctl with 0: the ignition reads as off, so the signal ends
# with -201 and its text, and the host exits with 1. --help prints the usage and exits with 0.
set(cdb ${OUT}/host-test.cdb)
execute_process(COMMAND ${CDBWRITE} ${JSON} ${cdb} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "qorn_cdbwrite failed: ${rc}")
endif()
execute_process(COMMAND ${HOST} ${cdb} COM1 --signal MOTOR Rpm RESULT_VARIABLE rc OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
if(NOT rc EQUAL 1 OR NOT out MATCHES "error -201: ignition is off")
  message(FATAL_ERROR "signal: status ${rc}, output '${out}', errors '${err}'")
endif()
execute_process(COMMAND ${HOST} --help RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT "${out}${err}" MATCHES "usage: qorn_host")
  message(FATAL_ERROR "--help: status ${rc}, output '${out}${err}'")
endif()
