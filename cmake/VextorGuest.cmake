# Guest programs: C sources compiled with the PowerPC cross compiler and the guest SDK, packaged as a
# game folder, lifted with ppu-lift, and built into a runner binary for that program.
#
#   vextor_guest_program(<name> SOURCES <c files>
#       [TITLE_ID <id>]      # the program's title id (default BLES09143, the build's own)
#       [TITLE <text>]       # PARAM.SFO TITLE (default <name>)
#       [NATIVE]             # also <name>_native: the same sources for the host with the SDK's shim
#       [DATA_DIR <dir>]     # a folder whose contents are copied into the game's PS3_GAME/USRDIR
#       [OPT <level>]        # O0, O1, O2 (the default), O3, Os, or cell (-O2 -mcpu=cell)
#       [HOST_SOURCES <cpp>] # host files built into this program's runner (a fixture: see
#                            # tools/guest_runner/guest_runner_main.cpp)
#       [PACKAGE_ONLY]       # only the ELF and the game folder (no lifting, no runner)
#       [FRAME_CLOCK]        # the runner starts the frame clock as start-up does and prints each
#                            # call of the RSX backend table (a recording backend) on its own line
#       [DRAW_RECORDS]       # the frame clock with the real renderer, headless: each replayed frame
#                            # prints its draw records (fields, decoded floats, indices), a line each
#       [SPU_ELFS <s files>] # SPU programs for tools/spu-asm: each <img>.s becomes a C array
#                            # vx_spu_<img>_elf (128-aligned, vx_spu_<img>_elf_size bytes) built into
#                            # the program, and <img>.elf in the game's PS3_GAME/USRDIR
#       [SPU_IMAGES <lib>])  # a library of lifted SPU images (their pieces and registration) linked
#                            # into the runner; without it the SPU programs have no lifted code
#
# Targets: <name>_package (the game folder), <name>_lifted (OBJECT library of the lifted code),
# <name>_runner (tools/guest_runner/guest_runner_main.cpp + the lifted code + the runner library), and with
# NATIVE <name>_native. The runner target carries the paths in the properties VEXTOR_GUEST_EBOOT
# and VEXTOR_GUEST_GAME_DIR; the same paths are set in the caller's scope as <name>_EBOOT,
# <name>_GAME_DIR and <name>_ELF (the linked program before packaging).
#
# Both builds of a program compute the same results: plain char is signed on both (-fsigned-char;
# it is unsigned on ppc64), neither contracts a*b+c into a fused operation (-ffp-contract=off), and
# both print through the SDK's one formatter. Programs use no long double. Guest programs are hosted C
# (so main that reaches its closing brace returns 0) built with -fno-builtin; the SDK links no libc.
#
# With -DVEXTOR_GUEST_SWEEP=ON every program that names no OPT is also built at each level of
# VEXTOR_GUEST_LEVELS as <name>_<level> (targets and variables as above), and the guest tests run
# each of them.

set(VEXTOR_GUEST_SDK_DIR ${CMAKE_CURRENT_LIST_DIR}/../tools/guest_sdk)
get_filename_component(VEXTOR_GUEST_SDK_DIR ${VEXTOR_GUEST_SDK_DIR} ABSOLUTE)
set(VEXTOR_GUEST_RUNNER_MAIN ${CMAKE_CURRENT_LIST_DIR}/../tools/guest_runner/guest_runner_main.cpp)
set(VEXTOR_SPU_ASM ${CMAKE_CURRENT_LIST_DIR}/../tools/spu-asm/spu_asm.py)
get_filename_component(VEXTOR_SPU_ASM ${VEXTOR_SPU_ASM} ABSOLUTE)
get_filename_component(VEXTOR_GUEST_RUNNER_MAIN ${VEXTOR_GUEST_RUNNER_MAIN} ABSOLUTE)

find_program(VEXTOR_PPU_CC powerpc64-linux-gnu-gcc
  DOC "PowerPC64 cross compiler for the guest test programs (tools/setup.sh installs it)")

# ppu-lift proves the targets of the jump tables GCC emits (and refuses a lift where it cannot). OFF
# builds guest programs with -fno-jump-tables instead, so every switch becomes compare-and-branch
# chains.
option(VEXTOR_GUEST_JUMP_TABLES "Let GCC emit jump tables in guest programs" ON)

