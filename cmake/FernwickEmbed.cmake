# fernwick_embed_file(OUT_VAR INPUT NAMESPACE FUNCTION)
#   Generates a source file that defines `std::string_view NAMESPACE::FUNCTION()`
#   returning INPUT's bytes exactly, and stores its path in OUT_VAR. The file is
#   made again whenever INPUT changes.
function(fernwick_embed_file out_var input namespace function)
  get_filename_component(name ${input} NAME_WE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}_embedded.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${out} -DNAMESPACE=${namespace}
            -DFUNCTION=${function} -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
    DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
    COMMENT "Embedding ${name}"
    VERBATIM)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
