# Shared build settings and the helpers every component's CMakeLists uses.
include_guard(GLOBAL)

set(FW_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wimplicit-fallthrough -Wformat=2 -Wundef)
if(FW_WERROR)
  list(APPEND FW_WARNINGS -Werror)
endif()
set(FW_CXX_WARNINGS ${FW_WARNINGS} -Wnon-virtual-dtor -Woverloaded-virtual)

if(FW_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(FW_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "FW_FUZZ needs clang")
endif()

find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
if(FW_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# Applies the project's warnings to a target of our own (never to generated code).
function(fw_strict target)
  target_compile_options(${target} PRIVATE
      $<$<COMPILE_LANGUAGE:CXX>:${FW_CXX_WARNINGS}>
      $<$<COMPILE_LANGUAGE:C>:${FW_WARNINGS}>)
endfunction()

# Generated sources keep the generator's style: no project warnings on them.
function(fw_generated_sources)
  set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "-w" GENERATED TRUE)
endfunction()

# The CTest labels of the tests of `component` (a directory of FW_ALL_COMPONENTS) into `out_var`:
# the directory's last element (platform/hw: hw, lib/brenn: brenn, tests/secure_side: secure_side).
# The nanoapps' shared code ships inside health and tamsin, so its tests are theirs.
function(fw_component_labels component out_var)
  if(component STREQUAL "nanoapps/common")
    set(labels health tamsin)
  else()
    get_filename_component(labels ${component} NAME)
  endif()
  set(${out_var} ${labels} PARENT_SCOPE)
endfunction()

# Labels every test of the build with the component whose source directory declares it, however it
# is declared (fw_test, fw_fuzzer, add_test): each directory under one of `components` gets that
# component's labels, which CTest adds to the tests of the directory. Called once every directory
# has been added.
function(fw_label_tests_by_component components)
  set(pending ${CMAKE_SOURCE_DIR})
  while(pending)
    list(POP_FRONT pending dir)
    get_property(subdirectories DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND pending ${subdirectories})
    file(RELATIVE_PATH where ${CMAKE_SOURCE_DIR} ${dir})
    foreach(component IN LISTS components)
      if(where STREQUAL component OR where MATCHES "^${component}/")
        fw_component_labels(${component} labels)
        set_property(DIRECTORY ${dir} PROPERTY LABELS ${labels})
      endif()
    endforeach()
  endwhile()
endfunction()

# fw_test(NAME name SOURCES ... [LIBS ...] [LABELS ...])
# A GoogleTest executable; each test case becomes one CTest test. LABELS default to "quick"; the
# component's label comes on top (see fw_label_tests_by_component).
function(fw_test)
  if(NOT FW_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS quick)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  fw_strict(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  # A parameterised case is named by its suite's name generator alone, never by the printed value
  # of its parameter (raw object bytes for most records). The cases are listed once, right after
  # the link: a CTest run only reads that list, so any number of runs may start at once.
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE POST_BUILD DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()

# fw_fuzzer(NAME name SOURCES ... [LIBS ...] [COVER target ...] [CORPUS dir] [RUNS n])
# A libFuzzer target (sanitize preset only) and a short smoke run over its seed corpus; a campaign
# runs it with scripts/fuzz.sh. libFuzzer's feedback comes from coverage instrumentation
# (-fsanitize=fuzzer-no-link), which fw_fuzzer gives to the code the fuzzer drives: every library of
# this project that it links (LIBS and, transitively, what they link) or depends on (a nanoapp
# module it loads through fw_nanoapp_host), built once for the whole sanitize build. The stand-ins
# (libraries under platform/ and testsupport/) stay uninstrumented, as their coverage is noise to a
# fuzzer of a deliverable. A fuzzer of a stand-in names the stand-in libraries it drives in COVER:
# their sources are compiled into that fuzzer itself, instrumented, while the libraries stay as
# they are for everyone else.
#   fw_fuzzer(NAME otp_port_fuzzer SOURCES otp_port_fuzzer.cpp LIBS boardkeeper_app halden_testing
#             CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/otp_port_corpus)
function(fw_fuzzer)
  if(NOT FW_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "NAME;CORPUS;RUNS" "SOURCES;LIBS;COVER" ${ARGN})
  if(NOT F_RUNS)
    set(F_RUNS 20000)
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  fw_strict(${F_NAME})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  set_property(TARGET ${F_NAME} PROPERTY FW_FUZZ_COVER "${F_COVER}")
  set_property(GLOBAL APPEND PROPERTY FW_FUZZERS ${F_NAME})
  get_property(deferred GLOBAL PROPERTY FW_FUZZ_COVERAGE_DEFERRED)
  if(NOT deferred)
    # Once every target exists: what the fuzzers link is only known at the end of the configure.
    set_property(GLOBAL PROPERTY FW_FUZZ_COVERAGE_DEFERRED TRUE)
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _fw_fuzz_instrument_driven_code)
  endif()
  set(corpus_args)
  if(F_CORPUS)
    # Seeds are read, never written: new inputs go to a scratch directory of the build tree.
    set(scratch ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}_corpus)
    file(MAKE_DIRECTORY ${scratch})
    set(corpus_args ${scratch} ${F_CORPUS})
  endif()
  add_test(NAME fuzz_${F_NAME}
           COMMAND ${F_NAME} -runs=${F_RUNS} -max_total_time=60 -seed=1 ${corpus_args})
  set_tests_properties(fuzz_${F_NAME} PROPERTIES LABELS fuzz TIMEOUT 180)