option(VEXTOR_GUEST_SWEEP "Also build and test every guest program at each optimisation level" OFF)
set(VEXTOR_GUEST_LEVELS O0 O1 O3 Os cell)

# The compiler's optimisation flags for a level name.
function(vextor_guest_opt_flags level out)
  if(level STREQUAL "cell")
    set(${out} -O2 -mcpu=cell PARENT_SCOPE)
  elseif(level MATCHES "^O[0123s]$")
    set(${out} -${level} -mcpu=970 PARENT_SCOPE)
  else()
    message(FATAL_ERROR "guest optimisation level ${level}: not one of O0 O1 O2 O3 Os cell")
  endif()
endfunction()

set(VEXTOR_GUEST_DEFAULT_TITLE_ID BLES09143)

find_package(Python3 COMPONENTS Interpreter)

function(vextor_guest_require_toolchain)
  if(NOT VEXTOR_PPU_CC)
    message(FATAL_ERROR
      "powerpc64-linux-gnu-gcc was not found, but the guest programs need it.\n"
      "Run tools/setup.sh (as root, or follow the sudo line it prints) to install the cross "
      "compiler, then configure again.")
  endif()
  if(NOT Python3_Interpreter_FOUND)
    message(FATAL_ERROR "python3 was not found; the guest programs are packaged with it. Run tools/setup.sh.")
  endif()
endfunction()

