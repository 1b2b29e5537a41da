# Embeds files into an object with .incbin.  tarnwick_embed(<target> <sym> <file>)
# adds symbols <sym>_begin / <sym>_end to the target.
function(tarnwick_embed target sym file)
  set(asm "${CMAKE_CURRENT_BINARY_DIR}/embed_${sym}.S")
  file(WRITE "${asm}.in"
"    .section .rodata
    .global ${sym}_begin
    .global ${sym}_end
    .balign 16
${sym}_begin:
    .incbin \"${file}\"
${sym}_end:
    .byte 0
    .section .note.GNU-stack,\"\",@progbits
")
  configure_file("${asm}.in" "${asm}" COPYONLY)
  set_source_files_properties("${asm}" PROPERTIES OBJECT_DEPENDS "${file}")
  target_sources(${target} PRIVATE "${asm}")
endfunction()
