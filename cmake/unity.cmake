# Unity batches: most of a source file's compile is the headers it shares with its neighbours (Asio,
# the standard library, the engine's own), so each target compiles its files in batches, parsing
# those headers, and compiling the inline code they bring, once per batch. The files of a batch are one translation unit, and which
# files share one shifts as files come and go: two files that declare the same file-local name
# (anonymous namespaces, statics, constants, types) either fail to compile together or, worse,
# quietly overload each other's helpers. So no two files of one program do: a helper two files need
# lives in a header they both include. No file leaves a macro behind, and no engine file a
# using-directive. The unity.unique_names test checks the names and macros over the engine (every
# area as one program), the bindings and each test program. A file that must compile alone is kept out with
# set_source_files_properties(... SKIP_UNITY_BUILD_INCLUSION ON); none is today.
# Batches of eight keep many cores busy. The instrumented builds (the sanitizers) take sixteen:
# there each batch's copy of that inline code is instrumented too, and sixteen cut a third of their
# compile, which matters most on CI machines of few cores.
if(QUILLON_SANITIZE OR QUILLON_TSAN)
  set(QUILLON_UNITY_BATCH_SIZE 16)
else()
  set(QUILLON_UNITY_BATCH_SIZE 8)
endif()

function(quillon_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUILLON_UNITY_BATCH_SIZE})
  # GCC flags a type from an anonymous namespace used in a class of another file of the batch, as if
  # that file were a header; in a batch it is a source file all the same.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()
