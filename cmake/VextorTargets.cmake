# Our targets get warnings and sanitizers; per-target code-generation needs are options here so that
# any library can ask for them without touching global flags.
#
#   vextor_target(<target>
#       [FP_CONTRACT_OFF]   # no fused multiply-add contraction (PPU semantics are bit-exact)
#       [BASELINE_ISA]      # x86-64 baseline only: code that must run before the processor check
#       [RUNNER])           # a runner: carries tools/lsan.supp in the AddressSanitizer build

# Lifted code and the PPU semantics use the host's AVX2 and FMA instructions: the fused multiply-add
# family is one instruction instead of the C library's software fma (the result is the same exact
# rounding either way). The runner's processor check, built for the baseline, refuses a processor
# without AVX2 or FMA before any such code runs, so nothing built with these flags may run before
# it: no static initialisers in these sources.
#
# No straight-line (SLP) vectorisation there: GCC 12.2 drops the double-float-double round trip of
# single-precision results it puts into one vector (two adjacent `(double)(float)(a * b)` come out
# unrounded at -O2), and that round trip is what every single-precision instruction computes.
set(VEXTOR_PPU_ISA_FLAGS -mavx2 -mfma -fno-tree-slp-vectorize)
# Lifted functions stay in one piece: the memory helpers name the lifted function that called them
# by their host return address, so no block of one may move to a separate section of cold code.
set(VEXTOR_LIFTED_LAYOUT_FLAGS -fno-reorder-blocks-and-partition)

