# Compiles and runs a one-class Java program: javac and a JVM must both work.
# Two test runs at once share the work directory; the lock keeps one's javac from rewriting the
# class the other's JVM is loading.
file(MAKE_DIRECTORY ${WORK})
file(LOCK ${WORK} DIRECTORY GUARD PROCESS TIMEOUT 120)
execute_process(COMMAND ${JAVAC} -d ${WORK} ${SOURCE} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "javac failed")
endif()
execute_process(COMMAND ${JAVA} -cp ${WORK} JvmCheck RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "java failed")
endif()