endfunction()

# The targets of this project that `target` links or depends on, transitively, into `out_var`.
function(_fw_fuzz_reachable target out_var)
  set(seen)
  set(pending ${target})
  while(pending)
    list(POP_FRONT pending current)
    if(NOT TARGET ${current} OR current IN_LIST seen)
      continue()
    endif()
    get_target_property(aliased ${current} ALIASED_TARGET)
    if(aliased)
      list(APPEND pending ${aliased})
      continue()
    endif()
    get_target_property(imported ${current} IMPORTED)
    if(imported)
      continue()
    endif()
    list(APPEND seen ${current})
    set(next)
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES MANUALLY_ADDED_DEPENDENCIES)
      get_target_property(items ${current} ${property})
      list(APPEND next ${items})
    endforeach()
    foreach(item IN LISTS next)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
      if(item AND NOT item MATCHES "NOTFOUND$" AND NOT item MATCHES "[$<>]")
        list(APPEND pending ${item})
      endif()
    endforeach()
  endwhile()
  set(${out_var} ${seen} PARENT_SCOPE)
endfunction()

# Gives coverage instrumentation to the code every fuzzer drives (see fw_fuzzer).
function(_fw_fuzz_instrument_driven_code)
  get_property(fuzzers GLOBAL PROPERTY FW_FUZZERS)
  set(instrumented)
  foreach(fuzzer IN LISTS fuzzers)
    get_target_property(cover ${fuzzer} FW_FUZZ_COVER)
    foreach(target IN LISTS cover)
      _fw_fuzz_compile_into(${fuzzer} ${target})
    endforeach()
    _fw_fuzz_reachable(${fuzzer} reachable)
    foreach(target IN LISTS reachable)
      get_target_property(type ${target} TYPE)
      get_target_property(dir ${target} SOURCE_DIR)
      file(RELATIVE_PATH where ${CMAKE_SOURCE_DIR} ${dir})
      if(target IN_LIST instrumented OR target STREQUAL fuzzer OR where MATCHES "^(platform|testsupport)(/|$)" OR
         NOT type MATCHES "^(STATIC|OBJECT|SHARED|MODULE)_LIBRARY$")
        continue()
      endif()
      target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
      list(APPEND instrumented ${target})
    endforeach()
  endforeach()
  list(SORT instrumented)
  message(VERBOSE "fw_fuzzer: coverage instrumentation for ${instrumented}")
endfunction()

# Compiles the sources of `library` into `fuzzer`, with the library's include directories, definitions
# and options. The linker then takes the fuzzer's instrumented objects and leaves the members of a
# static library unused; a shared library is replaced by what it links.
function(_fw_fuzz_compile_into fuzzer library)
  if(NOT TARGET ${library})
    message(FATAL_ERROR "fw_fuzzer(${fuzzer}): COVER names ${library}, which is no target")
  endif()
  get_target_property(type ${library} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    get_target_property(linked ${fuzzer} LINK_LIBRARIES)
    if(NOT library IN_LIST linked)
      message(FATAL_ERROR "fw_fuzzer(${fuzzer}): the shared library ${library} in COVER must be in LIBS")
    endif()
    list(REMOVE_ITEM linked ${library})
    get_target_property(own ${library} LINK_LIBRARIES)
    set_property(TARGET ${fuzzer} PROPERTY LINK_LIBRARIES ${linked} ${own})
  endif()
  get_target_property(sources ${library} SOURCES)
  get_target_property(dir ${library} SOURCE_DIR)
  set(absolute)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "[$<>]")
      get_filename_component(path ${source} ABSOLUTE BASE_DIR ${dir})
      list(APPEND absolute ${path})
    endif()
  endforeach()
  target_sources(${fuzzer} PRIVATE ${absolute})
  target_include_directories(${fuzzer} PRIVATE $<TARGET_PROPERTY:${library},INCLUDE_DIRECTORIES>)
  target_compile_definitions(${fuzzer} PRIVATE $<TARGET_PROPERTY:${library},COMPILE_DEFINITIONS>)
  target_compile_options(${fuzzer} PRIVATE $<TARGET_PROPERTY:${library},COMPILE_OPTIONS>)
