# Windows build: export ordinals where the libraries' callers may bind by number, the module
# name an export table carries when it is not the file's own, and the version resource.

set(QORN_ORDINALS_QornVCI SlaveVCIBoot SlaveVCIWrite SlaveVCIRead SlaveVCIIoctl DovelPrintfArg
    DovelPromptArg DovelPrintfInit SlaveVCIReboot)
set(QORN_ORDINALS_QornCorvex SlaveCorvexBoot SlaveCorvexWrite SlaveCorvexRead SlaveCorvexIoctl
    SlaveCorvexReboot)
set(QORN_ORDINALS_Mirrox CdbCards CdbGetLieferantIdent CdbGetSgIdent CdbSgCard CdbSgFind
    CdbSgFindInitialise CdbSgGateFind CdbSgNetFind CdbSgNetFindInitialise CdbSignalFind
    CdbSignalFindInitialise CdbSignalToken CdbTelName DllMain SIGetDebugLevel SIInitialise SINTBegin
    SINTEnd SIService SIServiceVaList SISetDebugLevel SISetDebugOutputFn SISetErrorOutputFn
    SISetMessageOutputFn SISignal SISlaveSoftErrorText)
set(QORN_MODULE_NAME_Mirrox qorn.dll)
set(QORN_WIN32_PROGRAMS QornLaunch)

# The version resource of a deliverable (FILEVERSION from cmake/versions.cmake).
function(qorn_win32_version_rc target a b c d out_var)
  set(_ext dll)
  set(_ft 2)  # a library
  if(target IN_LIST QORN_WIN32_PROGRAMS)
    set(_ext exe)
    set(_ft 1)
  endif()
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  file(WRITE ${_out} "1 VERSIONINFO
FILEVERSION ${a},${b},${c},${d}
PRODUCTVERSION ${a},${b},${c},${d}
FILEFLAGSMASK 0x3F
FILEFLAGS 0
FILEOS 0x40004
FILETYPE ${_ft}
FILESUBTYPE 0
BEGIN
  BLOCK \"StringFileInfo\"
  BEGIN
    BLOCK \"040904B0\"
    BEGIN
      VALUE \"FileDescription\", \"${target}\\0\"
      VALUE \"FileVersion\", \"${a}.${b}.${c}.${d}\\0\"
      VALUE \"InternalName\", \"${target}\\0\"
      VALUE \"OriginalFilename\", \"${target}.${_ext}\\0\"
      VALUE \"ProductName\", \"QORN\\0\"
      VALUE \"ProductVersion\", \"${a}.${b}.${c}.${d}\\0\"
    END
  END
  BLOCK \"VarFileInfo\"
  BEGIN
    VALUE \"Translation\", 0x409, 1200
  END
END
")
  set(${out_var} ${_out} PARENT_SCOPE)
endfunction()

# The module definition file of a deliverable: the names of its .exports list, with their
# ordinals where QORN_ORDINALS_<name> fixes them; DllMain where that list names it and the
# library defines one.
function(qorn_win32_def name exports_file sources out_var)
  file(STRINGS ${exports_file} _lines)
  set(_names "")
  foreach(_l IN LISTS _lines)
    string(REGEX REPLACE "#.*" "" _l "${_l}")
    string(STRIP "${_l}" _l)
    if(_l)
      list(APPEND _names ${_l})
    endif()
  endforeach()
  if("DllMain" IN_LIST QORN_ORDINALS_${name})
    # Objects of an object library are looked for in that library's sources.
    set(_scan "")
    foreach(_s IN LISTS sources)
      if(_s MATCHES "^\\$<TARGET_OBJECTS:(.+)>$")
        get_target_property(_objs ${CMAKE_MATCH_1} SOURCES)
        list(APPEND _scan ${_objs})
      else()
        list(APPEND _scan ${_s})
      endif()
    endforeach()
    foreach(_s IN LISTS _scan)
      if(EXISTS ${_s})
        file(READ ${_s} _text)
        if(_text MATCHES "QORN_LIBRARY_ENTRY\\(")
          list(APPEND _names DllMain)
          break()
        endif()
      endif()
    endforeach()
  endif()
  set(_module ${name}.dll)
  if(QORN_MODULE_NAME_${name})
    set(_module ${QORN_MODULE_NAME_${name}})
  endif()
  set(_def "LIBRARY \"${_module}\"\nEXPORTS\n")
  foreach(_n IN LISTS _names)
    set(_entry "${_n}")
    # stdcall names carry their argument size on 32-bit x86.
    if(_n STREQUAL "DllMain" AND CMAKE_SIZEOF_VOID_P EQUAL 4)
      set(_entry "DllMain = DllMain@12")
    endif()
    list(FIND QORN_ORDINALS_${name} ${_n} _i)
    if(_i GREATER_EQUAL 0)
      math(EXPR _i "${_i} + 1")
      string(APPEND _entry " @${_i}")
    endif()
    string(APPEND _def "  ${_entry}\n")
  endforeach()
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${name}.def)
  file(WRITE ${_out} "${_def}")
  set(${out_var} ${_out} PARENT_SCOPE)
endfunction()
