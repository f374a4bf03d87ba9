# Warnings and sanitizers shared by every target of the project.
add_library(tarlo_build_flags INTERFACE)
target_compile_options(tarlo_build_flags INTERFACE -Wall -Wextra -Werror)
if(TARLO_SANITIZE)
  string(REPLACE ";" "," _tarlo_sanitizers "${TARLO_SANITIZE}")
  target_compile_options(tarlo_build_flags INTERFACE -fsanitize=${_tarlo_sanitizers}
                         -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(tarlo_build_flags INTERFACE -fsanitize=${_tarlo_sanitizers})
  # GCC's flow analysis reports false "maybe uninitialized" warnings in std::optional and
  # std::variant moves once sanitizer instrumentation is added.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(tarlo_build_flags INTERFACE -Wno-maybe-uninitialized)
  endif()
endif()

# Applies the project's flags to a target.
function(tarlo_apply_flags target)
  target_link_libraries(${target} PRIVATE tarlo_build_flags)
endfunction()
