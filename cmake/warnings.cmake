# Warnings for our own targets; third-party headers come in as system includes. CI turns
# QUILLON_WERROR on, so that a warning fails the build there.
option(QUILLON_WERROR "Treat warnings in the project's own sources as errors" OFF)
function(quillon_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  if(QUILLON_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
