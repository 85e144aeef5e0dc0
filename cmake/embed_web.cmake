# Writes a C++ source that holds every file under web/ as bytes, with each file's SHA-256
# (the ETag's source) and its gzip form (served to browsers that take it), so the server
# binary carries its web client with it.
#
# Usage: cmake -DWEB_DIR=<web/> -DOUTPUT=<file.cpp> -P embed_web.cmake
if(NOT WEB_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "embed_web.cmake needs -DWEB_DIR=... and -DOUTPUT=...")
endif()

file(GLOB_RECURSE names LIST_DIRECTORIES false RELATIVE "${WEB_DIR}" "${WEB_DIR}/*")
list(SORT names)

set(gzipDir "${OUTPUT}.gzip")
file(REMOVE_RECURSE "${gzipDir}")
file(MAKE_DIRECTORY "${gzipDir}")

set(arrays "")
set(entries "")
set(index 0)
foreach(name IN LISTS names)
  # Names go into C++ string literals and URLs as they are.
  if(NOT name MATCHES "^[A-Za-z0-9._/-]+$")
    message(FATAL_ERROR "web/${name}: only letters, digits, '.', '_', '-' and '/' may name a file")
  endif()
  file(READ "${WEB_DIR}/${name}" hex HEX)
  file(SHA256 "${WEB_DIR}/${name}" digest)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  file(ARCHIVE_CREATE OUTPUT "${gzipDir}/${index}.gz" PATHS "${WEB_DIR}/${name}" FORMAT raw
       COMPRESSION GZip COMPRESSION_LEVEL 9)
  file(READ "${gzipDir}/${index}.gz" gzipHex HEX)
  string(LENGTH "${gzipHex}" gzipHexLength)
  math(EXPR gzipSize "${gzipHexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," gzipBytes "${gzipHex}")
  # A trailing zero keeps an empty file's array valid; `size` leaves it out.
  string(APPEND arrays "const unsigned char kFile${index}[] = {${bytes}0x00};\n")
  string(APPEND arrays "const unsigned char kGzip${index}[] = {${gzipBytes}0x00};\n")
  string(APPEND entries
         "    {\"${name}\", kFile${index}, ${size}, \"${digest}\", kGzip${index}, ${gzipSize}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(REMOVE_RECURSE "${gzipDir}")
if(index EQUAL 0)
  message(FATAL_ERROR "${WEB_DIR} holds no files")
endif()

file(WRITE "${OUTPUT}" "// Generated from web/ by cmake/embed_web.cmake at build time.
#include \"server/embedded_web.h\"

namespace qm::http::embedded {
namespace {
${arrays}
const File kFiles[] = {
${entries}};
}  // namespace

std::span<const File> files() { return kFiles; }

}  // namespace qm::http::embedded
")
