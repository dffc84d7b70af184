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
