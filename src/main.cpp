/*
 * Passes the command line to main_entry, which does not return.
 */
#include "lib/entry.h"

int main(int argc, char** argv) { tamsorin::main_entry(argc, argv); }
