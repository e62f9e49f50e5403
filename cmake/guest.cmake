# Guest programs: freestanding C and assembly for the console's processor, built with the cross
# compiler into an ELF, converted to a DOL, wrapped in an extracted disc folder, and given a title
# library that maps the program's native_... stubs to host code.
#
# skerry_guest_program(<name>
#   SOURCES <guest .c/.S files>        compiled with powerpc-linux-gnu-gcc -mcpu=750
#   NATIVE <host .cpp files>           the native functions of the title library
#   [GAMECUBE] [GAME <4 letters>]      console and game code (last letter is the region)
#   [NO_CRT0]                          the entry is a symbol of the program (ENTRY), not crt0's _start
#   [ENTRY <symbol>]
#   [TITLEGEN <args>...]               extra skerry-titlegen arguments (--module, --ios, ...)
#   [FILES <name>=<path>...]           files of the disc's file table
#   [TRANSLATE])                       also title-translated.so: the program translated by
#                                      skerry-translate, with the same native functions
# Produces build/guest/<name>/sys (the folder to boot), files/, title.so (and disc.iso for a
# GameCube program), and a target guest_<name> that builds them all.

set(SKERRY_GUEST_CC powerpc-linux-gnu-gcc)
set(SKERRY_GUEST_KIT ${PROJECT_SOURCE_DIR}/guest/kit)
set(SKERRY_GUEST_CFLAGS -mcpu=750 -O2 -ffreestanding -fno-builtin -nostdlib -fno-pic -fno-PIE -msdata=none
    -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector -Wall -I${SKERRY_GUEST_KIT})

function(skerry_guest_program name)
  cmake_parse_arguments(G "GAMECUBE;NO_CRT0;TRANSLATE" "GAME;ENTRY" "SOURCES;NATIVE;TITLEGEN;FILES;CFLAGS" ${ARGN})
  set(out ${PROJECT_BINARY_DIR}/guest/${name})
  set(objects)
  set(sources ${G_SOURCES} ${SKERRY_GUEST_KIT}/kit.c)
  if(NOT G_NO_CRT0)
    list(PREPEND sources ${SKERRY_GUEST_KIT}/crt0.S)
  endif()
  foreach(source ${sources})
    get_filename_component(absolute ${source} ABSOLUTE)
    get_filename_component(stem ${source} NAME)
    set(object ${out}/obj/${stem}.o)
    add_custom_command(OUTPUT ${object}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out}/obj
      COMMAND ${SKERRY_GUEST_CC} ${SKERRY_GUEST_CFLAGS} ${G_CFLAGS} -c ${absolute} -o ${object}
      DEPENDS ${absolute} ${SKERRY_GUEST_KIT}/kit.h
      COMMENT "guest: compiling ${name}/${stem}" VERBATIM)
    list(APPEND objects ${object})
  endforeach()
  set(entry_flag)
  if(G_ENTRY)
    set(entry_flag -Wl,--entry=${G_ENTRY})
  endif()
  set(game SKRE)
  if(G_GAME)
    set(game ${G_GAME})
  endif()
  set(console_flag)
  set(image_output)
  if(G_GAMECUBE)
    # A GameCube program also comes as one plain disc image, disc.iso.
    set(console_flag --gamecube --image ${out}/disc.iso)
    set(image_output ${out}/disc.iso)
  endif()
  set(file_flags)
  foreach(file ${G_FILES})
    list(APPEND file_flags --file ${file})
  endforeach()
  add_custom_command(OUTPUT ${out}/${name}.elf ${out}/sys/main.dol ${out}/sys/boot.bin ${out}/sys/fst.bin ${image_output}
    COMMAND ${SKERRY_GUEST_CC} -nostdlib -static -no-pie -Wl,--build-id=none -Wl,--nmagic -Wl,-z,noexecstack -Wl,--no-warn-rwx-segments -T ${SKERRY_GUEST_KIT}/kit.ld
            ${entry_flag} ${objects} -lgcc -o ${out}/${name}.elf
    COMMAND skerry-elf2dol ${out}/${name}.elf ${out}/${name}.dol
    COMMAND skerry-bootfolder --out ${out} --dol ${out}/${name}.dol --game ${game} ${console_flag} ${file_flags}
    DEPENDS ${objects} ${SKERRY_GUEST_KIT}/kit.ld skerry-elf2dol skerry-bootfolder
    COMMENT "guest: linking ${name}" VERBATIM)
  add_custom_command(OUTPUT ${out}/title_record.cpp
    COMMAND skerry-titlegen --elf ${out}/${name}.elf --dol ${out}/sys/main.dol --out ${out}/title_record.cpp ${G_TITLEGEN}
    DEPENDS ${out}/${name}.elf ${out}/sys/main.dol skerry-titlegen
    COMMENT "guest: title record of ${name}" VERBATIM)
  add_library(guest_${name}_title SHARED ${G_NATIVE} ${SKERRY_GUEST_KIT}/kit_native.cpp ${out}/title_record.cpp)
  target_include_directories(guest_${name}_title PRIVATE ${PROJECT_SOURCE_DIR}/src ${SKERRY_GUEST_KIT})
  target_compile_options(guest_${name}_title PRIVATE ${SKERRY_WARNINGS} -fno-exceptions -fno-rtti)
  set_target_properties(guest_${name}_title PROPERTIES OUTPUT_NAME title PREFIX "" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${out})
  set(translated_target)
  if(G_TRANSLATE)
    add_custom_command(OUTPUT ${out}/translated.cpp ${out}/symbols.cpp
      COMMAND skerry-titlegen --elf ${out}/${name}.elf --dol ${out}/sys/main.dol --out ${out}/symbols.cpp --no-record
              --natives-out ${out}/natives.txt
      COMMAND skerry-translate --dol ${out}/sys/main.dol --natives ${out}/natives.txt --source ${out}/translated.cpp
      DEPENDS ${out}/${name}.elf ${out}/sys/main.dol skerry-titlegen skerry-translate
      COMMENT "guest: translating ${name}" VERBATIM)
    add_library(guest_${name}_translated SHARED ${G_NATIVE} ${SKERRY_GUEST_KIT}/kit_native.cpp ${out}/symbols.cpp
      ${out}/translated.cpp)
    target_include_directories(guest_${name}_translated PRIVATE ${PROJECT_SOURCE_DIR}/src ${SKERRY_GUEST_KIT})
    target_compile_options(guest_${name}_translated PRIVATE ${SKERRY_WARNINGS} -fno-exceptions -fno-rtti)
    set_target_properties(guest_${name}_translated PROPERTIES OUTPUT_NAME title-translated PREFIX "" SUFFIX ".so"
      LIBRARY_OUTPUT_DIRECTORY ${out})
    set(translated_target guest_${name}_translated)
  endif()
  add_custom_target(guest_${name} ALL DEPENDS guest_${name}_title ${translated_target} ${out}/sys/main.dol)
endfunction()
