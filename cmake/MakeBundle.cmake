# Makes the per-user install folder "Lumora Fennix" and the release zip:
#
#   <OUT>/Corvane-Lumora-Fennix-<version>-<build>/Lumora Fennix/
#       bin/LumoraFennix            (finds its libraries in ../lib)
#       lib/liblumora-api.so.1
#       share/lumora-fennix/        (the shipped resources, the index key)
#       bundle.ini
#   <OUT>/Corvane-Lumora-Fennix-<version>-<build>.zip
#
# cmake -DPROGRAM=... -DAPI_LIBRARY=... -DSHARE=... -DOUT=... -DIDENTIFIER=...
#       -DVERSION=x.y.z -DBUILD=n [-DPUBLIC_KEY=path] -P MakeBundle.cmake
foreach(var PROGRAM API_LIBRARY SHARE OUT IDENTIFIER VERSION BUILD)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "MakeBundle: ${var} is not given")
  endif()
endforeach()
if(NOT VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$" OR NOT BUILD MATCHES "^[0-9]+$")
  message(FATAL_ERROR "MakeBundle: version '${VERSION}' or build '${BUILD}' is not decimal")
endif()

set(top "Corvane-Lumora-Fennix-${VERSION}-${BUILD}")
set(bundle "${OUT}/${top}/Lumora Fennix")
file(REMOVE_RECURSE "${OUT}/${top}" "${OUT}/${top}.zip")
file(MAKE_DIRECTORY "${bundle}/bin" "${bundle}/lib" "${bundle}/share/lumora-fennix")

file(COPY "${PROGRAM}" DESTINATION "${bundle}/bin" FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
get_filename_component(program_name "${PROGRAM}" NAME)
# The build tree's run path names the build folders; the bundle's names its own lib.
file(RPATH_SET FILE "${bundle}/bin/${program_name}" NEW_RPATH "\$ORIGIN/../lib")

# The library under its SONAME, as the program asks for it.
execute_process(COMMAND readelf -d "${API_LIBRARY}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT dynamic MATCHES "Library soname: \\[([^]]+)\\]")
  message(FATAL_ERROR "MakeBundle: no SONAME in ${API_LIBRARY}")
endif()
set(soname "${CMAKE_MATCH_1}")
file(REAL_PATH "${API_LIBRARY}" api_real)
file(COPY_FILE "${api_real}" "${bundle}/lib/${soname}")

file(COPY "${SHARE}/" DESTINATION "${bundle}/share/lumora-fennix" USE_SOURCE_PERMISSIONS)
if(DEFINED PUBLIC_KEY AND NOT "${PUBLIC_KEY}" STREQUAL "")
  file(COPY_FILE "${PUBLIC_KEY}" "${bundle}/share/lumora-fennix/zelt-index-key.pem")
endif()

file(WRITE "${bundle}/bundle.ini"
     "[bundle]\nidentifier=${IDENTIFIER}\nshortVersion=${VERSION}\nbuild=${BUILD}\n")

execute_process(COMMAND zip -q -r -y "${top}.zip" "${top}" WORKING_DIRECTORY "${OUT}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "MakeBundle: zip failed (${rc})")
endif()
message(STATUS "Bundle: ${bundle}; release zip: ${OUT}/${top}.zip")
