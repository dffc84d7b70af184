# Locates one JDK for the JNI libraries and their JVM tests: javac, java and
# jni.h all from the same installation. JAVA_HOME (variable or environment)
# wins; otherwise the JDK is the one behind the javac on the PATH, which on
# Debian 12 is openjdk-17-jdk-headless under /usr/lib/jvm. Only jni.h is
# needed to build, so the headless JDK (no libjawt) is enough.
if(NOT DEFINED JAVA_HOME AND DEFINED ENV{JAVA_HOME})
  set(JAVA_HOME "$ENV{JAVA_HOME}")
endif()
if(NOT DEFINED JAVA_HOME)
  find_program(ORVO_JAVAC javac PATHS /usr/lib/jvm/default-java/bin /usr/lib/jvm/java-17-openjdk-amd64/bin)
  if(ORVO_JAVAC)
    get_filename_component(_javac_real "${ORVO_JAVAC}" REALPATH)
    get_filename_component(_jdk_bin "${_javac_real}" DIRECTORY)
    get_filename_component(JAVA_HOME "${_jdk_bin}" DIRECTORY)
  endif()
endif()
find_package(Java 11 REQUIRED COMPONENTS Development Runtime)
find_package(JNI REQUIRED COMPONENTS JVM)
find_program(OPENSSL_COMMAND openssl REQUIRED)

# Properties every JVM test shares: JNI misuse reported by -Xcheck:jni fails
# the test, and in a sanitizer build the JVM loads the sanitizer runtimes
# first and keeps its own SIGSEGV handling.
set(ORVO_JVM_TEST_ENV "")
if(ORVO_SANITIZE_ADDRESS)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE _asan OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so
                  OUTPUT_VARIABLE _ubsan OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(ORVO_JVM_TEST_ENV "LD_PRELOAD=${_asan} ${_ubsan}"
      "ASAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1:detect_leaks=0")
endif()
function(orvo_jvm_test_properties test)
  set_tests_properties(${test} PROPERTIES LABELS jvm
    FAIL_REGULAR_EXPRESSION "WARNING in native method|FATAL ERROR in native method")
  if(ORVO_JVM_TEST_ENV)
    set_tests_properties(${test} PROPERTIES ENVIRONMENT "${ORVO_JVM_TEST_ENV}")
  endif()
endfunction()