# VEXTOR_SANITIZE: ON for AddressSanitizer with UndefinedBehaviorSanitizer, "thread" for
# ThreadSanitizer. Under ThreadSanitizer every executable carries the suppressions of tools/tsan.supp
# (through the runtime's __tsan_default_suppressions hook), so no environment is needed to run them;
# VEXTOR_TSAN_GUEST_MEMORY=off in the environment leaves the file's guest-memory group out.
set(VEXTOR_SANITIZE_FLAGS)
set(VEXTOR_SANITIZE_LINK_FLAGS)
set(VEXTOR_TSAN_SUPPRESSIONS_SOURCE)
set(VEXTOR_LSAN_SUPPRESSIONS_SOURCE)
set(VEXTOR_SANITIZER_REPORT_SOURCE ${CMAKE_BINARY_DIR}/sanitizer_report_stream.cpp)
if(VEXTOR_SANITIZE OR VEXTOR_FUZZ)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/sanitizer_report_stream.cpp.in ${VEXTOR_SANITIZER_REPORT_SOURCE} COPYONLY)
endif()
if(VEXTOR_SANITIZE STREQUAL "thread")
  # ThreadSanitizer does not model stand-alone fences (the PPU's sync is one); GCC says so at every
  # use, which is known, not an error of ours.
  set(VEXTOR_SANITIZE_FLAGS -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  set(VEXTOR_SANITIZE_LINK_FLAGS -fsanitize=thread)
  set(VEXTOR_TSAN_SUPPRESSIONS_SOURCE ${CMAKE_BINARY_DIR}/tsan_default_suppressions.cpp)
  file(READ ${CMAKE_CURRENT_LIST_DIR}/../tools/tsan.supp VEXTOR_TSAN_SUPPRESSIONS)
  # The same without the file's guest-memory group (from its header to the next one), which a run
  # with VEXTOR_TSAN_GUEST_MEMORY=off gets instead (tools/tsan-runner-races.sh).
  string(FIND "${VEXTOR_TSAN_SUPPRESSIONS}" "# ---- Guest memory " group_start)
  if(group_start LESS 0)
    message(FATAL_ERROR "tools/tsan.supp: no \"# ---- Guest memory\" group")
  endif()
  string(SUBSTRING "${VEXTOR_TSAN_SUPPRESSIONS}" 0 ${group_start} before_group)
  math(EXPR group_body "${group_start} + 1")
  string(SUBSTRING "${VEXTOR_TSAN_SUPPRESSIONS}" ${group_body} -1 after_group)
  string(FIND "${after_group}" "\n# ---- " group_end)
  if(group_end LESS 0)
    message(FATAL_ERROR "tools/tsan.supp: the guest-memory group is the last; it needs a group after it")
  endif()
  math(EXPR group_end "${group_end} + 1")
  string(SUBSTRING "${after_group}" ${group_end} -1 after_group)
  set(VEXTOR_TSAN_SUPPRESSIONS_NO_GUEST_MEMORY "${before_group}${after_group}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/../tools/tsan.supp)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/tsan_default_suppressions.cpp.in ${VEXTOR_TSAN_SUPPRESSIONS_SOURCE} @ONLY)
elseif(VEXTOR_SANITIZE OR VEXTOR_FUZZ)
  set(VEXTOR_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
  set(VEXTOR_SANITIZE_LINK_FLAGS -fsanitize=address,undefined)
  # The runners carry the leak suppressions of tools/lsan.supp (vextor_target's RUNNER); other
  # programs name their own where they need any.
  set(VEXTOR_LSAN_SUPPRESSIONS_SOURCE ${CMAKE_BINARY_DIR}/lsan_default_suppressions.cpp)
  file(READ ${CMAKE_CURRENT_LIST_DIR}/../tools/lsan.supp VEXTOR_LSAN_SUPPRESSIONS)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/../tools/lsan.supp)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/lsan_default_suppressions.cpp.in ${VEXTOR_LSAN_SUPPRESSIONS_SOURCE} @ONLY)
  if(VEXTOR_FUZZ)
    # Coverage for the fuzzer in all our code; only the fuzz programs link libFuzzer's main.
    list(APPEND VEXTOR_SANITIZE_FLAGS -fsanitize=fuzzer-no-link)
  endif()
endif()

function(vextor_target target)
  cmake_parse_arguments(VT "FP_CONTRACT_OFF;BASELINE_ISA;RUNNER" "" "" ${ARGN})
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(VEXTOR_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(VT_FP_CONTRACT_OFF)
    target_compile_options(${target} PRIVATE -ffp-contract=off)
  endif()
  if(VT_BASELINE_ISA)
    target_compile_options(${target} PRIVATE -mno-avx2 -mno-avx -mno-fma -mno-sse4.1 -mno-sse4.2)
  endif()
  if(VEXTOR_SANITIZE_FLAGS)
    target_compile_options(${target} PRIVATE ${VEXTOR_SANITIZE_FLAGS})
    get_target_property(kind ${target} TYPE)
    if(kind STREQUAL "EXECUTABLE")
      target_link_options(${target} PRIVATE ${VEXTOR_SANITIZE_LINK_FLAGS})
      # Reports reach the standard error the program started with (the source says why).
      target_sources(${target} PRIVATE ${VEXTOR_SANITIZER_REPORT_SOURCE})
      if(VEXTOR_TSAN_SUPPRESSIONS_SOURCE)
        target_sources(${target} PRIVATE ${VEXTOR_TSAN_SUPPRESSIONS_SOURCE})
      endif()
      if(VT_RUNNER AND VEXTOR_LSAN_SUPPRESSIONS_SOURCE)
        target_sources(${target} PRIVATE ${VEXTOR_LSAN_SUPPRESSIONS_SOURCE})
      endif()
    endif()
  endif()
endfunction()

# A static library for one subsystem folder. Sources are given relative to the folder.
function(vextor_library name)
  cmake_parse_arguments(VL "FP_CONTRACT_OFF;BASELINE_ISA" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${VL_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${VL_PUBLIC_LIBS} PRIVATE ${VL_PRIVATE_LIBS})
  set(extra)
  if(VL_FP_CONTRACT_OFF)
    list(APPEND extra FP_CONTRACT_OFF)
  endif()
  if(VL_BASELINE_ISA)
    list(APPEND extra BASELINE_ISA)
  endif()
  vextor_target(${name} ${extra})
endfunction()

# A test executable, registered with CTest test by test.
function(vextor_test name)
  cmake_parse_arguments(VT "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${VT_SOURCES})
  target_link_libraries(${name} PRIVATE ${VT_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  vextor_target(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# A library of lifted PPU sources: every .cpp under dir (the runtime's empty table stands in when
# there is none). Lifted code is built without floating-point contraction (guest arithmetic is
# bit-exact), for the instruction set of VEXTOR_PPU_ISA_FLAGS. Tests call this with folders of
# hand-written lifted functions.
function(vextor_ppu_sources name dir)
  set(sources)
  if(EXISTS ${dir})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  endif()
  if(NOT sources)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE runtime)
    return()
  endif()
  # Objects, not an archive: nothing in the program names the table, the runtime does, so an archive
  # member could be skipped by the linker.
  add_library(${name} OBJECT ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC runtime)
  # Generated code jumps by label and keeps host locals for every function shape, so unused labels
  # and locals are expected there.
  target_compile_options(${name} PRIVATE -ffp-contract=off ${VEXTOR_PPU_ISA_FLAGS} ${VEXTOR_LIFTED_LAYOUT_FLAGS}
                         -Wno-unused-label -Wno-unused-variable -Wno-unused-but-set-variable)
  # The diagnostics walk host stacks through lifted frames with the unwinder: keep its tables.
  target_compile_options(${name} PRIVATE -fasynchronous-unwind-tables)
  if(VEXTOR_SANITIZE_FLAGS)
    target_compile_options(${name} PRIVATE ${VEXTOR_SANITIZE_FLAGS})
  endif()
endfunction()

# The instruction-set paths of the SPU lane helpers (runtime/spu/spu_lanes.h) for a target that
# includes them: PORT_SPU_SSE41 and PORT_SPU_AVX2 choose the intrinsic paths, off a plain C++ path.
function(vextor_spu_isa_flags out_options out_definitions)
  set(options)
  set(definitions)
  if(PORT_SPU_SSE41)
    list(APPEND options -msse4.1)
    list(APPEND definitions PORT_SPU_SSE41=1)
    if(PORT_SPU_AVX2)
      list(APPEND options -mavx2)
      list(APPEND definitions PORT_SPU_AVX2=1)
    endif()
  endif()
  set(${out_options} ${options} PARENT_SCOPE)
  set(${out_definitions} ${definitions} PARENT_SCOPE)
endfunction()

function(vextor_spu_isa target)
  vextor_spu_isa_flags(options definitions)
  set(scope PRIVATE)
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  endif()
  target_compile_options(${target} ${scope} ${options})
  target_compile_definitions(${target} ${scope} ${definitions})
endfunction()

# The same for one source file of a target whose other sources keep the baseline flags.
function(vextor_spu_isa_source source)
  vextor_spu_isa_flags(options definitions)
  set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS "${options}"
                              COMPILE_DEFINITIONS "${definitions}")
endfunction()

# A library of lifted SPU sources: every .cpp under dir (the generated pieces, tables, registrars and
# the registration of the images); without any, every SPU target is unlifted. Like the PPU sources
# they are built without floating-point contraction, never with fast-math, and as objects (nothing
# names the registration; the runtime reads it).
function(vextor_spu_sources name dir)
  set(sources)
  if(EXISTS ${dir})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  endif()
  if(NOT sources)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE runtime)
    return()
  endif()
  add_library(${name} OBJECT ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC runtime)
  target_compile_options(${name} PRIVATE -ffp-contract=off -fno-fast-math -Wno-unused-label
                         -Wno-unused-variable -Wno-unused-but-set-variable -Wno-unused-function)
  vextor_spu_isa(${name})
  if(VEXTOR_SANITIZE_FLAGS)
    target_compile_options(${name} PRIVATE ${VEXTOR_SANITIZE_FLAGS})
  endif()
endfunction()

# The output pass compiles shaders/present.hlsl from its executable's folder at run time: every
# runner, test and bench program that creates the pass gets a copy there, kept current by one copy
# step per output folder.
set(VEXTOR_PRESENT_SHADER ${PROJECT_SOURCE_DIR}/gpu/output/shaders/present.hlsl)
function(vextor_present_shader target)
  get_target_property(dir ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT dir)
    set(dir ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  string(MD5 key "${dir}")
  set(copy_target present_shader_${key})
  if(NOT TARGET ${copy_target})
    add_custom_command(OUTPUT ${dir}/shaders/present.hlsl
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/shaders
                       COMMAND ${CMAKE_COMMAND} -E copy_if_different ${VEXTOR_PRESENT_SHADER} ${dir}/shaders/present.hlsl
                       DEPENDS ${VEXTOR_PRESENT_SHADER}
                       COMMENT "present.hlsl beside ${target}")
    add_custom_target(${copy_target} DEPENDS ${dir}/shaders/present.hlsl)
  endif()
  add_dependencies(${target} ${copy_target})
endfunction()
