# Writes the build stamp's header: a new identifier, from the build's
# configuration (a digest, passed in) and a random value. Run at build time
# by the custom command of src/core/CMakeLists.txt, so a stamp is never
# reused by another build, nor by this one once a header has changed.
#
#   cmake -DOUTPUT=<header> -DCONFIGURATION=<digest> -P build_stamp.cmake
string(RANDOM LENGTH 32 ALPHABET 0123456789abcdef salt)
string(SHA256 stamp "${CONFIGURATION}:${salt}")
string(SUBSTRING "${stamp}" 0 32 stamp)
file(WRITE "${OUTPUT}.new"
  "// Generated at build time by src/core/build_stamp.cmake; do not edit.\n"
  "#pragma once\n"
  "#define MELVRA_BUILD_STAMP \"${stamp}\"\n")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
