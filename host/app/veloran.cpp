// The veloran program.
#include "host/app/main.h"

int main(int argc, char** argv) { return veloran::main_entry(argc, argv); }