function(vextor_guest_program name)
  cmake_parse_arguments(VG "NATIVE;PACKAGE_ONLY;FRAME_CLOCK;DRAW_RECORDS" "TITLE_ID;TITLE;DATA_DIR;OPT;SPU_IMAGES"
                        "SOURCES;HOST_SOURCES;SPU_ELFS" ${ARGN})
  if(NOT VG_SOURCES)
    message(FATAL_ERROR "vextor_guest_program(${name}): no SOURCES")
  endif()
  vextor_guest_require_toolchain()
  if(VEXTOR_GUEST_SWEEP AND NOT VG_OPT AND NOT VG_PACKAGE_ONLY)
    set(same SOURCES ${VG_SOURCES})
    foreach(key TITLE_ID TITLE DATA_DIR SPU_IMAGES SPU_ELFS)
      if(VG_${key})
        list(APPEND same ${key} ${VG_${key}})
      endif()
    endforeach()
    if(VG_FRAME_CLOCK)
      list(APPEND same FRAME_CLOCK)
    endif()
    if(VG_HOST_SOURCES)
      list(APPEND same HOST_SOURCES ${VG_HOST_SOURCES})
    endif()
    if(VG_DRAW_RECORDS)
      list(APPEND same DRAW_RECORDS)
    endif()
    foreach(level ${VEXTOR_GUEST_LEVELS})
      vextor_guest_program(${name}_${level} ${same} OPT ${level})
      foreach(var ELF EBOOT GAME_DIR)
        set(${name}_${level}_${var} ${${name}_${level}_${var}} PARENT_SCOPE)
      endforeach()
    endforeach()
  endif()
  if(NOT VG_OPT)
    set(VG_OPT O2)
  endif()
  vextor_guest_opt_flags(${VG_OPT} opt_flags)
  if(NOT VG_TITLE_ID)
    set(VG_TITLE_ID ${VEXTOR_GUEST_DEFAULT_TITLE_ID})
  endif()
  if(NOT VG_TITLE)
    set(VG_TITLE ${name})
  endif()

  set(sdk ${VEXTOR_GUEST_SDK_DIR})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name}.guest)
  set(cflags ${opt_flags} -maltivec -mabi=altivec -std=gnu11 -fsigned-char -ffp-contract=off
      -fno-stack-protector -fno-builtin -fno-asynchronous-unwind-tables -fno-pie
      -Wall -Wextra -I${sdk}/include "-DVX_TITLE_ID=\"${VG_TITLE_ID}\"")
  if(NOT VEXTOR_GUEST_JUMP_TABLES)
    list(APPEND cflags -fno-jump-tables)
  endif()
  if(VEXTOR_WERROR)
    list(APPEND cflags -Werror)
  endif()

  # SPU programs: assembled into an ELF each and a C array of it.
  set(spu_arrays)
  set(spu_elfs)
  foreach(asm ${VG_SPU_ELFS})
    get_filename_component(asm_abs ${asm} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(img ${asm} NAME_WE)
    set(spu_elf ${dir}/spu/${img}.elf)
    set(spu_c ${dir}/spu/${img}_elf.c)
    add_custom_command(OUTPUT ${spu_elf} ${spu_c}
      COMMAND ${Python3_EXECUTABLE} ${VEXTOR_SPU_ASM} ${asm_abs} -o ${spu_elf} --c-array ${spu_c}
              --name vx_spu_${img}_elf
      DEPENDS ${asm_abs} ${VEXTOR_SPU_ASM}
      COMMENT "Guest SPU image ${name}: ${img}.s"
      VERBATIM)
    list(APPEND spu_arrays ${spu_c})
    list(APPEND spu_elfs ${spu_elf})
  endforeach()

  # Cross-compile: the SDK's start-up, memory functions and formatter, then the program's sources.
  set(objects)
  set(index 0)
  foreach(src ${sdk}/src/crt0.c ${sdk}/src/vx_string.c ${sdk}/src/vx_format.c ${VG_SOURCES} ${spu_arrays})
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(base ${src} NAME_WE)
    set(obj ${dir}/obj/${index}_${base}.o)
    add_custom_command(OUTPUT ${obj}
      COMMAND ${VEXTOR_PPU_CC} ${cflags} -MD -MF ${obj}.d -c ${abs} -o ${obj}
      DEPENDS ${abs}
      DEPFILE ${obj}.d
      COMMENT "Guest C ${name}: ${base}.c"
      VERBATIM)
    list(APPEND objects ${obj})
    math(EXPR index "${index} + 1")
  endforeach()

  set(elf ${dir}/${name}.elf)
  add_custom_command(OUTPUT ${elf}
    COMMAND ${VEXTOR_PPU_CC} -static -no-pie -nostdlib -Wl,--build-id=none -T ${sdk}/vx_guest.ld
            -o ${elf} ${objects} -lgcc
    DEPENDS ${objects} ${sdk}/vx_guest.ld
    COMMENT "Guest link ${name}.elf"
    VERBATIM)

  set(game ${dir}/game)
  set(eboot ${game}/PS3_GAME/USRDIR/EBOOT.elf)
  set(sfo ${game}/PS3_GAME/PARAM.SFO)
  add_custom_command(OUTPUT ${eboot} ${sfo}
    COMMAND ${Python3_EXECUTABLE} ${sdk}/vx_package.py ${elf} --out ${game}
            --title-id ${VG_TITLE_ID} --title ${VG_TITLE}
    DEPENDS ${elf} ${sdk}/vx_package.py
    COMMENT "Guest package ${name} (${VG_TITLE_ID})"
    VERBATIM)
  # The program's data files sit where a game keeps its own, beside the EBOOT.
  set(data_stamp)
  if(VG_DATA_DIR)
    get_filename_component(data_dir ${VG_DATA_DIR} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(GLOB_RECURSE data_files CONFIGURE_DEPENDS ${data_dir}/*)
    set(data_stamp ${dir}/data.stamp)
    add_custom_command(OUTPUT ${data_stamp}
      COMMAND ${CMAKE_COMMAND} -E copy_directory ${data_dir} ${game}/PS3_GAME/USRDIR
      COMMAND ${CMAKE_COMMAND} -E touch ${data_stamp}
      DEPENDS ${data_files} ${eboot}
      COMMENT "Guest data ${name}"
      VERBATIM)
  endif()
  set(spu_stamp)
  if(spu_elfs)
    set(spu_stamp ${dir}/spu.stamp)
    add_custom_command(OUTPUT ${spu_stamp}
      COMMAND ${CMAKE_COMMAND} -E copy ${spu_elfs} ${game}/PS3_GAME/USRDIR/
      COMMAND ${CMAKE_COMMAND} -E touch ${spu_stamp}
      DEPENDS ${spu_elfs} ${eboot}
      COMMENT "Guest SPU images ${name}"
      VERBATIM)
  endif()
  add_custom_target(${name}_package ALL DEPENDS ${eboot} ${sfo} ${data_stamp} ${spu_stamp})

  set(${name}_ELF ${elf} PARENT_SCOPE)
  set(${name}_EBOOT ${eboot} PARENT_SCOPE)
  set(${name}_GAME_DIR ${game} PARENT_SCOPE)

  if(VG_NATIVE)
    add_executable(${name}_native ${VG_SOURCES} ${sdk}/src/vx_format.c ${sdk}/src/vx_native.c
                   ${sdk}/src/vx_native_fs.c)
    target_include_directories(${name}_native PRIVATE ${sdk}/include)
    target_compile_definitions(${name}_native PRIVATE VX_NATIVE=1 "VX_TITLE_ID=\"${VG_TITLE_ID}\"")
    target_compile_options(${name}_native PRIVATE -ffp-contract=off -fsigned-char)
    set_target_properties(${name}_native PROPERTIES C_STANDARD 11 C_EXTENSIONS ON)
    target_link_libraries(${name}_native PRIVATE m)
    vextor_target(${name}_native)
  endif()

  if(VG_PACKAGE_ONLY)
    return()
  endif()
  if(NOT TARGET ppu-lift AND NOT EXISTS ${PROJECT_SOURCE_DIR}/tools/ppu-lift/CMakeLists.txt)
    get_property(told GLOBAL PROPERTY VEXTOR_GUEST_NO_LIFTER_TOLD)
    if(NOT told)
      message(STATUS "Guest programs: no ppu-lift in this tree, so no <program>_runner is built")
      set_property(GLOBAL PROPERTY VEXTOR_GUEST_NO_LIFTER_TOLD TRUE)
    endif()
    return()
  endif()

  set(lifted ${dir}/${name}_lifted.cpp)
  add_custom_command(OUTPUT ${lifted}
    COMMAND $<TARGET_FILE:ppu-lift> ${eboot} -o ${lifted}
    DEPENDS ${eboot} ppu-lift
    COMMENT "Lifting ${name}"
    VERBATIM)
  # As vextor_ppu_sources builds lifted code: objects (nothing names the table but the runtime), no
  # floating-point contraction, the PPU instruction set.
  add_library(${name}_lifted OBJECT ${lifted})
  target_include_directories(${name}_lifted PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name}_lifted PUBLIC runtime)
  target_compile_options(${name}_lifted PRIVATE -ffp-contract=off ${VEXTOR_PPU_ISA_FLAGS}
                         ${VEXTOR_LIFTED_LAYOUT_FLAGS} -fasynchronous-unwind-tables)
  if(VEXTOR_SANITIZE)
    target_compile_options(${name}_lifted PRIVATE ${VEXTOR_SANITIZE_FLAGS})
  endif()

  set(host_sources)
  foreach(src ${VG_HOST_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND host_sources ${abs})
  endforeach()
  add_executable(${name}_runner ${VEXTOR_GUEST_RUNNER_MAIN} ${host_sources})
  # The guest runner starts what the runner starts, so it links the whole runner.
  target_link_libraries(${name}_runner PRIVATE ${name}_lifted runner ${VG_SPU_IMAGES} PkgConfig::SDL2)
  target_compile_definitions(${name}_runner PRIVATE
    "VEXTOR_GUEST_EBOOT=\"${eboot}\"" "VEXTOR_TITLE_ID=\"${VG_TITLE_ID}\"")
  if(VG_FRAME_CLOCK)
    target_compile_definitions(${name}_runner PRIVATE VEXTOR_GUEST_FRAME_CLOCK=1)
  endif()
  if(VG_DRAW_RECORDS)
    target_compile_definitions(${name}_runner PRIVATE VEXTOR_GUEST_DRAW_RECORDS=1)
  endif()
  add_dependencies(${name}_runner ${name}_package)
  vextor_target(${name}_runner RUNNER)
  set_target_properties(${name}_runner PROPERTIES
    VEXTOR_GUEST_EBOOT ${eboot} VEXTOR_GUEST_GAME_DIR ${game})
endfunction()
