# cmake -DZIP=file.zip -DDEST=folder -P unpack_zip.cmake
# Unpacks the release zip into a fresh folder, as a user would before
# starting the programs from it.
if(NOT ZIP OR NOT DEST)
  message(FATAL_ERROR "usage: cmake -DZIP=file.zip -DDEST=folder -P unpack_zip.cmake")
endif()
if(NOT EXISTS "${ZIP}")
  message(FATAL_ERROR "${ZIP} is missing")
endif()
file(REMOVE_RECURSE "${DEST}")
file(MAKE_DIRECTORY "${DEST}")
file(ARCHIVE_EXTRACT INPUT "${ZIP}" DESTINATION "${DEST}")
