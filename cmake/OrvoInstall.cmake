# Where the packages put things: absolute Debian paths, whatever
# CMAKE_INSTALL_PREFIX says, since the daemons, their units and their
# configuration have to meet at fixed places. Installation is for the .deb
# packages (scripts/package); `DESTDIR=... cmake --install` shows the tree.
set(ORVO_SBINDIR /usr/sbin)
set(ORVO_BINDIR /usr/bin)
# Debian's JVM looks for JNI libraries here; private libraries live beside.
set(ORVO_JNIDIR /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/jni)
set(ORVO_PRIVLIBDIR /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/orvo)
set(ORVO_DATADIR /usr/share/orvo)
set(ORVO_CONFDIR /etc/orvo)
set(ORVO_DEFAULTSDIR /etc/default)
set(ORVO_UNITDIR /lib/systemd/system)
set(ORVO_SYSUSERSDIR /usr/lib/sysusers.d)
set(ORVO_TMPFILESDIR /usr/lib/tmpfiles.d)
# Directories made on the way get these modes whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# cpack packages what the build tree holds and builds nothing (its
# preinstall step would walk every target): scripts/package builds first, and
# the package test runs after the build.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
