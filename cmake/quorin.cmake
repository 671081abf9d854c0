# Every library sees the headers of its own folders and of the libraries it links, nothing else:
# its include folder holds links to its own source folders only, so that an include of a folder
# the library may not use fails the build.
set(QUORIN_INCLUDE_ROOT "${PROJECT_BINARY_DIR}/include")

# quorin_include_dir(NAME PATHS path...)
# Sets NAME's include folder to links to the given folders and files, named as the includes name
# them ("src/core/json" as "core/json").
function(quorin_include_dir name)
  cmake_parse_arguments(QI "" "" "PATHS" ${ARGN})
  set(include_dir "${QUORIN_INCLUDE_ROOT}/${name}")
  file(REMOVE_RECURSE "${include_dir}")
  foreach(path IN LISTS QI_PATHS)
    string(REGEX REPLACE "^src/" "" shown "${path}")
    get_filename_component(parent "${include_dir}/${shown}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${path}" "${include_dir}/${shown}" SYMBOLIC)
  endforeach()
  get_target_property(type ${name} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${name} INTERFACE "${include_dir}")
  else()
    target_include_directories(${name} PUBLIC "${include_dir}")
  endif()
endfunction()

# quorin_library(NAME [DIRS dir...] [FILES file...] [DEPS target...] [PRIVATE_DEPS target...])
# A static library from every .cpp below the given folders; an empty library is an INTERFACE one.
# FILES are single headers outside those folders that belong to the library. DEPS are what its
# headers include (its users see them too), PRIVATE_DEPS what only its sources include.
function(quorin_library name)
  cmake_parse_arguments(QL "" "" "DIRS;FILES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(sources)
  foreach(dir IN LISTS QL_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${dir}/*.cpp")
    list(APPEND sources ${found})
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC ${QL_DEPS} PRIVATE ${QL_PRIVATE_DEPS})
  else()
    if(QL_PRIVATE_DEPS)
      message(FATAL_ERROR "quorin_library(${name}): a library without sources has no PRIVATE_DEPS")
    endif()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${QL_DEPS})
  endif()
  quorin_include_dir(${name} PATHS ${QL_DIRS} ${QL_FILES})
endfunction()

# quorin_test(NAME DIRS dir... DEPS target... [LOCK name] [OWN_PIDS] [TIMEOUT seconds])
# One test binary from every *_test.cpp below the given folders of tests/, each test a ctest entry.
# A folder that does not exist or holds no test is a configure error, so a mistyped or moved
# folder cannot drop its tests unnoticed.
# Tests of binaries with the same LOCK never run at the same time. With OWN_PIDS each test runs in
# a PID namespace of its own and sees only its own processes (tests/support/own_pid_namespace.sh).
# TIMEOUT gives each test of the binary that limit in place of the suite's default.
function(quorin_test name)
  cmake_parse_arguments(QT "OWN_PIDS" "LOCK;TIMEOUT" "DIRS;DEPS" ${ARGN})
  set(sources)
  foreach(dir IN LISTS QT_DIRS)
    if(NOT IS_DIRECTORY "${PROJECT_SOURCE_DIR}/tests/${dir}")
      message(FATAL_ERROR "quorin_test(${name}): there is no folder tests/${dir}")
    endif()
    file(GLOB_RECURSE found CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/${dir}/*_test.cpp")
    if(NOT found)
      message(FATAL_ERROR "quorin_test(${name}): tests/${dir} holds no *_test.cpp")
    endif()
    list(APPEND sources ${found})
  endforeach()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${QT_DEPS} quorin_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  if(QT_OWN_PIDS)
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/support/own_pid_namespace.sh)
  endif()
  set(properties)
  if(QT_LOCK)
    list(APPEND properties RESOURCE_LOCK ${QT_LOCK})
  endif()
  if(QT_TIMEOUT)
    list(APPEND properties TIMEOUT ${QT_TIMEOUT})
  endif()
  if(properties)
    list(PREPEND properties PROPERTIES)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    ${properties})
endfunction()

# quorin_test_by_steps(NAME [TIMEOUT seconds])
# The guard's tests of a quorin_test binary once more, as "<test>/by_steps", with
# QUORIN_BENEATH_BY_STEPS=1 in their environment: the test and every program it starts resolve
# paths below their roots one name at a time, as on a kernel without openat2.
function(quorin_test_by_steps name)
  cmake_parse_arguments(QS "" "TIMEOUT" "" ${ARGN})
  set(filter "BeneathTest.*:StoredFileTest.*:ModelCacheScan.*:LogTest.*:LogFolderTest.*:GuardedFilesTest.*:GuardedPathsTest.*:*ALink*:*AFifo*:*AMount*:*ThroughALink*:*NeverFollowsLinks*:*InterpreterIsReached*:*SwappedForALink*")
  set(properties ENVIRONMENT QUORIN_BENEATH_BY_STEPS=1)
  if(QS_TIMEOUT)
    list(APPEND properties TIMEOUT ${QS_TIMEOUT})
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    TEST_SUFFIX "/by_steps"
    TEST_FILTER "${filter}"
    PROPERTIES ${properties})
endfunction()
