# Fails unless the README shows each file of the quick-start host exactly as it is in
# examples/host, so that what a newcomer copies is what the suite builds and runs.
#   cmake -DREADME=... -DSAMPLE_DIR=... -P check_readme_sample.cmake
file(READ ${README} readme)
foreach(name CMakeLists.txt main.cpp quickstart.sh)
  file(READ ${SAMPLE_DIR}/${name} content)
  string(FIND "${readme}" "${content}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "README.md does not show examples/host/${name} as it is")
  endif()
endforeach()
