# Unity batches: most of a source file's compile is the headers it shares with its neighbours (Asio,
# the standard library, the engine's own), so each target compiles its files in batches of eight,
# parsing those headers once per batch. The files of a batch are one translation unit: two files that
# declare the same name at namespace scope (anonymous namespaces included) either fail to compile or,
# worse, quietly overload each other's helpers. Such a file is kept out of the batches and compiles
# alone; so is a file that leaves a macro or a using-directive behind. A target lists its own files
# to keep out with set_source_files_properties(... SKIP_UNITY_BUILD_INCLUSION ON).
set(QUILLON_UNITY_BATCH_SIZE 8)

# Engine and binding files that compile alone, relative to the source root; none today. The fuzz
# build puts every area in one library, so a name counts as shared across areas too. A new file
# joins the batches by default: if it declares a helper named like one in another file, rename or
# share the helper, or add the file here even when it compiles, since batches shift as files come
# and go. Class members, and overloads of one public function declared in a header, are no clash.
set(QUILLON_SOURCES_OUTSIDE_UNITY)
list(TRANSFORM QUILLON_SOURCES_OUTSIDE_UNITY PREPEND ${PROJECT_SOURCE_DIR}/)

function(quillon_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUILLON_UNITY_BATCH_SIZE})
  if(QUILLON_SOURCES_OUTSIDE_UNITY)
    set_source_files_properties(${QUILLON_SOURCES_OUTSIDE_UNITY} TARGET_DIRECTORY ${target}
                                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  # GCC flags a type from an anonymous namespace used in a class of another file of the batch, as if
  # that file were a header; in a batch it is a source file all the same.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()
