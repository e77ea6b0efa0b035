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
# Service codes and words are strict numbers; services that hand back texts or values get the
# host's own buffers (a number passed where the library writes through a pointer crashed it).
execute_process(COMMAND ${HOST} ${cdb} COM1 --service 0x17 -192 --service 0 --service 305 --describe
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "service 23: 0 \"DLL version error or DLL not found\""
   OR NOT out MATCHES "service 0: 0 \"V1.0\"" OR NOT out MATCHES "service 305: 0 connection 0, ignition off"
   OR NOT out MATCHES "slave: Slaveless on COM1")
  message(FATAL_ERROR "out-pointer services: status ${rc}, output '${out}', errors '${err}'")
endif()
# Bad command lines: one line on standard error, exit status 2, nothing run.
foreach(bad "--service;12x" "--service;0x1g" "--capacity;65536" "--capacity;-1" "--token;0x10000;1"
            "--service;100;00;01;0" "--service;29;0" "--bogus" "--signal;A")
  execute_process(COMMAND ${HOST} ${cdb} COM1 ${bad} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX MATCHALL "\n" lines "${err}")
  list(LENGTH lines n)
  if(NOT rc EQUAL 2 OR NOT n EQUAL 1 OR NOT out STREQUAL "")
    message(FATAL_ERROR "'${bad}': status ${rc}, output '${out}', errors '${err}'")
  endif()
endforeach()
# A file or setting that failed is named, beside the library's code.
execute_process(COMMAND ${HOST} ${OUT}/no-such.cdb COM1 RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 1 OR NOT out MATCHES "error -73" OR NOT err MATCHES "cannot read the CDB file .*no-such.cdb")
  message(FATAL_ERROR "missing CDB: status ${rc}, output '${out}', errors '${err}'")
endif()
# No multiplexer behind the port: the boot fails, and the host still exits with 1 and its error
# line through a pipe (the BrekD driver's unload at exit crashed it with status 139).
execute_process(COMMAND ${CMAKE_COMMAND} -E env QORN_COM1=${OUT}/no-such-tty ${HOST} ${cdb} "BREKD 1"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 1 OR NOT out MATCHES "error -")
  message(FATAL_ERROR "BrekD without multiplexer: status ${rc}, output '${out}', errors '${err}'")
endif()