endfunction()

# fw_benchmark(NAME name SOURCES ... [LIBS ...]): built, never run by CTest.
function(fw_benchmark)
  if(NOT FW_TESTS)
    return()
  endif()
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${B_NAME} ${B_SOURCES})
  fw_strict(${B_NAME})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# fw_nanopb_generate(<out-var> PROTOS a.proto ... [IMPORT_DIRS dir ...])
# Runs Debian's nanopb generator at build time; `name.options` beside a schema is picked up.
# Sets <out-var> to the generated .c files; the .h files land in ${CMAKE_CURRENT_BINARY_DIR}/nanopb.
function(fw_nanopb_generate out_var)
  cmake_parse_arguments(N "" "" "PROTOS;IMPORT_DIRS" ${ARGN})
  find_program(NANOPB_GENERATOR nanopb_generator.py REQUIRED)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/nanopb)
  file(MAKE_DIRECTORY ${out_dir})
  set(sources)
  foreach(proto IN LISTS N_PROTOS)
    get_filename_component(abs ${proto} ABSOLUTE)
    get_filename_component(dir ${abs} DIRECTORY)
    get_filename_component(stem ${abs} NAME_WE)
    set(includes -I${dir})
    foreach(extra IN LISTS N_IMPORT_DIRS)
      list(APPEND includes -I${extra})
    endforeach()
    set(depends ${abs})
    if(EXISTS ${dir}/${stem}.options)
      list(APPEND depends ${dir}/${stem}.options)
    endif()
    add_custom_command(
      OUTPUT ${out_dir}/${stem}.pb.c ${out_dir}/${stem}.pb.h
      COMMAND /usr/bin/python3 ${NANOPB_GENERATOR} -q ${includes} -D ${out_dir} ${abs}
      DEPENDS ${depends}
      COMMENT "nanopb: ${stem}.proto" VERBATIM)
    list(APPEND sources ${out_dir}/${stem}.pb.c)
  endforeach()
  fw_generated_sources(${sources})
  set(${out_var} ${sources} PARENT_SCOPE)
endfunction()

# fw_protobuf_lite_generate(<out-var> PROTO_ROOT dir PROTOS a.proto ... OUT_DIR dir)
# Runs protoc for the C++ lite runtime; paths below PROTO_ROOT become the generated paths.
function(fw_protobuf_lite_generate out_var)
  cmake_parse_arguments(P "" "PROTO_ROOT;OUT_DIR" "PROTOS" ${ARGN})
  find_program(PROTOC protoc REQUIRED)
  file(MAKE_DIRECTORY ${P_OUT_DIR})
  set(sources)
  foreach(proto IN LISTS P_PROTOS)
    get_filename_component(abs ${proto} ABSOLUTE)
    file(RELATIVE_PATH rel ${P_PROTO_ROOT} ${abs})
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    add_custom_command(
      OUTPUT ${P_OUT_DIR}/${stem}.pb.cc ${P_OUT_DIR}/${stem}.pb.h
      COMMAND ${PROTOC} --proto_path=${P_PROTO_ROOT} --cpp_out=lite:${P_OUT_DIR} ${abs}
      DEPENDS ${abs} ${P_PROTOS}
      COMMENT "protoc: ${rel}" VERBATIM)
    list(APPEND sources ${P_OUT_DIR}/${stem}.pb.cc)
  endforeach()
  fw_generated_sources(${sources})
  set(${out_var} ${sources} PARENT_SCOPE)
endfunction()

# fw_sim_scenarios(SOURCES file.cpp ... [LIBS target ...] [MODULES target ...])
# Adds scenario files (normally under sim/scenarios/) and the libraries they link to the simulator.
# MODULES names every module the scenarios load at run time (a halden_app_module or fw_nanoapp
# target): `sim` depends on each, so it never starts with a module missing or out of date.
#   Example: fw_sim_scenarios(SOURCES .../keyforge_boot.cpp LIBS halden_module_host MODULES keyforge)
function(fw_sim_scenarios)
  cmake_parse_arguments(S "" "" "SOURCES;LIBS;MODULES" ${ARGN})
  foreach(src IN LISTS S_SOURCES)
    get_filename_component(abs ${src} ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY FW_SIM_SOURCES ${abs})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY FW_SIM_LIBS ${S_LIBS})
  set_property(GLOBAL APPEND PROPERTY FW_SIM_MODULES ${S_MODULES})
endfunction()
