# Fails unless every test of the build tree BUILD carries one of the component labels COMPONENTS
# (separated by commas), as a test without one is never run by `ctest -L <component>`.
#   cmake -DCTEST=ctest -DBUILD=build/default -DCOMPONENTS=hw,brenn -P component_labels.cmake
string(REPLACE "," "|" alternatives "${COMPONENTS}")
execute_process(COMMAND ${CTEST} --test-dir ${BUILD} --show-only -LE "^(${alternatives})$"
                OUTPUT_VARIABLE listed ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ctest could not list the tests of ${BUILD}:\n${errors}")
endif()
if(NOT listed MATCHES "\nTotal Tests: 0\n")
  string(REGEX MATCHALL "Test +#[0-9]+: [^\n]+" unlabelled "${listed}")
  if(unlabelled)
    list(JOIN unlabelled "\n" listed)
  endif()
  message(FATAL_ERROR "These tests carry no component label (one of ${COMPONENTS}); a test declared "
                      "in a component's directory gets its label:\n${listed}")
endif()
