// orvoserver: the protected network file store daemon.
#include "orvoserver/startup.h"

int main(int argc, char** argv) { return orvo::Main(argc, argv); }
