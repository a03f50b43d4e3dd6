# cmake -DRUNNER=<runner file> -DOUT=<source file> -P write_runner_digest.cmake
# Writes packaged_runner_sha256_hex() over the runner's current bytes, leaving
# the source untouched when the digest has not changed.
file(SHA256 ${RUNNER} digest)
set(text "#include \"desktop/src/browser/packaged_runner_digest.h\"\n\nnamespace zarim {\n\nstd::string_view packaged_runner_sha256_hex() { return \"${digest}\"; }\n\n}  // namespace zarim\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUT} "${text}")
