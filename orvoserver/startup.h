// Start-up of the daemon: command line, DEK, database settings,
// configuration, logging, database, global properties, storage roots,
// background services and finally the listener, which never returns.
#pragma once

#include "lumet/cmdline.h"
#include "orvoserver/server.h"

namespace orvo {

// The whole start sequence; returns the exit status when start-up stops.
int Main(int argc, char** argv);

// The log directory: the configured path when absolute, else under the
// configuration directory.
std::string LogDirectory(const std::string& configDir, const std::string& logPath);

// Logs the start-up listing.
void displayConfig(Server& server);

// With server-side encryption on and no key stored yet, makes the file
// encryption key and stores it in global_props. False when start-up must stop.
bool makeFileEncryptionKey(Server& server);

// With server-side encryption on: makes the file encryptor from the stored
// key (false, stopping start-up, when the key holds no hexadecimal bytes),
// creates the switching directory temp_path, removes the temporary files
// that unfinished switches left there, and warns when it lies on another
// file system than the service root (a switch renames across the two).
bool setUpFileEncryption(Server& server);

// Creates a directory and its missing parents with permissions 0766.
lumet::Status MakeDirs(const std::string& path);

}  // namespace orvo
