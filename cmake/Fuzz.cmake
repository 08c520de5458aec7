# Options for the libFuzzer targets (fuzz/), in a build directory of their own
# configured with clang and -DQUINTORB_FUZZ=ON (`make fuzz` does this); the
# targets themselves come after the modules. Every module is built
# with coverage instrumentation, AddressSanitizer and UndefinedBehaviorSanitizer;
# only the fuzz programs link libFuzzer's main.
option(QUINTORB_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
if(QUINTORB_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUINTORB_FUZZ needs clang: configure with "
                        "-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
  endif()
  set(QUINTORB_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  add_compile_options(-fsanitize=fuzzer-no-link ${QUINTORB_FUZZ_SANITIZERS}
                      -fno-omit-frame-pointer)
  add_link_options(${QUINTORB_FUZZ_SANITIZERS})
endif()
