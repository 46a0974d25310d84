# Warnings for our own targets; third-party headers come in as system includes. CI turns
# QUILLON_WERROR on, so that a warning fails the build there.
option(QUILLON_WERROR "Treat warnings in the project's own sources as errors" OFF)
set(QUILLON_WARNING_FLAGS -Wall -Wextra -Wno-missing-field-initializers)
if(QUILLON_WERROR)
  list(APPEND QUILLON_WARNING_FLAGS -Werror)
endif()
function(quillon_warnings target)
  target_compile_options(${target} PRIVATE ${QUILLON_WARNING_FLAGS})
endfunction()
