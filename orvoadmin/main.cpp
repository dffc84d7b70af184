/*
 * Passes the words after the program name and the standard streams to Run and exits with its
 * result.
 */
#include <cstdio>
#include <iostream>

#include "orvoadmin/commands.h"

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return orvoadmin::Run(std::vector<std::string>(argv + 1, argv + argc), std::cin, std::cout,
                        std::cerr);
}
